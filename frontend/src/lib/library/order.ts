// The photo list of the library screen: the compact rows of App.Library kept as parallel columns,
// their sort order, and the order in which the grid shows them (sections, stacks, kind).
import { displayPath } from '../paths';
import { dayKey, dayLabel, inFuture, monthKey, monthYear, nextMidnight, shortenHome, startOfDay } from '../format';

export type Grouping = 'month' | 'day' | 'event' | 'folder' | 'similar' | 'person' | 'type' | 'camera';
export type SortId = 'taken-desc' | 'taken-asc' | 'modified-desc' | 'modified-asc';

export const groupings: { value: Grouping; label: string }[] = [
  { value: 'month', label: 'By month' },
  { value: 'day', label: 'By day' },
  { value: 'event', label: 'By event' },
  { value: 'folder', label: 'By folder' },
  { value: 'similar', label: 'Similar shots' },
  { value: 'person', label: 'By person' },
  { value: 'type', label: 'By type' },
  { value: 'camera', label: 'By camera' },
];

export const sorts: { value: SortId; label: string }[] = [
  { value: 'taken-desc', label: 'Date taken · newest first' },
  { value: 'taken-asc', label: 'Date taken · oldest first' },
  { value: 'modified-desc', label: 'Date modified · newest first' },
  { value: 'modified-asc', label: 'Date modified · oldest first' },
];

export const thumbSizes = [112, 160, 224, 300] as const;

/** A stored grouping id, or `month` when unknown. */
export function readGrouping(text: string | null): Grouping {
  return groupings.some((g) => g.value === text) ? (text as Grouping) : 'month';
}

/** A stored sort id, or `taken-desc` when unknown. */
export function readSort(text: string | null): SortId {
  return sorts.some((s) => s.value === text) ? (text as SortId) : 'taken-desc';
}

/** A stored thumbnail size index 0-3, or 1 when absent or not a whole number in range. */
export function readSizeIndex(text: string | null): number {
  if (text === null || !/^\d$/.test(text)) return 1;
  const n = Number(text);
  return n >= 0 && n < thumbSizes.length ? n : 1;
}

/** The groupings whose sections come from the back end. */
export const backendSections = new Set<Grouping>(['person', 'type', 'camera', 'event']);

/** Groupings that send the whole filter; the others apply the content kind on the page. */
export function sendsKind(group: Grouping): boolean {
  return group === 'event' || group === 'similar';
}

export const contentCodes: Record<string, number> = { photo: 1, screenshot: 2, graphic: 3 };

export interface LibraryData {
  dirs: string[];
  photos: number[][];
  stacks: number[][];
  sections: { label: string; ids: number[] }[];
}

/** The rows as parallel columns, so 100,000 photos cost six typed arrays rather than objects. */
export class Columns {
  readonly length: number;
  readonly id: Float64Array;
  readonly dir: Int32Array;
  readonly taken: Float64Array;
  readonly mtime: Float64Array;
  readonly duration: Int32Array;
  readonly content: Uint8Array;

  constructor(rows: readonly (readonly number[])[]) {
    const n = rows.length;
    this.length = n;
    this.id = new Float64Array(n);
    this.dir = new Int32Array(n);
    this.taken = new Float64Array(n);
    this.mtime = new Float64Array(n);
    this.duration = new Int32Array(n);
    this.content = new Uint8Array(n);
    for (let i = 0; i < n; i++) {
      const r = rows[i];
      this.id[i] = r[0];
      this.dir[i] = r[1];
      this.taken[i] = r[2];
      this.mtime[i] = r[3];
      this.duration[i] = r[4];
      this.content[i] = r[5];
    }
  }

  /** The columns of the rows at `order`, in that order: these columns when it changes nothing. */
  reorder(order: ArrayLike<number>): Columns {
    let same = order.length === this.length;
    for (let k = 0; k < order.length && same; k++) same = order[k] === k;
    if (same) return this;
    const out = new Columns([]) as { -readonly [K in keyof Columns]: Columns[K] };
    const n = order.length;
    out.length = n;
    out.id = new Float64Array(n);
    out.dir = new Int32Array(n);
    out.taken = new Float64Array(n);
    out.mtime = new Float64Array(n);
    out.duration = new Int32Array(n);
    out.content = new Uint8Array(n);
    for (let k = 0; k < n; k++) {
      const i = order[k];
      out.id[k] = this.id[i];
      out.dir[k] = this.dir[i];
      out.taken[k] = this.taken[i];
      out.mtime[k] = this.mtime[i];
      out.duration[k] = this.duration[i];
      out.content[k] = this.content[i];
    }
    return out as Columns;
  }
}

export function byModified(sort: SortId): boolean {
  return sort.startsWith('modified');
}

/**
 * The sorted order of the rows (indexes into `cols`). Under `folder` the folder name comes first;
 * unless the sort is by modification time, capture times in the future go after all others;
 * then the key (a key of 0 or less last in both directions), then the id, all reversed for the
 * descending sorts except the keyless-last rule.
 */
export function sortOrder(
  cols: Columns,
  dirs: readonly string[],
  sort: SortId,
  group: Grouping,
  now = Date.now() / 1000,
): Uint32Array {
  const key = byModified(sort) ? cols.mtime : cols.taken;
  const desc = sort.endsWith('desc');
  const checkFuture = !byModified(sort);
  // Folder names are compared once per folder, not once per comparison.
  let dirRank: Int32Array | null = null;
  if (group === 'folder') {
    const byName = dirs.map((_, i) => i).sort((a, b) => dirs[a].localeCompare(dirs[b]));
    dirRank = new Int32Array(dirs.length);
    byName.forEach((d, rank) => (dirRank![d] = rank));
  }
  const future = new Uint8Array(cols.length);
  if (checkFuture) for (let i = 0; i < cols.length; i++) future[i] = inFuture(cols.taken[i], now) ? 1 : 0;
  const order = new Uint32Array(cols.length);
  for (let i = 0; i < order.length; i++) order[i] = i;
  const compare = (a: number, b: number) => {
    if (dirRank) {
      const d = dirRank[cols.dir[a]] - dirRank[cols.dir[b]];
      if (d !== 0) return d;
    }
    if (future[a] !== future[b]) return future[a] - future[b];
    const ka = key[a] > 0;
    const kb = key[b] > 0;
    if (ka !== kb) return ka ? -1 : 1;
    let c = ka && key[a] !== key[b] ? key[a] - key[b] : cols.id[a] - cols.id[b];
    return desc ? -c : c;
  };
  // The back end's own order is usually the one asked for: one pass finds that out.
  let sorted = true;
  for (let i = 1; i < order.length && sorted; i++) sorted = compare(i - 1, i) <= 0;
  if (!sorted) order.sort(compare);
  return order;
}

export interface Section {
  key: string;
  label: string;
  /** Positions in the shown list. */
  start: number;
  end: number;
  /** Photos the head counts: an unopened stack counts all its members. */
  count: number;
}

export interface Shown {
  /** Index into the sorted columns for each shown cell, in order. */
  items: Uint32Array;
  sections: Section[];
}

export interface ShowInput {
  cols: Columns; // sorted
  dirs: readonly string[];
  roots: readonly string[]; // longest first
  group: Grouping;
  sort: SortId;
  /** Content code to keep, or 0 for every kind. */
  kind: number;
  stacks: readonly (readonly number[])[];
  sections: readonly { label: string; ids: readonly number[] }[];
  openStacks: ReadonlySet<number>;
  now?: number;
}

/** A folder written relative to the root it lies in; outside every root with home shortened. */
export function folderName(dir: string, roots: readonly string[]): string {
  for (const root of roots) {
    const base = root.replace(/\/+$/, '');
    if (dir === base || dir.startsWith(base + '/')) {
      const name = base.slice(base.lastIndexOf('/') + 1) || '/';
      return displayPath(name + dir.slice(base.length));
    }
  }
  return shortenHome(dir);
}

/** What the grid shows, in order, with its sections. */
export function showList(input: ShowInput): Shown {
  const { cols, group, kind } = input;
  const keep = (i: number) => kind === 0 || cols.content[i] === kind;
  const items: number[] = [];
  const sections: Section[] = [];
  const counts = new Map<number, number>(); // stack head id -> members

  if (backendSections.has(group)) {
    const position = new Map<number, number>();
    for (let i = 0; i < cols.length; i++) if (keep(i)) position.set(cols.id[i], i);
    const lists = input.sections.map((s, n) => {
      const at: number[] = [];
      for (const id of s.ids) {
        const i = position.get(id);
        if (i !== undefined) at.push(i);
      }
      at.sort((a, b) => a - b);
      return { label: s.label, at, n };
    });
    if (group === 'event') {
      lists.sort((a, b) => (a.at[0] ?? Infinity) - (b.at[0] ?? Infinity) || a.n - b.n);
    }
    for (const s of lists) {
      if (s.at.length === 0) continue;
      const start = items.length;
      // A loop, not a spread: a section may hold more photos than a call takes arguments.
      for (const i of s.at) items.push(i);
      sections.push({ key: `s${s.n}`, label: s.label, start, end: items.length, count: s.at.length });
    }
    return { items: Uint32Array.from(items), sections };
  }

  // Stacks: members other than the head are hidden unless their stack is open.
  let member: Map<number, number> | null = null;
  let stackOf: Map<number, readonly number[]> | null = null;
  if (group === 'similar' && input.stacks.length) {
    member = new Map();
    stackOf = new Map();
    for (const s of input.stacks) {
      if (s.length === 0) continue;
      stackOf.set(s[0], s);
      for (const id of s) member.set(id, s[0]);
      counts.set(s[0], s.length);
    }
  }
  const indexOf = new Map<number, number>();
  if (member) for (let i = 0; i < cols.length; i++) indexOf.set(cols.id[i], i);

  const modified = byModified(input.sort);
  const now = input.now ?? Date.now() / 1000;
  // Sorted photos come in runs of the same local day: the key of the last day is reused while
  // the time stays inside it, so 100,000 photos need a date calculation per day, not per photo.
  let dayFrom = 0;
  let dayTo = 0;
  let cachedKey = '';
  const keyOf = (i: number): string => {
    if (group === 'folder') return `d${cols.dir[i]}`;
    if (!modified && inFuture(cols.taken[i], now)) return 'invalid-dates';
    const t = modified ? cols.mtime[i] : cols.taken[i];
    if (!(t > 0)) return group === 'day' ? dayKey(t) : monthKey(t);
    if (t >= dayFrom && t < dayTo) return cachedKey;
    dayFrom = startOfDay(t);
    dayTo = nextMidnight(t);
    cachedKey = group === 'day' ? dayKey(t) : monthKey(t);
    return cachedKey;
  };
  const labelOf = (i: number, key: string): string => {
    if (group === 'folder') return folderName(input.dirs[cols.dir[i]] ?? '', input.roots);
    if (key === 'invalid-dates') return 'Invalid dates';
    const t = modified ? cols.mtime[i] : cols.taken[i];
    return group === 'day' ? dayLabel(t) : monthYear(t);
  };

  let current: Section | null = null;
  const push = (i: number, counted: number) => {
    const key = keyOf(i);
    if (!current || current.key !== key) {
      if (current) sections.push(current);
      current = { key, label: labelOf(i, key), start: items.length, end: items.length, count: 0 };
    }
    items.push(i);
    current.end = items.length;
    current.count += counted;
  };
  for (let i = 0; i < cols.length; i++) {
    if (!keep(i)) continue;
    const id = cols.id[i];
    const head = member?.get(id);
    if (head === undefined) {
      push(i, 1);
      continue;
    }
    if (head !== id) continue;
    const open = input.openStacks.has(id);
    push(i, open ? 1 : counts.get(id)!);
    if (!open) continue;
    for (const other of stackOf!.get(id)!.slice(1)) {
      const j = indexOf.get(other);
      if (j !== undefined && keep(j)) push(j, 1);
    }
  }
  if (current) sections.push(current);
  return { items: Uint32Array.from(items), sections };
}
