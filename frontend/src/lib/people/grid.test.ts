import { describe, expect, it } from 'vitest';
import { clampStart, drawnRows, faceColumns, faceGridLayout, reviewPage } from './grid';

describe('face columns', () => {
  it.each([
    // width, columns, pitch
    [104, 1, 112],
    [215, 1, 223],
    [216, 2, 112],
    [776, 7, 112],
    [1000, 9, (1000 - 64) / 9 + 8],
    [0, 1, 8],
  ])('width %d', (width, columns, pitch) => {
    const c = faceColumns(width);
    expect(c.columns).toBe(columns);
    expect(c.pitch).toBeCloseTo(pitch, 9);
  });
});

describe('drawn rows', () => {
  // 7 columns of pitch 112: 1,000 faces make 143 rows.
  const l = faceGridLayout(1000, 776);
  it('has the rows and height of the faces', () => {
    expect([l.rows, l.height]).toEqual([143, 143 * 112 - 8]);
  });
  it.each([
    // grid top, scrollTop, viewHeight, rows
    [0, 0, 500, [0, 9]], // rows 0-4 visible (500/112 = 4.5), four more below
    [0, 112 * 50, 500, [46, 59]],
    [200, 200 + 112 * 50, 500, [46, 59]], // the grid's own offset counts
    [0, 112 * 141, 500, [137, 143]], // never past the last row
    [3000, 0, 500, [0, 0]], // the grid begins far below the visible part
    [600, 0, 500, [0, 4]], // just below it: the four rows after the visible part
  ])('top %d, scroll %d, height %d', (top, scrollTop, height, want) => {
    expect(drawnRows(l, top, scrollTop, height)).toEqual(want);
  });
  it('draws nothing without faces', () => {
    expect(drawnRows(faceGridLayout(0, 776), 0, 0, 500)).toEqual([0, 0]);
  });
});

describe('review pages', () => {
  it('a page of 7 columns and 3 rows holds 21 faces', () => {
    // 776 wide: 7 cells of 104; 328 high: (328 + 8) / 112 = 3 rows.
    expect(reviewPage(776, 328)).toEqual({ columns: 7, rows: 3, cell: 104, size: 21 });
  });
  it('always has two rows at least', () => {
    expect(reviewPage(776, 50).rows).toBe(2);
    expect(reviewPage(0, 0).size).toBe(2);
  });
  it.each([
    // start, count, size, clamped
    [0, 100, 21, 0],
    [84, 100, 21, 84],
    [105, 100, 21, 84],
    [42, 42, 21, 21],
    [21, 0, 21, 0],
  ])('start %d of %d faces by %d', (start, count, size, want) => {
    expect(clampStart(start, count, size)).toBe(want);
  });
});
