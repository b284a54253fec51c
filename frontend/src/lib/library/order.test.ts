import { describe, expect, it } from 'vitest';
import { Columns, folderName, readGrouping, readSizeIndex, readSort, showList, sortOrder, type Grouping, type SortId } from './order';

const now = Math.floor(new Date(2026, 5, 15, 12).getTime() / 1000);
const t = (y: number, m: number, d: number, h = 12) => Math.floor(new Date(y, m, d, h).getTime() / 1000);
const future = now + 3 * 86_400;
const nearFuture = now + 3600; // within a day: a drifting clock, still dated

// [id, dir, taken, mtime, length, content]
const rows = [
  [1, 0, t(2024, 2, 3), t(2025, 0, 1), 0, 1],
  [2, 0, 0, t(2025, 0, 5), 0, 1],
  [3, 1, t(2024, 2, 3), t(2025, 0, 3), 12, 0],
  [4, 1, future, t(2025, 0, 2), 0, 2],
  [5, 0, t(2023, 6, 9), 0, 0, 3],
  [6, 1, nearFuture, t(2025, 0, 4), 0, 1],
];
const dirs = ['/home/u/Pictures/b', '/home/u/Pictures/A'];

function ids(sort: SortId, group: Grouping = 'month') {
  const cols = new Columns(rows);
  return [...sortOrder(cols, dirs, sort, group, now)].map((i) => cols.id[i]);
}

describe('sort order', () => {
  it.each<[SortId, Grouping, number[]]>([
    // Undated after dated, future after everything; equal times by id, reversed when descending.
    ['taken-desc', 'month', [6, 3, 1, 5, 2, 4]],
    ['taken-asc', 'month', [5, 1, 3, 6, 2, 4]],
    // By modification time no future rule applies; photo 5 has no mtime and goes last both ways.
    ['modified-asc', 'month', [1, 4, 3, 6, 2, 5]],
    ['modified-desc', 'month', [2, 6, 3, 4, 1, 5]],
    // Folder name first (locale order: "A" before "b"), then the sort.
    ['taken-desc', 'folder', [6, 3, 4, 1, 5, 2]],
  ])('%s grouped %s', (sort, group, expected) => {
    expect(ids(sort, group)).toEqual(expected);
  });
});

describe('rows that come already in the asked order', () => {
  it.each<SortId>(['taken-desc', 'taken-asc', 'modified-asc', 'modified-desc'])('%s keeps them as they are', (sort) => {
    const inOrder = ids(sort).map((id) => rows.find((r) => r[0] === id)!);
    const cols = new Columns(inOrder);
    const order = sortOrder(cols, dirs, sort, 'month', now);
    expect([...order]).toEqual(inOrder.map((_, i) => i));
    expect(cols.reorder(order)).toBe(cols);
    // One pair out of place is still sorted.
    const swapped = [inOrder[1], inOrder[0], ...inOrder.slice(2)];
    const again = new Columns(swapped);
    const fixed = again.reorder(sortOrder(again, dirs, sort, 'month', now));
    expect([...fixed.id]).toEqual(ids(sort));
  });
});

function show(sort: SortId, group: Grouping, extra: Partial<Parameters<typeof showList>[0]> = {}) {
  const base = new Columns(rows);
  const cols = base.reorder(sortOrder(base, dirs, sort, group, now));
  const out = showList({
    cols,
    dirs,
    roots: ['/home/u/Pictures'],
    group,
    sort,
    kind: 0,
    stacks: [],
    sections: [],
    openStacks: new Set(),
    now,
    ...extra,
  });
  return out.sections.map((s) => ({
    label: s.label,
    count: s.count,
    ids: [...out.items.slice(s.start, s.end)].map((i) => cols.id[i]),
  }));
}

describe('sections made on the page', () => {
  it('by month: an Invalid dates section after the dated ones, Undated last', () => {
    const s = show('taken-desc', 'month');
    expect(s.map((x) => x.label)).toEqual([
      new Date(2026, 5, 15).toLocaleDateString(undefined, { month: 'long', year: 'numeric' }),
      new Date(2024, 2, 3).toLocaleDateString(undefined, { month: 'long', year: 'numeric' }),
      new Date(2023, 6, 9).toLocaleDateString(undefined, { month: 'long', year: 'numeric' }),
      'Undated',
      'Invalid dates',
    ]);
    expect(s[1].ids).toEqual([3, 1]);
  });

  it('modified sorts have no Invalid dates section', () => {
    expect(show('modified-asc', 'month').some((x) => x.label === 'Invalid dates')).toBe(false);
  });

  it('by day keys the local day', () => {
    const s = show('taken-asc', 'day');
    expect(s[1].ids).toEqual([1, 3]);
    expect(s[1].label).toContain('2024');
  });

  it('by folder: labels relative to the root, one section per folder', () => {
    const s = show('taken-desc', 'folder');
    expect(s.map((x) => [x.label, x.ids])).toEqual([
      ['Pictures/A', [6, 3, 4]],
      ['Pictures/b', [1, 5, 2]],
    ]);
  });

  it('the content kind is applied on the page', () => {
    const s = show('taken-desc', 'month', { kind: 1 });
    expect(s.flatMap((x) => x.ids)).toEqual([6, 1, 2]);
  });
});

describe('sections from the back end', () => {
  it('hold the shown photos in sorted order; a photo may be in two', () => {
    const s = show('taken-desc', 'person', {
      sections: [
        { label: 'Ann', ids: [1, 3, 99] },
        { label: 'Bo', ids: [5, 1] },
        { label: 'Empty', ids: [99] },
      ],
    });
    expect(s).toEqual([
      { label: 'Ann', count: 2, ids: [3, 1] },
      { label: 'Bo', count: 2, ids: [1, 5] },
    ]);
  });

  it('events are ordered by the position of their first photo', () => {
    const s = show('taken-desc', 'event', {
      sections: [
        { label: 'Old', ids: [5] },
        { label: 'New', ids: [6] },
      ],
    });
    expect(s.map((x) => x.label)).toEqual(['New', 'Old']);
  });
});

describe('stacks', () => {
  it('a closed stack shows its head with the member count; an open one its members after it', () => {
    const closed = show('taken-desc', 'similar', { stacks: [[3, 1]] });
    expect(closed.flatMap((x) => x.ids)).toEqual([6, 3, 5, 2, 4]);
    expect(closed[1]).toEqual(expect.objectContaining({ ids: [3], count: 2 }));
    const open = show('taken-desc', 'similar', { stacks: [[3, 1]], openStacks: new Set([3]) });
    expect(open.flatMap((x) => x.ids)).toEqual([6, 3, 1, 5, 2, 4]);
  });
});

describe('folder names', () => {
  it.each([
    ['/home/u/Pictures/2024/trip', ['/home/u/Pictures/2024', '/home/u/Pictures'], '2024/trip'],
    ['/home/u/Pictures', ['/home/u/Pictures/'], 'Pictures'],
    ['/home/u/Picturesque', ['/home/u/Pictures'], '~/Picturesque'],
    ['/srv/x', [], '/srv/x'],
    ['/p/caf\uDCE9/sub', ['/p/caf\uDCE9'], 'caf\\xE9/sub'],
    ['/p/caf\uDCE9', ['/p/café'], '/p/caf\\xE9'],
  ])('%s', (dir, roots, expected) => expect(folderName(dir, roots)).toBe(expected));
});

describe('stored preferences', () => {
  it.each([
    ['day', 'day'],
    ['weekly', 'month'],
    [null, 'month'],
  ])('grouping %s', (text, expected) => expect(readGrouping(text)).toBe(expected));
  it.each([
    ['modified-asc', 'modified-asc'],
    ['', 'taken-desc'],
  ])('sort %s', (text, expected) => expect(readSort(text)).toBe(expected));
  it.each([
    ['3', 3],
    ['0', 0],
    ['4', 1],
    ['-1', 1],
    ['1.5', 1],
    [null, 1],
  ])('size %s', (text, expected) => expect(readSizeIndex(text)).toBe(expected));
});

describe('large lists', () => {
  it('a back-end section larger than a call takes arguments is shown whole', () => {
    const n = 200_000;
    const many = Array.from({ length: n }, (_, i) => [i + 1, 0, 1_600_000_000 + i, 0, 0, 1]);
    const cols = new Columns(many);
    const out = showList({
      cols,
      dirs: ['/p'],
      roots: ['/p'],
      group: 'person',
      sort: 'taken-desc',
      kind: 0,
      stacks: [],
      sections: [{ label: 'Everyone', ids: many.map((r) => r[0]) }],
      openStacks: new Set(),
      now,
    });
    expect(out.sections).toHaveLength(1);
    expect(out.items.length).toBe(n);
  });
});
