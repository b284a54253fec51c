import { describe, expect, it } from 'vitest';
import type { PeopleFace } from '../types';
import { reviewPage } from './grid';
import { ReviewSession } from './review.svelte';
import { undoArguments } from './texts';

// A person's faces: ids 1..n waiting (score falling with the id), plus confirmed faces.
function faces(n: number, confirmed: number[] = []): PeopleFace[] {
  const waiting = Array.from({ length: n }, (_, i) => ({
    id: i + 1,
    photo: 100 + i,
    takenAt: 0,
    modifiedAt: 0,
    quality: 0.9,
    assignedBy: 'auto' as const,
    accepted: false,
    person: 1,
    score: 1 - i / 1000,
  }));
  const sure = confirmed.map((id) => ({ ...waiting[0], id, assignedBy: 'user' as const, score: 0 }));
  return [...sure, ...waiting];
}

const without = (list: PeopleFace[], ids: number[]) => list.filter((f) => !ids.includes(f.id));
const size = reviewPage(776, 328).size; // 7 columns × 3 rows

describe('review session', () => {
  it('confirms the 21 faces of a 7 × 3 page when nothing is marked, then the next move up', () => {
    const s = new ReviewSession();
    s.setFaces(faces(50, [900]), size);
    expect(size).toBe(21);
    const page = s.pageConfirmIds(size);
    expect(page).toEqual(Array.from({ length: 21 }, (_, i) => i + 1));
    s.confirmed(page, { waiting: [], confirmed: [] });
    expect(s.pageIds(size)[0]).toBe(22);
    expect(s.range(size)).toEqual([1, 21, 29]);
  });

  it('orders waiting faces by score, then id, leaving confirmed faces out', () => {
    const s = new ReviewSession();
    const list = faces(3, [50]);
    list[3].score = 0.2; // face 3 drops behind; face 2 and a new face 7 tie
    list.push({ ...list[2], id: 7, score: list[2].score });
    s.setFaces(list, size);
    expect(s.pageIds(size)).toEqual([1, 2, 7, 3]);
  });

  it('keeps the page as it was after a removal, the removed faces as empty places', () => {
    const s = new ReviewSession();
    s.setFaces(faces(30), size);
    s.toggle(2, false, size);
    s.toggle(5, true, size); // Shift: 2 to 5
    expect(s.markedIds()).toEqual([2, 3, 4, 5]);
    s.acted({ kind: 'removed', faces: s.markedIds(), split: { waiting: [25], confirmed: null } }, size);
    s.setFaces(without(faces(30), [2, 3, 4, 5, 25]), size);
    const slots = s.slots(size);
    expect(slots.map((x) => x.id)).toEqual(Array.from({ length: 21 }, (_, i) => i + 1));
    expect(slots.filter((x) => x.state === 'gone').map((x) => x.id)).toEqual([2, 3, 4, 5]);
    expect(s.markedIds()).toEqual([]);
    // Turning the page goes on right after the faces still waiting here (22), skipping none.
    s.turn(1, size);
    expect(s.pageIds(size)[0]).toBe(22);
    expect(s.pageIds(size)).not.toContain(25);
  });

  it('confirm all takes every unmarked face and keeps the marks; undo brings every one back', () => {
    const s = new ReviewSession();
    s.setFaces(faces(60), size);
    s.toggle(3, false, size);
    const all = s.allConfirmIds(size);
    expect(all).toHaveLength(59);
    expect(all).not.toContain(3);
    s.confirmed(all, null);
    expect(s.markedIds()).toEqual([3]);
    expect(s.pageIds(size)).toEqual([3]);
    const undo = undoArguments(s.last!);
    expect(undo.faceIds.sort((a, b) => a - b)).toEqual(all.sort((a, b) => a - b));
    expect(undo.confirmedEarlier).toEqual([]);
    s.undone();
    expect(s.queue()).toHaveLength(60);
    expect(s.last).toBeNull();
  });

  it('holds faces that recognition took off the person while the page was shown', () => {
    const s = new ReviewSession();
    s.setFaces(faces(30), size);
    s.setFaces(without(faces(30), [4, 6]), size);
    const taken = s.slots(size).filter((x) => x.state === 'taken');
    expect(taken.map((x) => x.id)).toEqual([4, 6]);
    // They count for the page's confirmation ("Confirm the page to keep it").
    expect(s.pageConfirmIds(size)).toContain(4);
    s.confirmed(s.pageConfirmIds(size), null);
    expect(s.slots(size).some((x) => x.state === 'taken')).toBe(false);
    expect(s.pageIds(size)[0]).toBe(22);
  });

  it('counts a face confirmed elsewhere meanwhile as handled, not as taken', () => {
    const s = new ReviewSession();
    s.setFaces(faces(10), size);
    const now = faces(10).map((f) => (f.id === 3 ? { ...f, assignedBy: 'user' as const } : f));
    s.setFaces(now, size);
    expect(s.slots(size).filter((x) => x.state === 'taken')).toEqual([]);
    expect(s.pageIds(size)).not.toContain(3);
  });

  it('does not blame recognition for faces of its own call that a reload dropped first', () => {
    const s = new ReviewSession();
    s.setFaces(faces(10), size);
    s.begin([1, 2]);
    s.setFaces(without(faces(10), [1, 2, 9]), size); // 9 left with them as the split
    expect(s.slots(size).filter((x) => x.state === 'taken').map((x) => x.id)).toEqual([9]);
    s.acted({ kind: 'removed', faces: [1, 2], split: { waiting: [9], confirmed: [] } }, size);
    expect(s.slots(size).filter((x) => x.state === 'taken')).toEqual([]);
  });

  it('lets go of a held page once none of it is left, and finishes with nothing waiting', () => {
    const s = new ReviewSession();
    s.setFaces(faces(3), size);
    s.acted({ kind: 'not-a-face', faces: [1, 2, 3], split: null }, size);
    s.setFaces(without(faces(3), [1, 2, 3]), size);
    expect(s.finished(size)).toBe(true);
    s.undone();
    s.setFaces(faces(3), size);
    expect(s.finished(size)).toBe(false);
    expect(s.slots(size).map((x) => x.state)).toEqual(['waiting', 'waiting', 'waiting']);
  });

  it('turns pages within the queue', () => {
    const s = new ReviewSession();
    s.setFaces(faces(50), size);
    expect(s.canTurn(-1, size)).toBe(false);
    s.turn(1, size);
    s.turn(1, size);
    expect(s.pageIds(size)).toEqual([43, 44, 45, 46, 47, 48, 49, 50]);
    expect(s.canTurn(1, size)).toBe(false);
    expect(s.range(size)).toEqual([43, 50, 50]);
    s.turn(-1, size);
    expect(s.pageIds(size)[0]).toBe(22);
  });
});
