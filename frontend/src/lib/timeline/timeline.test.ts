import '../testing/zone';
import { describe, expect, test } from 'vitest';
import type { FacetOption, Series } from '../types';
import {
  axisLabels,
  axisOf,
  barOf,
  canChooseMore,
  choose,
  countsOf,
  initialChoice,
  keepPresent,
  keyLabel,
  keyRange,
  slotsOf,
  tooltipAnchor,
  unchoose,
  type Chosen,
} from './timeline';

const person = (id: number, photos: number, name = `P${id}`): FacetOption => ({ id, name, cover: 0, photos });
const series = (person: number, ...months: [string, number][]): Series => ({
  person,
  months: months.map(([month, count]) => ({ month, count })),
});
const slots = (chosen: Chosen[]) => Object.fromEntries(chosen.map((c) => [c.id, c.slot]));
const chooseAll = (ids: number[], from: Chosen[] = []) => ids.reduce((list, id) => choose(list, id), from);

describe('colour slots', () => {
  test('each newly chosen person takes the lowest slot not in use', () => {
    expect(slots(chooseAll([10, 20, 30]))).toEqual({ 10: 1, 20: 2, 30: 3 });
  });

  test('removing the person in slot 2 and choosing another gives the newcomer slot 2', () => {
    const after = choose(unchoose(chooseAll([10, 20, 30]), 20), 40);
    expect(after.map((c) => c.id)).toEqual([10, 30, 40]);
    expect(slots(after)).toEqual({ 10: 1, 30: 3, 40: 2 });
  });

  test('after two gaps the lower one fills first, then the next', () => {
    let list = unchoose(unchoose(chooseAll([1, 2, 3, 4, 5]), 4), 2);
    list = choose(list, 6);
    list = choose(list, 7);
    expect(slots(list)).toEqual({ 1: 1, 3: 3, 5: 5, 6: 2, 7: 4 });
  });

  test('a ninth person cannot be chosen and the Person button goes at eight', () => {
    const people = Array.from({ length: 10 }, (_, i) => person(i + 1, 5));
    const seven = chooseAll([1, 2, 3, 4, 5, 6, 7]);
    expect(canChooseMore(seven, people)).toBe(true);
    const eight = choose(seven, 8);
    expect(canChooseMore(eight, people)).toBe(false);
    expect(choose(eight, 9)).toEqual(eight);
    expect(new Set(eight.map((c) => c.slot))).toEqual(new Set([1, 2, 3, 4, 5, 6, 7, 8]));
  });

  test('choosing someone already chosen changes nothing', () => {
    const list = chooseAll([1, 2]);
    expect(choose(list, 2)).toEqual(list);
  });

  test('with everyone chosen there is nobody left for the Person button', () => {
    const people = [person(1, 3), person(2, 4)];
    expect(canChooseMore(chooseAll([1, 2]), people)).toBe(false);
    expect(canChooseMore(chooseAll([1]), people)).toBe(true);
  });
});

describe('the first choice and people who go', () => {
  test.each([
    ['the three with the most photos, most first', [person(1, 5), person(2, 50), person(3, 7), person(4, 30)], [2, 4, 3]],
    ['ties keep the list order (by name)', [person(1, 5), person(2, 5), person(3, 5), person(4, 5)], [1, 2, 3]],
    ['fewer than three people', [person(1, 2), person(2, 9)], [2, 1]],
    ['nobody named', [], []],
  ])('%s', (_, people, want) => {
    const chosen = initialChoice(people);
    expect(chosen.map((c) => c.id)).toEqual(want);
    expect(chosen.map((c) => c.slot)).toEqual(want.map((_, i) => i + 1));
  });

  test('chosen people who disappeared are dropped; the rest keep their slots', () => {
    const chosen = chooseAll([1, 2, 3]);
    expect(keepPresent(chosen, [person(1, 1), person(3, 1)])).toEqual([
      { id: 1, slot: 1 },
      { id: 3, slot: 3 },
    ]);
  });
});

describe('the axis', () => {
  test.each([
    ['one month draws the twelve months ending there', [series(1, ['2024-03', 4])], 'month', '2023-04', '2024-03', 12],
    ['a span across a change of year', [series(1, ['2023-11', 1]), series(2, ['2025-02', 2])], 'month', '2023-11', '2025-02', 16],
    ['a short span across a change of year still gets twelve', [series(1, ['2023-12', 1], ['2024-01', 1])], 'month', '2023-02', '2024-01', 12],
    ['exactly 96 months stay months', [series(1, ['2016-01', 1], ['2023-12', 1])], 'month', '2016-01', '2023-12', 96],
    ['97 months become years', [series(1, ['2016-01', 1], ['2024-01', 1])], 'year', '2016', '2024', 9],
    ['nine years of photos draw yearly bars', [series(1, ['2015-01', 1]), series(2, ['2023-12', 3])], 'year', '2015', '2023', 9],
    ['a twelve-month span stays as it is', [series(1, ['2024-01', 1], ['2024-12', 1])], 'month', '2024-01', '2024-12', 12],
  ])('%s', (_, input, unit, first, last, length) => {
    const axis = axisOf(input)!;
    expect(axis.unit).toBe(unit);
    expect(axis.keys[0]).toBe(first);
    expect(axis.keys.at(-1)).toBe(last);
    expect(axis.keys).toHaveLength(length);
  });

  test('months missing between photos are on the axis as gaps', () => {
    const axis = axisOf([series(1, ['2024-01', 2], ['2024-12', 5]), series(2, ['2024-06', 1])])!;
    expect(axis.keys).toEqual(Array.from({ length: 12 }, (_, i) => `2024-${String(i + 1).padStart(2, '0')}`));
    expect(countsOf([series(1, ['2024-01', 2], ['2024-12', 5])], [1], axis)[0]).toEqual([2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5]);
  });

  test.each([
    ['no series', []],
    ['series without months', [series(1), series(2)]],
    ['months the back end could never send', [series(1, ['', 1], ['2024-13', 1], ['24-1', 1])]],
  ])('nothing to draw: %s', (_, input) => expect(axisOf(input)).toBeNull());
});

describe('counts per person and key', () => {
  test('years sum their months, persons in the order asked, one missing gets zeros', () => {
    const input = [series(2, ['2014-05', 1], ['2014-09', 2], ['2023-01', 4]), series(1, ['2020-02', 3])];
    const axis = axisOf(input)!;
    expect(axis.unit).toBe('year');
    const counts = countsOf(input, [1, 2, 3], axis);
    expect(counts[0][axis.keys.indexOf('2020')]).toBe(3);
    expect(counts[1][axis.keys.indexOf('2014')]).toBe(3);
    expect(counts[1][axis.keys.indexOf('2023')]).toBe(4);
    expect(counts[2].every((c) => c === 0)).toBe(true);
  });
});

describe('labels and ranges in local time', () => {
  const at = (y: number, m: number, d = 1) => new Date(y, m - 1, d).getTime() / 1000;
  test.each([
    ['a month', 'month', '2024-03', at(2024, 3), at(2024, 4)],
    ['December runs into the next year', 'month', '2023-12', at(2023, 12), at(2024, 1)],
    ['the month the clocks change', 'month', '2024-10', at(2024, 10), at(2024, 11)],
    ['a year', 'year', '2019', at(2019, 1), at(2020, 1)],
  ] as const)('%s', (_, unit, key, from, to) => {
    expect(keyRange(unit, key)).toEqual({ from, to });
  });

  test('a month reads as its long name and year, a year as itself', () => {
    expect(keyLabel('month', '2024-03')).toBe('March 2024');
    expect(keyLabel('year', '2019')).toBe('2019');
  });
});

describe('bars', () => {
  test.each([
    ['wide plot: bars stop at 28', 1368, 12, 100, 28],
    ['narrow slots: the slot minus 2', 168 + 240, 24, 10, 8],
    ['very narrow: at least 1', 168 + 100, 100, 1, 1],
  ])('%s', (_, width, keys, slot, bar) => {
    const s = slotsOf(width, keys);
    expect(s.slot).toBeCloseTo(slot);
    expect(s.bar).toBeCloseTo(bar);
  });

  test('a bar is centred in its slot, scaled to the largest count, with at least 2 pixels', () => {
    const s = slotsOf(168 + 1200, 12);
    expect(barOf(s, 3, 10, 10)).toEqual({ x: 336, y: 13, width: 28, height: 62, radius: 4 });
    expect(barOf(s, 0, 5, 10).height).toBe(31);
    expect(barOf(s, 0, 1, 1000).height).toBe(2);
    // Corners never round past half the bar or its height.
    expect(barOf(s, 0, 1, 1000).radius).toBe(2);
    expect(barOf(slotsOf(168 + 100, 50), 0, 1, 1).radius).toBe(0.5);
  });

  test.each([
    [1100, 1200, 'right'],
    [1090, 1200, 'centre'],
    [277, 1200, 'left'],
    [278, 1200, 'centre'],
    [200, 1200, 'left'],
    [600, 1200, 'centre'],
  ] as const)('a tooltip at %i of %i anchors %s', (x, width, want) => expect(tooltipAnchor(x, width)).toBe(want));
});

describe('axis labels', () => {
  test('twelve months in a wide plot: every month, the first and January with the year', () => {
    const axis = axisOf([series(1, ['2024-03', 1])])!;
    const labels = axisLabels(axis, 1200);
    expect(labels).toHaveLength(12);
    expect(labels[0].text).toBe('Apr 2023');
    expect(labels.find((l) => axis.keys[l.index] === '2024-01')?.text).toBe('Jan 2024');
    expect(labels[1].text).toBe('May');
  });

  test('in a narrow plot months are thinned, but January and the first stay', () => {
    const axis = axisOf([series(1, ['2023-05', 1], ['2024-10', 1])])!; // 18 months
    const labels = axisLabels(axis, 200); // 3 labels fit: every 6th
    expect(labels.map((l) => axis.keys[l.index])).toEqual(['2023-05', '2023-11', '2024-01', '2024-05']);
  });

  test('more than 24 months: the year at each January', () => {
    const axis = axisOf([series(1, ['2019-06', 1], ['2023-02', 1])])!;
    const labels = axisLabels(axis, 1200);
    expect(labels.map((l) => l.text)).toEqual(['2020', '2021', '2022', '2023']);
    expect(labels.every((l) => axis.keys[l.index].endsWith('-01'))).toBe(true);
  });

  test.each([
    [9, 1],
    [10, 1],
    [11, 2],
    [25, 3],
  ])('%i years: a label every %i', (n, every) => {
    const axis = { unit: 'year' as const, keys: Array.from({ length: n }, (_, i) => String(2000 + i)) };
    expect(axisLabels(axis, 1200).map((l) => l.index)).toEqual(axis.keys.map((_, i) => i).filter((i) => i % every === 0));
  });
});
