// Layout of the virtual grid: where every section head and row of cells lies, and which of them
// are near enough to the visible part to be drawn.
import type { Section } from './order';

export const gap = 4;
export const margin = 28;
export const headHeight = 52;
export const sectionGap = 12;
export const topPad = 8;
export const bottomPad = 24;
/** Rows within this distance above and below the visible part are drawn too. */
export const overscan = 600;

export interface GridRow {
  kind: 'head' | 'cells';
  section: number;
  /** For cells: positions [start, end) in the shown list. */
  start: number;
  end: number;
  top: number;
  height: number;
}

export interface Layout {
  columns: number;
  cell: number;
  rows: GridRow[];
  /** Row tops in order, for the binary search. */
  tops: Float64Array;
  height: number;
}

/** Columns and cell size for a scroller of `width` and a thumbnail size. */
export function columnsFor(width: number, size: number): { columns: number; cell: number } {
  const usable = Math.max(0, width - 2 * margin);
  const columns = Math.max(1, Math.floor((usable + gap) / (size + gap)));
  const cell = Math.max(0, (usable - gap * (columns - 1)) / columns);
  return { columns, cell };
}

export function layout(sections: readonly Section[], width: number, size: number): Layout {
  const { columns, cell } = columnsFor(width, size);
  // A grid not measured yet has no width: laid out in one column, a large library would make a
  // row per photo only to lay it out again once the width is known.
  if (width <= 0) return { columns, cell, rows: [], tops: new Float64Array(0), height: 0 };
  const rows: GridRow[] = [];
  let top = topPad;
  sections.forEach((s, n) => {
    rows.push({ kind: 'head', section: n, start: s.start, end: s.start, top, height: headHeight });
    top += headHeight;
    for (let at = s.start; at < s.end; at += columns) {
      rows.push({ kind: 'cells', section: n, start: at, end: Math.min(s.end, at + columns), top, height: cell + gap });
      top += cell + gap;
    }
    top += sectionGap;
  });
  const tops = new Float64Array(rows.length);
  rows.forEach((r, i) => (tops[i] = r.top));
  return { columns, cell, rows, tops, height: top + bottomPad };
}

/** The first index whose value exceeds `y` (tops are ascending). */
function upperBound(tops: Float64Array, y: number): number {
  let lo = 0;
  let hi = tops.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (tops[mid] <= y) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

/**
 * The rows [first, last) that intersect the visible part widened by the overscan: the last row
 * beginning at or above the range's top is the first one that can reach into it.
 */
export function visibleRows(l: Layout, scrollTop: number, viewHeight: number): [number, number] {
  const from = scrollTop - overscan;
  const to = scrollTop + viewHeight + overscan;
  let first = Math.max(0, upperBound(l.tops, from) - 1);
  if (first < l.rows.length && l.rows[first].top + l.rows[first].height <= from) first++;
  const last = upperBound(l.tops, to - 1e-9);
  return [first, Math.max(first, last)];
}

/** The row of cells holding the shown position `at`, or -1. */
export function rowOf(l: Layout, at: number): number {
  // Rows of cells are ascending in `start`: find the last one starting at or before `at`.
  let lo = 0;
  let hi = l.rows.length - 1;
  let found = -1;
  while (lo <= hi) {
    const mid = (lo + hi) >>> 1;
    if (l.rows[mid].start <= at) {
      found = mid;
      lo = mid + 1;
    } else hi = mid - 1;
  }
  while (found >= 0 && l.rows[found].kind !== 'cells') found--;
  return found >= 0 && at < l.rows[found].end ? found : -1;
}
