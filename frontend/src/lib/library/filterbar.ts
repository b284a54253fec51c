// Logic of the filter bar: the chip texts, the date ends of a picked range and of a year, the
// folder facet rolled up to its ancestors, and the rows of the search panel.
import type { Filter } from '../types';
import { mediumDate, nextMidnight } from '../format';
import { displayPath } from '../paths';
import { folderName } from './order';

function localMidnight(year: number, month: number, day: number): number {
  return Math.floor(new Date(year, month, day).getTime() / 1000);
}

/** The range of a calendar year: 1 January local midnight of it and of the next. */
export function yearRange(year: number): { from: number; to: number } {
  return { from: localMidnight(year, 0, 1), to: localMidnight(year + 1, 0, 1) };
}

/** "2024-03-03" (a date field's value) as its local midnight, or 0 when empty or invalid. */
export function parseDateField(value: string): number {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(value.trim());
  if (!m) return 0;
  return localMidnight(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
}

/**
 * The range of the two date fields: the start at local midnight of the first date, the end at
 * the local midnight that ends the second (a day is 23 or 25 hours long when the clocks change);
 * an empty field leaves its end open (0).
 */
export function dateFieldRange(fromField: string, toField: string): { from: number; to: number } {
  const to = parseDateField(toField);
  return { from: parseDateField(fromField), to: to ? nextMidnight(to) : 0 };
}

/** The date chip: a year, "start to end", "From start" or "Until end" (an end shows its last day). */
export function dateChip(from: number, to: number): string {
  if (from && to) {
    const start = new Date(from * 1000);
    if (start.getMonth() === 0 && start.getDate() === 1 && start.getHours() === 0 &&
        start.getMinutes() === 0 && start.getSeconds() === 0) {
      const year = start.getFullYear();
      const range = yearRange(year);
      if (range.from === from && range.to === to) return String(year);
    }
    return `${mediumDate(from)} to ${mediumDate(to - 1)}`;
  }
  if (from) return `From ${mediumDate(from)}`;
  if (to) return `Until ${mediumDate(to - 1)}`;
  return '';
}

/** True when a part other than the content kind is set. */
export function narrowed(f: Filter): boolean {
  return (
    (f.people?.length ?? 0) > 0 ||
    (f.tags?.length ?? 0) > 0 ||
    !!f.folder ||
    f.from !== 0 ||
    f.to !== 0 ||
    (Array.isArray(f.area) && f.area.length === 4)
  );
}

export interface FacetFolder {
  path: string;
  photos: number;
}

/**
 * Each folder's count added to itself and to every ancestor up to the root it lies in, sorted by
 * path. A folder outside every root counts only for itself.
 */
export function rollUpFolders(folders: readonly FacetFolder[], roots: readonly string[]): FacetFolder[] {
  const totals = new Map<string, number>();
  const add = (path: string, n: number) => totals.set(path, (totals.get(path) ?? 0) + n);
  for (const f of folders) {
    const root = roots
      .map((r) => r.replace(/\/+$/, '') || '/')
      .find((r) => f.path === r || f.path.startsWith(r === '/' ? '/' : r + '/'));
    add(f.path, f.photos);
    if (!root) continue;
    let path = f.path;
    while (path !== root && path.length > root.length) {
      const cut = path.lastIndexOf('/');
      path = cut <= 0 ? '/' : path.slice(0, cut);
      if (path.length < root.length) break;
      add(path, f.photos);
    }
  }
  return [...totals]
    .map(([path, photos]) => ({ path, photos }))
    .sort((a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0));
}

export interface OptionRow {
  id: number;
  name: string;
  cover: number;
  photos: number;
}

export interface FacetOptions {
  people: OptionRow[];
  tags: OptionRow[];
  folders: FacetFolder[];
  years: number[];
}

export type PanelRow =
  | { kind: 'person'; id: number; name: string; cover: number; photos: number }
  | { kind: 'tag'; id: number; name: string; photos: number }
  | { kind: 'folder'; path: string; label: string; photos: number }
  | { kind: 'year'; year: number };

export interface Panel {
  people: PanelRow[];
  tags: PanelRow[];
  folders: PanelRow[];
  years: PanelRow[];
}

/** The search panel's rows for the possible options, the filter and the typed text. */
export function panelRows(
  possible: FacetOptions,
  filter: Filter,
  roots: readonly string[],
  text: string,
): Panel {
  const q = text.trim().toLocaleLowerCase();
  const match = (s: string) => !q || s.toLocaleLowerCase().includes(q);
  const people: PanelRow[] = possible.people
    .filter((p) => !filter.people.includes(p.id) && match(p.name || 'Someone'))
    .map((p) => ({ kind: 'person', id: p.id, name: p.name, cover: p.cover, photos: p.photos }));
  const tags: PanelRow[] = possible.tags
    .filter((t) => !filter.tags.includes(t.id) && t.photos > 0 && match(t.name))
    .map((t) => ({ kind: 'tag', id: t.id, name: t.name, photos: t.photos }));
  const folders: PanelRow[] = rollUpFolders(possible.folders, roots)
    .filter((f) => f.path !== filter.folder)
    .map((f) => ({ kind: 'folder' as const, path: f.path, label: folderName(f.path, roots), photos: f.photos }))
    .filter((f) => match(displayPath(f.path)))
    .slice(0, q ? 12 : 6);
  const years: PanelRow[] = possible.years
    .filter((y) => !q || String(y).includes(q))
    .map((year) => ({ kind: 'year', year }));
  return { people, tags, folders, years };
}

/** The row Enter picks: the first in the order people, tags, folders, years; none without text. */
export function firstRow(panel: Panel, text: string): PanelRow | null {
  if (!text.trim()) return null;
  return panel.people[0] ?? panel.tags[0] ?? panel.folders[0] ?? panel.years[0] ?? null;
}

/** The filter after picking a row. */
export function pick(filter: Filter, row: PanelRow): Filter {
  switch (row.kind) {
    case 'person':
      return { ...filter, people: [...filter.people, row.id] };
    case 'tag':
      return { ...filter, tags: [...filter.tags, row.id] };
    case 'folder':
      return { ...filter, folder: row.path };
    case 'year':
      return { ...filter, ...yearRange(row.year) };
  }
}
