import { describe, expect, it } from 'vitest';
import { mediumDate } from '../format';
import { emptyFilter } from '../state/app.svelte';
import type { Filter } from '../types';
import { dateChip, dateFieldRange, firstRow, narrowed, panelRows, pick, rollUpFolders, yearRange, type FacetOptions } from './filterbar';

const at = (y: number, m: number, d: number) => Math.floor(new Date(y, m, d).getTime() / 1000);
const medium = mediumDate;

describe('date ends', () => {
  it('3 March to 3 March covers that one local day', () => {
    const r = dateFieldRange('2024-03-03', '2024-03-03');
    expect(r).toEqual({ from: at(2024, 2, 3), to: at(2024, 2, 3) + 86_400 });
    expect(dateChip(r.from, r.to)).toBe(`${medium(at(2024, 2, 3))} to ${medium(at(2024, 2, 3))}`);
  });
  it.each([
    ['', '', { from: 0, to: 0 }],
    ['2024-03-03', '', { from: at(2024, 2, 3), to: 0 }],
    ['nonsense', '2024-01-31', { from: 0, to: at(2024, 0, 31) + 86_400 }],
    // The clocks change on these days: 23 and 25 hours long.
    ['2024-03-31', '2024-03-31', { from: at(2024, 2, 31), to: at(2024, 3, 1) }],
    ['2024-10-27', '2024-10-27', { from: at(2024, 9, 27), to: at(2024, 9, 28) }],
  ])('fields %j %j', (a, b, expected) => expect(dateFieldRange(a, b)).toEqual(expected));
});

describe('date chip', () => {
  it.each([
    ['a whole year', yearRange(2023).from, yearRange(2023).to, '2023'],
    ['a year and a day is not a year', yearRange(2023).from, yearRange(2023).to + 86_400, `${medium(at(2023, 0, 1))} to ${medium(at(2024, 0, 1))}`],
    ['from alone', at(2024, 4, 1), 0, `From ${medium(at(2024, 4, 1))}`],
    ['until shows the day before the end', 0, at(2024, 4, 2), `Until ${medium(at(2024, 4, 1))}`],
    ['a range ending after a 23-hour day shows that day', at(2024, 2, 31), at(2024, 3, 1), `${medium(at(2024, 2, 31))} to ${medium(at(2024, 2, 31))}`],
  ])('%s', (_, from, to, expected) => expect(dateChip(from, to)).toBe(expected));
});

describe('folder facet', () => {
  it('adds each count to its ancestors up to the root, sorted by path', () => {
    const rows = rollUpFolders(
      [
        { path: '/p/a/x', photos: 2 },
        { path: '/p/a', photos: 1 },
        { path: '/p/b', photos: 4 },
        { path: '/other', photos: 7 },
      ],
      ['/p/'],
    );
    expect(rows).toEqual([
      { path: '/other', photos: 7 },
      { path: '/p', photos: 7 },
      { path: '/p/a', photos: 3 },
      { path: '/p/a/x', photos: 2 },
      { path: '/p/b', photos: 4 },
    ]);
  });
});

const options: FacetOptions = {
  people: [
    { id: 1, name: 'Ann', cover: 5, photos: 3 },
    { id: 2, name: '', cover: 0, photos: 1 },
  ],
  tags: [
    { id: 7, name: 'beach', cover: 0, photos: 2 },
    { id: 8, name: 'annual', cover: 0, photos: 0 },
  ],
  folders: Array.from({ length: 9 }, (_, i) => ({ path: `/p/f${i}`, photos: 1 })),
  years: [2024, 2023, 2019],
};
const roots = ['/p'];

describe('search panel', () => {
  it('without text: unchosen people, tags with photos, six folders minus the current, all years', () => {
    const f: Filter = { ...emptyFilter, people: [1], folder: '/p' };
    const p = panelRows(options, f, roots, '');
    expect(p.people.map((r) => (r as { id: number }).id)).toEqual([2]);
    expect(p.tags.map((r) => (r as { id: number }).id)).toEqual([7]);
    expect(p.folders).toHaveLength(6);
    expect(p.folders.some((r) => (r as { path: string }).path === '/p')).toBe(false);
    expect(p.years).toHaveLength(3);
    expect(firstRow(p, '')).toBeNull();
  });

  it.each([
    ['ann', 'person'],
    ['BEA', 'tag'],
    ['f3', 'folder'],
    ['202', 'year'],
    ['zzz', null],
  ])('Enter with %j picks the first row of kind %s', (text, kind) => {
    const p = panelRows(options, { ...emptyFilter }, roots, text);
    expect(firstRow(p, text)?.kind ?? null).toBe(kind);
  });

  it('a folder named in bytes that are not UTF-8 is found by the text it shows, and kept apart', () => {
    const named = { ...options, folders: [{ path: '/p/caf\uDCE9', photos: 2 }, { path: '/p/café', photos: 1 }] };
    const rows = (text: string) => panelRows(named, { ...emptyFilter }, roots, text).folders as { path: string; label: string }[];
    expect(rows('caf\\xe9').map((r) => [r.path, r.label])).toEqual([['/p/caf\uDCE9', 'p/caf\\xE9']]);
    expect(rows('café').map((r) => r.label)).toEqual(['p/café']);
    expect(rows('caf').map((r) => r.label).sort()).toEqual(['p/caf\\xE9', 'p/café']);
  });

    it('searching lists up to twelve folders', () => {
    const many = { ...options, folders: Array.from({ length: 20 }, (_, i) => ({ path: `/p/f${i}`, photos: 1 })) };
    expect(panelRows(many, { ...emptyFilter }, roots, 'f').folders).toHaveLength(12);
  });

  it('picks append people and tags, replace the folder, set a year', () => {
    let f: Filter = { ...emptyFilter, people: [3], folder: '/p/a' };
    f = pick(f, { kind: 'person', id: 1, name: 'Ann', cover: 0, photos: 1 });
    f = pick(f, { kind: 'folder', path: '/p/b', label: 'p/b', photos: 1 });
    f = pick(f, { kind: 'year', year: 2020 });
    expect(f).toEqual({ ...emptyFilter, people: [3, 1], folder: '/p/b', ...yearRange(2020) });
    expect(narrowed({ ...emptyFilter, content: 'photo' })).toBe(false);
    expect(narrowed(f)).toBe(true);
  });
});
