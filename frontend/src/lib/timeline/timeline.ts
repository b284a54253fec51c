// The timeline's rules: who is chosen and in which colour, the keys of the axis (months, or
// years over a long span), the counts per person and key, the bars' geometry, the axis labels and
// the date range a click sends to the library. Months are local months ("2024-03").
import { counted, formatNumber, monthYear, shortMonth } from '../format';
import type { FacetOption, Series } from '../types';

/** At most this many people are drawn at once, one colour each. */
export const maxChosen = 8;

/** A chosen person and the colour slot (1 to 8) that stays theirs while chosen. */
export interface Chosen {
  id: number;
  slot: number;
}

/** The colour of a slot: the page's series colour variable. */
export const slotColour = (slot: number) => `var(--series-${slot})`;

/** Adds `id` with the lowest free slot; a full or unchanged choice is returned as it was. */
export function choose(chosen: readonly Chosen[], id: number): Chosen[] {
  if (chosen.length >= maxChosen || chosen.some((c) => c.id === id)) return [...chosen];
  const used = new Set(chosen.map((c) => c.slot));
  let slot = 1;
  while (used.has(slot)) slot++;
  return [...chosen, { id, slot }];
}

export function unchoose(chosen: readonly Chosen[], id: number): Chosen[] {
  return chosen.filter((c) => c.id !== id);
}

/** The first choice: the three people with the most photos (the facet's name order breaks ties). */
export function initialChoice(people: readonly FacetOption[]): Chosen[] {
  const top = [...people].sort((a, b) => b.photos - a.photos).slice(0, 3);
  return top.reduce<Chosen[]>((list, p) => choose(list, p.id), []);
}

/** Drops the chosen people who are no longer in the list; the others keep their slots. */
export function keepPresent(chosen: readonly Chosen[], people: readonly FacetOption[]): Chosen[] {
  const present = new Set(people.map((p) => p.id));
  return chosen.filter((c) => present.has(c.id));
}

/** Whether the "Person" button is offered: room for one more, and someone left to add. */
export function canChooseMore(chosen: readonly Chosen[], people: readonly FacetOption[]): boolean {
  return chosen.length < maxChosen && people.length > chosen.length;
}

export type Unit = 'month' | 'year';

/** The keys of the axis: "2024-03" for months, "2024" for years, ascending. */
export interface Axis {
  unit: Unit;
  keys: string[];
}

// A month as one number, so spans and steps are plain arithmetic.
const monthIndex = (key: string) => {
  const [y, m] = key.split('-').map(Number);
  return y * 12 + (m - 1);
};
const monthKeyOf = (index: number) => {
  const y = Math.floor(index / 12);
  return `${String(y).padStart(4, '0')}-${String((index % 12) + 1).padStart(2, '0')}`;
};
const validMonth = /^\d{4}-(0[1-9]|1[0-2])$/;

/**
 * The axis over every month of every series: the whole span month by month, at least the twelve
 * months ending at the last one, and whole years once the span passes 96 months. Null when no
 * series has a month.
 */
export function axisOf(series: readonly Series[]): Axis | null {
  const months = [...new Set(series.flatMap((s) => (s.months ?? []).map((m) => m.month)).filter((m) => validMonth.test(m)))].sort();
  if (months.length === 0) return null;
  const last = monthIndex(months[months.length - 1]);
  let first = monthIndex(months[0]);
  const span = last - first + 1;
  if (span > 96) {
    const keys: string[] = [];
    for (let y = Math.floor(first / 12); y <= Math.floor(last / 12); y++) keys.push(String(y));
    return { unit: 'year', keys };
  }
  if (span < 12) first = last - 11;
  const keys: string[] = [];
  for (let i = first; i <= last; i++) keys.push(monthKeyOf(i));
  return { unit: 'month', keys };
}

/** The key a month falls under on this axis. */
const keyOf = (unit: Unit, month: string) => (unit === 'year' ? month.slice(0, 4) : month);

/**
 * The counts per chosen person (in the order of `people`) and key, summed per key; a person
 * without a series gets zeros.
 */
export function countsOf(series: readonly Series[], people: readonly number[], axis: Axis): number[][] {
  const at = new Map(axis.keys.map((k, i) => [k, i]));
  const byPerson = new Map<number, Series>();
  for (const s of series) if (!byPerson.has(s.person)) byPerson.set(s.person, s);
  return people.map((id) => {
    const row = new Array<number>(axis.keys.length).fill(0);
    for (const m of byPerson.get(id)?.months ?? []) {
      const i = at.get(keyOf(axis.unit, m.month));
      if (i !== undefined) row[i] += m.count;
    }
    return row;
  });
}

function monthStart(key: string): Date {
  const [y, m] = key.split('-').map(Number);
  return new Date(y, m - 1, 1);
}

/** "March 2024" for a month, "2024" for a year. */
export function keyLabel(unit: Unit, key: string): string {
  return unit === 'year' ? key : monthYear(monthStart(key).getTime() / 1000);
}

/** The library's date range of a key: from its first local midnight up to the next key's. */
export function keyRange(unit: Unit, key: string): { from: number; to: number } {
  let start: Date;
  let end: Date;
  if (unit === 'year') {
    const y = Number(key);
    start = new Date(y, 0, 1);
    end = new Date(y + 1, 0, 1);
  } else {
    start = monthStart(key);
    end = new Date(start.getFullYear(), start.getMonth() + 1, 1);
  }
  return { from: Math.floor(start.getTime() / 1000), to: Math.floor(end.getTime() / 1000) };
}

/** Width of the label column at the left of each row, and a row's height. */
export const labelWidth = 168;
export const rowHeight = 76;
const baseline = 75;
const tallest = 62;

/** Where the bars of a plot go: the slot of each key and the width of a bar in it. */
export interface Slots {
  plot: number;
  slot: number;
  bar: number;
}

export function slotsOf(containerWidth: number, keys: number): Slots {
  const plot = Math.max(0, containerWidth - labelWidth);
  const slot = keys > 0 ? plot / keys : 0;
  return { plot, slot, bar: Math.min(28, Math.max(1, slot - 2)) };
}

/** One bar: its left edge, top, width, height and the rounding of its top corners. */
export interface Bar {
  x: number;
  y: number;
  width: number;
  height: number;
  radius: number;
}

export function barOf(s: Slots, index: number, count: number, largest: number): Bar {
  const height = Math.max(2, largest > 0 ? (count / largest) * tallest : 0);
  return {
    x: s.slot * index + (s.slot - s.bar) / 2,
    y: baseline - height,
    width: s.bar,
    height,
    radius: Math.min(4, s.bar / 2, height),
  };
}

/** The outline of a bar with rounded top corners and a square foot on the baseline. */
export function barPath(b: Bar): string {
  const r = b.radius;
  const right = b.x + b.width;
  const foot = b.y + b.height;
  return (
    `M${b.x},${foot}V${b.y + r}Q${b.x},${b.y} ${b.x + r},${b.y}` +
    `H${right - r}Q${right},${b.y} ${right},${b.y + r}V${foot}Z`
  );
}

/** Which side of the tooltip sits at the bar: near the right edge its right, near the labels its left. */
export function tooltipAnchor(barCentre: number, containerWidth: number): 'left' | 'right' | 'centre' {
  if (barCentre > containerWidth - 110) return 'right';
  if (barCentre < 278) return 'left';
  return 'centre';
}

export interface AxisLabel {
  index: number;
  text: string;
}

/**
 * The labels under the chart. Years: every n-th, about ten in all. Up to 24 months: as many
 * short month names as fit 64 pixels apart, the first and every January with their year (those
 * always shown). Longer spans: the years of Januaries, thinned to about ten decades' worth.
 */
export function axisLabels(axis: Axis, plotWidth: number): AxisLabel[] {
  const n = axis.keys.length;
  const labels: AxisLabel[] = [];
  if (axis.unit === 'year') {
    const every = Math.ceil(n / 10);
    axis.keys.forEach((key, index) => {
      if (index % every === 0) labels.push({ index, text: key });
    });
    return labels;
  }
  if (n <= 24) {
    const every = Math.ceil(n / Math.max(1, Math.floor(plotWidth / 64)));
    axis.keys.forEach((key, index) => {
      const date = monthStart(key);
      const january = date.getMonth() === 0;
      if (index !== 0 && !january && index % every !== 0) return;
      const name = shortMonth(date.getTime() / 1000);
      labels.push({ index, text: index === 0 || january ? `${name} ${date.getFullYear()}` : name });
    });
    return labels;
  }
  const every = Math.ceil(n / 120);
  axis.keys.forEach((key, index) => {
    const date = monthStart(key);
    if (date.getMonth() === 0 && date.getFullYear() % every === 0) labels.push({ index, text: String(date.getFullYear()) });
  });
  return labels;
}

/** "1 photo", "3 photos". */
export const photos = (n: number) => counted(n, 'photo');

/** The label of a person's row: their dated photos in all. */
export const datedPhotos = (total: number) => `${formatNumber(total)} dated photos`;

/** The accessible name of one cell. */
export const cellLabel = (name: string, key: string, count: number) => `${name}, ${key}: ${formatNumber(count)} photos`;

export const texts = {
  nobodyNamed: 'Name people on the People screen and their photos over time appear here.',
  nobodyChosen: 'Pick someone to see when their photos were taken.',
  noDates: 'None of their photos have a date.',
};
