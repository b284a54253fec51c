import { describe, expect, it } from 'vitest';
import { columnsFor, layout, rowOf, visibleRows } from './grid';
import type { Section } from './order';

const sec = (start: number, end: number): Section => ({ key: `${start}`, label: '', start, end, count: end - start });

describe('columns', () => {
  it.each([
    // width, size, columns, cell
    [1000, 160, 5, (944 - 16) / 5],
    [56 + 160, 160, 1, 160],
    [56 + 164 + 160, 160, 2, 160],
    [56 + 164 + 159, 160, 1, 164 + 159],
    [10, 300, 1, 0],
  ])('width %d size %d', (width, size, columns, cell) => {
    expect(columnsFor(width, size)).toEqual({ columns, cell });
  });
});

describe('layout', () => {
  it('stacks heads, rows and gaps from the top', () => {
    const l = layout([sec(0, 7), sec(7, 8)], 56 + 3 * 100 + 8, 100); // 3 columns of 100
    expect(l.columns).toBe(3);
    expect(l.rows.map((r) => [r.kind, r.start, r.end, r.top])).toEqual([
      ['head', 0, 0, 8],
      ['cells', 0, 3, 60],
      ['cells', 3, 6, 164],
      ['cells', 6, 7, 268],
      ['head', 7, 7, 384],
      ['cells', 7, 8, 436],
    ]);
    expect(l.height).toBe(436 + 104 + 12 + 24);
  });

  it('lays out nothing before the grid has a width, however many photos wait', () => {
    const l = layout([sec(0, 100_000)], 0, 160);
    expect(l.rows).toEqual([]);
    expect(l.height).toBe(0);
    expect(visibleRows(l, 0, 0)).toEqual([0, 0]);
  });
});

describe('visible rows', () => {
  // 1000 sections of 10 photos in 10 columns: head 52 + one row of 104 + 12 = 168 per section.
  const l = layout(Array.from({ length: 1000 }, (_, i) => sec(i * 10, i * 10 + 10)), 56 + 10 * 100 + 36, 100);

  it.each([
    // scrollTop, view height: the rows meeting [top-600, top+height+600)
    [0, 800],
    [50_000, 800],
    [l.height - 800, 800],
    [1234.5, 10],
  ])('at %d', (scrollTop, height) => {
    const [first, last] = visibleRows(l, scrollTop, height);
    const expected = l.rows
      .map((r, i) => ({ r, i }))
      .filter(({ r }) => r.top < scrollTop + height + 600 && r.top + r.height > scrollTop - 600)
      .map(({ i }) => i);
    expect([first, last]).toEqual([expected[0], expected[expected.length - 1] + 1]);
  });

  it('an empty layout draws nothing', () => {
    expect(visibleRows(layout([], 800, 160), 0, 800)).toEqual([0, 0]);
  });

  it('finds the row of a shown position', () => {
    expect(l.rows[rowOf(l, 0)]).toEqual(expect.objectContaining({ kind: 'cells', start: 0 }));
    expect(l.rows[rowOf(l, 9995)]).toEqual(expect.objectContaining({ kind: 'cells', start: 9990 }));
    expect(rowOf(l, 10_000)).toBe(-1);
  });
});
