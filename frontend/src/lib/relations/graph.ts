// The relations graph's rules: which pairs are drawn for a threshold, the size of people and
// lines, the forces of the layout, the box the people stay in, and the texts that depend on
// counts and names.
import { counted, formatNumber } from '../format';
import type { Graph } from '../types';

export type GraphNode = Graph['nodes'][number];
export type GraphEdge = Graph['edges'][number];

/** The thresholds offered: at least this many shared photos. */
export const thresholds = [1, 2, 3, 5, 10] as const;

/** A pair to draw: the indices of its two people in the node list, and the photos they share. */
export interface Link {
  a: number;
  b: number;
  photos: number;
}

/** The pairs that share at least `threshold` photos and whose two people are both drawn. */
export function linksOf(graph: Graph, threshold: number): Link[] {
  const index = new Map(graph.nodes.map((n, i) => [n.id, i]));
  const links: Link[] = [];
  for (const e of graph.edges) {
    if (e.photos < threshold || e.a === e.b) continue;
    const a = index.get(e.a);
    const b = index.get(e.b);
    if (a === undefined || b === undefined) continue;
    links.push({ a, b, photos: e.photos });
  }
  return links;
}

const largestOf = (values: Iterable<number>) => {
  let m = 0;
  for (const v of values) if (v > m) m = v;
  return m;
};

/** Node radii: 16 pixels, and up to 26 more by the square root of the share of the busiest's photos. */
export function radii(nodes: readonly GraphNode[]): number[] {
  const largest = largestOf(nodes.map((n) => n.photos));
  return nodes.map((n) => 16 + 26 * Math.sqrt(largest > 0 ? Math.max(0, n.photos) / largest : 0));
}

/** The forces of a layout, from the pairs drawn and the size of the drawing area. */
export interface Forces {
  distance: number[];
  strength: number[];
}

export function forcesOf(links: readonly Link[], nodeCount: number, width: number, height: number): Forces {
  const largest = largestOf(links.map((l) => l.photos));
  const d = Math.max(130, (0.9 * Math.min(width, height)) / Math.max(2, Math.sqrt(nodeCount)));
  const share = (l: Link) => (largest > 0 ? l.photos / largest : 0);
  return {
    distance: links.map((l) => d * (1 - 0.45 * share(l))),
    strength: links.map((l) => 0.2 + 0.6 * share(l)),
  };
}

export const charge = -420;
export const collisionMargin = 22;
export const firstSteps = 300;

/** Keeps a node inside the area: 4 pixels from the sides and top, 24 from the bottom for its name. */
export function clampX(x: number, r: number, width: number): number {
  return Math.min(Math.max(x, r + 4), Math.max(r + 4, width - r - 4));
}
export function clampY(y: number, r: number, height: number): number {
  return Math.min(Math.max(y, r + 4), Math.max(r + 4, height - r - 24));
}

/** Line widths: 1.5 pixels, and up to 8 more by the share of the busiest pair drawn. */
export function lineWidths(links: readonly Link[]): number[] {
  const largest = largestOf(links.map((l) => l.photos));
  return links.map((l) => 1.5 + (largest > 0 ? (8 * l.photos) / largest : 0));
}

/**
 * The pair whose line passes under the pointer: the nearest within its hit width (half the drawn
 * width plus 3 pixels, and never under 7, so thin lines stay easy to hit). -1 when none is.
 */
export function linkAt(links: readonly Link[], widths: readonly number[], xy: ArrayLike<number>, x: number, y: number): number {
  let best = -1;
  let bestDistance = Infinity;
  for (let k = 0; k < links.length; k++) {
    const ax = xy[2 * links[k].a];
    const ay = xy[2 * links[k].a + 1];
    const dx = xy[2 * links[k].b] - ax;
    const dy = xy[2 * links[k].b + 1] - ay;
    const length = dx * dx + dy * dy;
    const t = length > 0 ? Math.min(1, Math.max(0, ((x - ax) * dx + (y - ay) * dy) / length)) : 0;
    const distance = Math.hypot(x - (ax + t * dx), y - (ay + t * dy));
    if (distance <= Math.max(7, widths[k] / 2 + 3) && distance < bestDistance) {
      best = k;
      bestDistance = distance;
    }
  }
  return best;
}

/** The person under the pointer: the last drawn (topmost) whose circle holds it, else -1. */
export function nodeAt(radii: readonly number[], xy: ArrayLike<number>, x: number, y: number): number {
  for (let i = radii.length - 1; i >= 0; i--) {
    if (Math.hypot(x - xy[2 * i], y - xy[2 * i + 1]) <= radii[i]) return i;
  }
  return -1;
}

/** A pointer that moved more than this many pixels since it went down is dragging. */
export function isDrag(dx: number, dy: number): boolean {
  return Math.hypot(dx, dy) > 2;
}

/** The people joined by a pair, for highlighting a hovered person's neighbours. */
export function neighbours(links: readonly Link[], node: number): Set<number> {
  const set = new Set<number>([node]);
  for (const l of links) {
    if (l.a === node) set.add(l.b);
    else if (l.b === node) set.add(l.a);
  }
  return set;
}

export const photos = (n: number) => counted(n, 'photo');
export const together = (n: number) => (n === 1 ? '1 photo together' : `${formatNumber(n)} photos together`);

/** "photo together" after the threshold 1, "photos together" after the others. */
export const thresholdWords = (threshold: number) => (threshold === 1 ? 'photo together' : 'photos together');

/** The note when no pair reaches the threshold. */
export function noPairsText(threshold: number): string {
  return `No pairs share ${threshold === 1 ? 'a photo' : `${formatNumber(threshold)} photos`} yet.`;
}

export const nodeLabel = (n: GraphNode) => `${n.name}: ${formatNumber(n.photos)} photos`;
export const edgeLabel = (a: string, b: string, photos: number) => `${a} and ${b}: ${formatNumber(photos)} photos together`;

export const texts = {
  image: 'People who appear in the same photos',
  nobody: 'Name people on the People screen and who appears with whom shows here.',
  onlyOne: 'Only one person is named so far. Name a second to see who appears together.',
  control: 'Show pairs with at least',
  hint: 'Click a person or a line to see the photos. Drag people to move them.',
};
