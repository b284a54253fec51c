import { describe, expect, test } from 'vitest';
import type { Graph } from '../types';
import {
  clampX,
  clampY,
  edgeLabel,
  forcesOf,
  isDrag,
  linkAt,
  nodeAt,
  lineWidths,
  linksOf,
  neighbours,
  nodeLabel,
  noPairsText,
  radii,
  thresholdWords,
  together,
} from './graph';

const node = (id: number, photos: number, name = `P${id}`) => ({ id, name, cover: 0, photos });
const graph: Graph = {
  nodes: [node(1, 40), node(2, 10), node(3, 10), node(4, 1)],
  edges: [
    { a: 1, b: 2, photos: 9 },
    { a: 1, b: 3, photos: 5 },
    { a: 2, b: 3, photos: 3 },
    { a: 1, b: 4, photos: 1 },
    // A pair with someone not drawn (hidden since, or not yet in the list).
    { a: 3, b: 99, photos: 20 },
  ],
};
const pairs = (threshold: number, g = graph) => linksOf(g, threshold).map((l) => [g.nodes[l.a].id, g.nodes[l.b].id, l.photos]);

describe('the threshold filter', () => {
  test.each([
    [1, [[1, 2, 9], [1, 3, 5], [2, 3, 3], [1, 4, 1]]],
    [2, [[1, 2, 9], [1, 3, 5], [2, 3, 3]]],
    [3, [[1, 2, 9], [1, 3, 5], [2, 3, 3]]],
    [5, [[1, 2, 9], [1, 3, 5]]],
    [10, []],
  ])('at least %i shared photos', (threshold, want) => expect(pairs(threshold)).toEqual(want));

  test('a pair exactly at the threshold is kept; one below is not', () => {
    const g: Graph = { nodes: [node(1, 5), node(2, 5)], edges: [{ a: 1, b: 2, photos: 5 }] };
    expect(pairs(5, g)).toHaveLength(1);
    expect(pairs(10, g)).toHaveLength(0);
  });

  test('pairs whose people are not both drawn are left out at any threshold', () => {
    expect(pairs(1).some(([a, b]) => a === 99 || b === 99)).toBe(false);
  });

  test('links point at positions in the node list, not at ids', () => {
    const g: Graph = { nodes: [node(30, 2), node(10, 2)], edges: [{ a: 10, b: 30, photos: 2 }] };
    expect(linksOf(g, 1)).toEqual([{ a: 1, b: 0, photos: 2 }]);
  });

  test.each([
    [1, 'No pairs share a photo yet.', 'photo together'],
    [2, 'No pairs share 2 photos yet.', 'photos together'],
    [5, 'No pairs share 5 photos yet.', 'photos together'],
    [10, 'No pairs share 10 photos yet.', 'photos together'],
  ])('threshold %i: "%s" and "%s"', (threshold, none, words) => {
    expect(noPairsText(threshold)).toBe(none);
    expect(thresholdWords(threshold)).toBe(words);
  });
});

describe('sizes', () => {
  test('radii grow with the square root of the share of the busiest person', () => {
    const r = radii([node(1, 100), node(2, 25), node(3, 0)]);
    expect(r).toEqual([42, 29, 16]);
  });

  test('nobody with photos keeps every node at the smallest size', () => {
    expect(radii([node(1, 0), node(2, 0)])).toEqual([16, 16]);
  });

  test('line widths scale with the busiest pair drawn', () => {
    expect(lineWidths([{ a: 0, b: 1, photos: 10 }, { a: 0, b: 2, photos: 5 }])).toEqual([9.5, 5.5]);
  });

  test('forces: closer and stronger for pairs sharing more', () => {
    const f = forcesOf([{ a: 0, b: 1, photos: 10 }, { a: 1, b: 2, photos: 1 }], 3, 1000, 800);
    // d = max(130, 0.9 * 800 / max(2, sqrt 3)) = 360
    expect(f.distance[0]).toBeCloseTo(360 * 0.55);
    expect(f.distance[1]).toBeCloseTo(360 * (1 - 0.045));
    expect(f.strength[0]).toBeCloseTo(0.8);
    expect(f.strength[1]).toBeCloseTo(0.26);
  });

  test('in a crowded or small area the link distance stays at least 130', () => {
    const f = forcesOf([{ a: 0, b: 1, photos: 1 }], 500, 1000, 700);
    expect(f.distance[0]).toBeCloseTo(130 * 0.55);
  });
});

describe('keeping people inside the area', () => {
  test.each([
    ['left edge', -50, 20, 1000, 24],
    ['right edge', 2000, 20, 1000, 976],
    ['inside', 500, 20, 1000, 500],
    ['an area narrower than the node', 10, 40, 30, 44],
  ])('x at the %s', (_, x, r, width, want) => expect(clampX(x, r, width)).toBe(want));

  test.each([
    ['top', -5, 20, 600, 24],
    ['bottom leaves room for the name', 900, 20, 600, 556],
    ['inside', 300, 20, 600, 300],
  ])('y at the %s', (_, y, r, height, want) => expect(clampY(y, r, height)).toBe(want));
});

describe('pointer and hover', () => {
  test.each([
    [0, 0, false],
    [2, 0, false],
    [1.5, 1.5, true],
    [0, -3, true],
  ])('a move of (%d, %d) is a drag: %s', (dx, dy, want) => expect(isDrag(dx, dy)).toBe(want));

  test('a hovered person lights up with their neighbours only', () => {
    const links = linksOf(graph, 2);
    expect(neighbours(links, 0)).toEqual(new Set([0, 1, 2]));
    expect(neighbours(links, 3)).toEqual(new Set([3]));
  });
});

describe('labels', () => {
  test.each([
    [1, '1 photo together'],
    [2, '2 photos together'],
    [1500, '1,500 photos together'],
  ])('%i shared photos read "%s"', (n, want) => expect(together(n)).toBe(want));

  test('people and lines are named for assistive technology', () => {
    expect(nodeLabel(node(1, 12, 'Ana'))).toBe('Ana: 12 photos');
    expect(edgeLabel('Ana', 'Ben', 3)).toBe('Ana and Ben: 3 photos together');
  });
});

describe('the line under the pointer', () => {
  // Three people in a row and one above: lines 0-1 and 1-2 lie on y = 100, line 1-3 goes up.
  const xy = [0, 100, 200, 100, 400, 100, 200, 0];
  const links = [
    { a: 0, b: 1, photos: 1 },
    { a: 1, b: 2, photos: 10 },
    { a: 1, b: 3, photos: 1 },
  ];
  const widths = lineWidths(links);
  test.each([
    ['on a thin line', 50, 103, 0],
    ['just outside a thin line (7 pixels at least)', 50, 108, -1],
    ['inside a thick line\u2019s wider reach', 300, 107, 1],
    ['beyond the end of a line', 450, 100, -1],
    ['near two lines: the nearer wins', 202, 60, 2],
    ['far from everything', 100, 300, -1],
  ])('%s', (_, x, y, want) => expect(linkAt(links, widths, xy, x, y)).toBe(want));

  test('a pair whose two people sit on one spot is hit at that spot only', () => {
    expect(linkAt([{ a: 0, b: 1, photos: 1 }], [2], [5, 5, 5, 5], 6, 6)).toBe(0);
    expect(linkAt([{ a: 0, b: 1, photos: 1 }], [2], [5, 5, 5, 5], 20, 5)).toBe(-1);
  });
});

describe('the person under the pointer', () => {
  const xy = [100, 100, 130, 100, 400, 400];
  const r = [20, 20, 16];
  test.each([
    ['the middle of a circle', 400, 400, 2],
    ['its rim', 416, 400, 2],
    ['just outside', 417, 400, -1],
    ['where two overlap, the one drawn last', 115, 100, 1],
    ['only the first', 85, 100, 0],
    ['empty space', 250, 250, -1],
  ])('%s', (_, x, y, want) => expect(nodeAt(r, xy, x, y)).toBe(want));
});
