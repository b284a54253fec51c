import { describe, expect, test } from 'vitest';
import { firstSteps, linksOf, radii } from './graph';
import { Layout, LayoutRunner, startingPlaces, type LayoutFrame, type LayoutInput } from './layout';

const node = (id: number, photos: number) => ({ id, name: `P${id}`, cover: 0, photos });

function input(n: number, width = 800, height = 600, start: number[] = []): LayoutInput {
  const nodes = Array.from({ length: n }, (_, i) => node(i + 1, 1 + ((i * 7) % 13)));
  const edges = nodes.slice(1).map((b, i) => ({ a: nodes[i].id, b: b.id, photos: 1 + (i % 4) }));
  return { generation: 1, width, height, radii: radii(nodes), start, links: linksOf({ nodes, edges }, 1) };
}

function inside(frame: LayoutFrame, i: LayoutInput) {
  for (let k = 0; k < i.radii.length; k++) {
    const [x, y, r] = [frame.xy[2 * k], frame.xy[2 * k + 1], i.radii[k]];
    expect(x).toBeGreaterThanOrEqual(r + 4 - 1e-9);
    expect(x).toBeLessThanOrEqual(i.width - r - 4 + 1e-9);
    expect(y).toBeGreaterThanOrEqual(r + 4 - 1e-9);
    expect(y).toBeLessThanOrEqual(i.height - r - 24 + 1e-9);
  }
}

describe('starting places', () => {
  test('new people start within 20 pixels of the centre; known ones where they were', () => {
    const i = input(3, 800, 600, [100, 120, NaN, NaN, 700, 500]);
    const [a, b, c] = startingPlaces(i, () => 1);
    expect([a.x, a.y]).toEqual([100, 120]);
    expect([b.x, b.y]).toEqual([420, 320]);
    expect([c.x, c.y]).toEqual([700, 500]);
    const [, low] = startingPlaces(i, () => 0);
    expect([low.x, low.y]).toEqual([380, 280]);
  });
});

describe('a layout', () => {
  test('settles after the first steps with everybody inside the area and apart', () => {
    const i = input(12, 500, 400);
    const layout = new Layout(i);
    layout.run(() => false);
    const frame = layout.frame();
    expect(frame.settled).toBe(true);
    expect(frame.steps).toBeGreaterThanOrEqual(firstSteps);
    inside(frame, i);
    expect(new Set(Array.from(frame.xy, (v) => v.toFixed(3))).size).toBeGreaterThan(12);
  });

  test('a dragged person stays at the pointer (kept inside) until let go', () => {
    const i = input(6);
    const layout = new Layout(i);
    layout.run(() => false);
    layout.drag(2, 10_000, 300);
    expect(layout.settled).toBe(false);
    layout.run(() => layout.steps > firstSteps + 50);
    const held = layout.frame();
    expect(held.xy[4]).toBeCloseTo(i.width - i.radii[2] - 4);
    expect(held.xy[5]).toBeCloseTo(300);
    layout.release(2);
    layout.run(() => false);
    expect(layout.settled).toBe(true);
  });

  test('a drag of a person the layout does not have changes nothing', () => {
    const layout = new Layout(input(3));
    layout.run(() => false);
    layout.drag(7, 1, 1);
    layout.release(7);
    expect(layout.settled).toBe(true);
  });
});

describe('the runner', () => {
  test('sends frames of the newest layout only, the last one settled', async () => {
    const frames: LayoutFrame[] = [];
    let done!: () => void;
    const finished = new Promise<void>((resolve) => (done = resolve));
    const runner = new LayoutRunner((f) => {
      frames.push(f);
      if (f.settled && f.generation === 2) done();
    }, 5);
    runner.handle({ kind: 'layout', input: input(40) });
    runner.handle({ kind: 'layout', input: { ...input(8), generation: 2 } });
    await finished;
    runner.handle({ kind: 'stop' });
    expect(frames.every((f) => f.generation === 2)).toBe(true);
    expect(frames.at(-1)!.xy).toHaveLength(16);
  });

  test('a request for an older layout is ignored', async () => {
    const frames: LayoutFrame[] = [];
    let done!: () => void;
    const finished = new Promise<void>((resolve) => (done = resolve));
    const runner = new LayoutRunner((f) => {
      frames.push(f);
      if (f.settled) done();
    });
    runner.handle({ kind: 'layout', input: { ...input(5), generation: 3 } });
    runner.handle({ kind: 'drag', generation: 2, node: 0, x: 1, y: 1 });
    await finished;
    runner.handle({ kind: 'stop' });
    expect(frames.at(-1)!.settled).toBe(true);
  });
});
