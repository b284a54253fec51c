// The review of a person's automatic matches, page by page, during one visit: which faces the
// user handled, which are marked as not this person, which page is shown and what the last step
// was (for its message and its undo). The screen makes the back-end calls and reports them here.
import type { PeopleFace, Split } from '../types';
import { clampStart } from './grid';
import { isWaiting } from './order';
import { undoArguments, type ReviewStep } from './texts';

export type SlotState = 'waiting' | 'taken' | 'gone';

/** One place on the page: a face to review, one recognition took away meanwhile, or a handled one. */
export interface Slot {
  id: number;
  face: PeopleFace | undefined;
  state: SlotState;
  marked: boolean;
}

const splitIds = (split: Split | null) => [...(split?.waiting ?? []), ...(split?.confirmed ?? [])];

/** Waiting matches, best score first, then by id. */
export function waitingOrder(faces: readonly PeopleFace[]): PeopleFace[] {
  return faces.filter(isWaiting).sort((a, b) => b.score - a.score || a.id - b.id);
}

export class ReviewSession {
  /** Faces acted on in this visit: they leave the queue. */
  handled = $state.raw(new Set<number>());
  marks = $state.raw(new Set<number>());
  /** Faces of the shown page that recognition took off the person while it was shown. */
  taken = $state.raw(new Set<number>());
  start = $state(0);
  /** The page as it was when the user removed faces from it; null while the queue fills the page. */
  held = $state.raw<number[] | null>(null);
  last = $state.raw<ReviewStep | null>(null);
  private waiting = $state.raw<PeopleFace[]>([]);
  private known = new Map<number, PeopleFace>();
  /** Faces of a call still on its way: a reload that no longer lists them is not recognition's doing. */
  private pending = new Set<number>();
  private anchor: number | null = null;

  /** The faces still to review, in review order. */
  queue(): PeopleFace[] {
    return this.waiting.filter((f) => !this.handled.has(f.id));
  }

  private holding(): number[] | null {
    const held = this.held;
    return held && held.some((id) => !this.handled.has(id)) ? held : null;
  }

  /** The ids in the places of the page shown. */
  pageIds(size: number): number[] {
    const held = this.holding();
    if (held) return held;
    const queue = this.queue();
    const start = clampStart(this.start, queue.length, size);
    return queue.slice(start, start + size).map((f) => f.id);
  }

  slots(size: number): Slot[] {
    return this.pageIds(size).map((id) => {
      const state: SlotState = this.handled.has(id) ? 'gone' : this.taken.has(id) ? 'taken' : 'waiting';
      return { id, face: this.known.get(id), state, marked: state !== 'gone' && this.marks.has(id) };
    });
  }

  /**
   * Takes the newest faces of the person. A face of the page that left the person meanwhile
   * stays, marked as taken; one that was confirmed elsewhere counts as handled.
   */
  setFaces(faces: readonly PeopleFace[], size: number): void {
    const shown = this.pageIds(size);
    for (const f of faces) this.known.set(f.id, f);
    const waiting = waitingOrder(faces);
    const ids = new Set(waiting.map((f) => f.id));
    const kept = new Set(faces.map((f) => f.id));
    const stopped = shown.filter(
      (id) => !ids.has(id) && !this.handled.has(id) && !this.pending.has(id) && !this.taken.has(id),
    );
    const settledHere = stopped.filter((id) => kept.has(id));
    const lost = stopped.filter((id) => !kept.has(id));
    if (settledHere.length) this.handled = new Set([...this.handled, ...settledHere]);
    this.waiting = waiting;
    const taken = [...this.taken].filter((id) => !ids.has(id));
    if (lost.length) {
      this.taken = new Set([...taken, ...lost]);
      this.held = shown;
    } else if (taken.length !== this.taken.size) {
      this.taken = new Set(taken);
    }
  }

  /** The faces the main action confirms: the unmarked faces of the page. */
  pageConfirmIds(size: number): number[] {
    return this.slots(size)
      .filter((s) => s.state !== 'gone' && !s.marked)
      .map((s) => s.id);
  }

  /** Every unmarked face still to review, with the taken ones of the page. */
  allConfirmIds(size: number): number[] {
    const ids = this.queue().map((f) => f.id);
    for (const s of this.slots(size)) if (s.state === 'taken') ids.push(s.id);
    return ids.filter((id) => !this.marks.has(id));
  }

  markedIds(): number[] {
    return [...this.marks].filter((id) => !this.handled.has(id));
  }

  /** How many faces remain in this visit: the queue and the taken faces shown. */
  remaining(size: number): number {
    return this.queue().length + this.slots(size).filter((s) => s.state === 'taken').length;
  }

  /** Nothing is left to review on any page. */
  finished(size: number): boolean {
    return this.queue().length === 0 && this.slots(size).every((s) => s.state === 'gone');
  }

  /** A click on a face marks or unmarks it; with Shift the range from the last clicked face follows. */
  toggle(id: number, shift: boolean, size: number): void {
    const page = this.slots(size);
    const at = page.findIndex((s) => s.id === id);
    if (at < 0 || page[at].state === 'gone') return;
    const mark = !this.marks.has(id);
    const next = new Set(this.marks);
    const from = shift && this.anchor !== null ? page.findIndex((s) => s.id === this.anchor) : -1;
    const [lo, hi] = from >= 0 ? [Math.min(from, at), Math.max(from, at)] : [at, at];
    for (let i = lo; i <= hi; i++) {
      if (page[i].state === 'gone') continue;
      if (mark) next.add(page[i].id);
      else next.delete(page[i].id);
    }
    this.marks = next;
    this.anchor = id;
  }

  clearMarks(): void {
    this.marks = new Set();
  }

  /** A call about these faces started. */
  begin(ids: readonly number[]): void {
    for (const id of ids) this.pending.add(id);
  }

  /** The call failed: the faces are as they were. */
  failed(ids: readonly number[]): void {
    for (const id of ids) this.pending.delete(id);
  }

  /** Faces were confirmed: they leave, and the next faces move up into the page. */
  confirmed(ids: readonly number[], split: Split | null): void {
    this.done(ids, split);
    this.held = null;
    this.taken = new Set();
    this.last = { kind: 'confirmed', faces: [...ids], split };
  }

  /**
   * Faces were removed, moved or marked as not a face: the page stays as it was, the handled faces
   * as empty places, until the user turns the page or none of it is left.
   */
  acted(step: ReviewStep, size: number): void {
    const shown = this.pageIds(size);
    this.done(step.faces, step.split);
    this.held = shown;
    this.last = step;
  }

  private done(ids: readonly number[], split: Split | null): void {
    this.failed(ids);
    const gone = [...ids, ...splitIds(split)];
    this.handled = new Set([...this.handled, ...gone]);
    const goneSet = new Set(gone);
    this.marks = new Set([...this.marks].filter((id) => !goneSet.has(id)));
    this.taken = new Set([...this.taken].filter((id) => !goneSet.has(id)));
  }

  /** The last step was undone: its faces come back. */
  undone(): void {
    const step = this.last;
    if (!step) return;
    const { faceIds, confirmedEarlier } = undoArguments(step);
    const back = new Set([...faceIds, ...confirmedEarlier]);
    this.handled = new Set([...this.handled].filter((id) => !back.has(id)));
    this.last = null;
  }

  canTurn(dir: 1 | -1, size: number): boolean {
    if (dir < 0) return this.start > 0 && !this.finished(size);
    const queue = this.queue();
    return clampStart(this.start, queue.length, size) + this.queuedOnPage(size) < queue.length;
  }

  private queuedOnPage(size: number): number {
    const queued = new Set(this.queue().map((f) => f.id));
    return this.pageIds(size).filter((id) => queued.has(id)).length;
  }

  /** Turns the page; the next page begins right after the faces still waiting on this one. */
  turn(dir: 1 | -1, size: number): void {
    if (!this.canTurn(dir, size)) return;
    const start = clampStart(this.start, this.queue().length, size);
    const next = dir > 0 ? start + this.queuedOnPage(size) : Math.max(0, start - size);
    this.held = null;
    this.taken = new Set();
    this.anchor = null;
    this.start = clampStart(next, this.queue().length, size);
  }

  /** The position of the page within what remains: [first, last, count], 1-based. */
  range(size: number): [number, number, number] {
    const count = this.remaining(size);
    const live = this.slots(size).filter((s) => s.state !== 'gone').length;
    if (live === 0) return [0, 0, count];
    const start = this.holding() ? this.start : clampStart(this.start, this.queue().length, size);
    const first = Math.min(start + 1, count);
    return [first, Math.min(count, first + live - 1), count];
  }
}
