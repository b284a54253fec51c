// The force layout of the relations graph, free of the page so it can run in a worker: people
// repel each other, pairs pull together by the photos they share, nobody overlaps, and everyone
// stays inside the drawing area. The first steps run in slices of bounded time, so a large graph
// shows its progress instead of holding everything up; then the layout cools down step by step.
import {
  forceCenter,
  forceCollide,
  forceLink,
  forceManyBody,
  forceSimulation,
  type Simulation,
  type SimulationNodeDatum,
} from 'd3-force';
import { charge, clampX, clampY, collisionMargin, firstSteps, forcesOf, type Link } from './graph';

/** What a layout starts from; the page sends it to the worker as it is. */
export interface LayoutInput {
  /** Counts up with every new layout, so late frames of an old one are told apart. */
  generation: number;
  width: number;
  height: number;
  radii: number[];
  /** Where each node starts: x and y, or NaN where it had no place yet. */
  start: number[];
  links: Link[];
}

/** Positions after some steps: x and y per node, one after the other. */
export interface LayoutFrame {
  generation: number;
  xy: Float64Array;
  steps: number;
  settled: boolean;
}

/** Requests from the page. */
export type LayoutRequest =
  | { kind: 'layout'; input: LayoutInput }
  | { kind: 'drag'; generation: number; node: number; x: number; y: number }
  | { kind: 'release'; generation: number; node: number }
  | { kind: 'stop' };

interface Node extends SimulationNodeDatum {
  r: number;
}

/** Starting places: the given ones, else the centre moved by up to 20 pixels each way. */
export function startingPlaces(input: LayoutInput, random: () => number = Math.random): Node[] {
  return input.radii.map((r, i) => {
    const x = input.start[2 * i];
    const y = input.start[2 * i + 1];
    const placed = Number.isFinite(x) && Number.isFinite(y);
    return {
      r,
      x: placed ? x : input.width / 2 + (random() * 2 - 1) * 20,
      y: placed ? y : input.height / 2 + (random() * 2 - 1) * 20,
    };
  });
}

/** One layout: its simulation, stepped by whoever owns it. */
export class Layout {
  readonly generation: number;
  private readonly nodes: Node[];
  private readonly simulation: Simulation<Node, undefined>;
  private readonly width: number;
  private readonly height: number;
  steps = 0;

  constructor(input: LayoutInput, random?: () => number) {
    this.generation = input.generation;
    this.width = input.width;
    this.height = input.height;
    this.nodes = startingPlaces(input, random);
    const forces = forcesOf(input.links, input.radii.length, input.width, input.height);
    const links = input.links.map((l, i) => ({ source: l.a, target: l.b, index: i }));
    this.simulation = forceSimulation(this.nodes)
      .stop()
      .force(
        'link',
        forceLink<Node, { source: number; target: number; index: number }>(links)
          .distance((_, i) => forces.distance[i])
          .strength((_, i) => forces.strength[i]),
      )
      .force('charge', forceManyBody<Node>().strength(charge))
      .force('centre', forceCenter(input.width / 2, input.height / 2))
      .force('collide', forceCollide<Node>((n) => n.r + collisionMargin));
    this.keepInside();
  }

  /** True once the layout has cooled down and nothing is being dragged. */
  get settled(): boolean {
    return this.steps >= firstSteps && this.simulation.alpha() < this.simulation.alphaMin() && this.simulation.alphaTarget() === 0;
  }

  /** Runs steps until `until()` says stop or the layout settles; returns how many ran. */
  run(until: () => boolean): number {
    let n = 0;
    while (!this.settled && !until()) {
      this.simulation.tick();
      this.keepInside();
      this.steps++;
      n++;
    }
    return n;
  }

  /** Pins a node to the pointer and warms the layout up again. */
  drag(node: number, x: number, y: number): void {
    const n = this.nodes[node];
    if (!n) return;
    n.fx = clampX(x, n.r, this.width);
    n.fy = clampY(y, n.r, this.height);
    this.simulation.alphaTarget(0.25);
    if (this.simulation.alpha() < 0.25) this.simulation.alpha(0.25);
  }

  /** Lets a dragged node go; the layout cools down again. */
  release(node: number): void {
    const n = this.nodes[node];
    if (!n) return;
    n.fx = null;
    n.fy = null;
    this.simulation.alphaTarget(0);
  }

  frame(): LayoutFrame {
    const xy = new Float64Array(this.nodes.length * 2);
    this.nodes.forEach((n, i) => {
      xy[2 * i] = n.x ?? 0;
      xy[2 * i + 1] = n.y ?? 0;
    });
    return { generation: this.generation, xy, steps: this.steps, settled: this.settled };
  }

  private keepInside(): void {
    for (const n of this.nodes) {
      n.x = clampX(n.x ?? 0, n.r, this.width);
      n.y = clampY(n.y ?? 0, n.r, this.height);
    }
  }
}

/**
 * Runs layouts on behalf of the page: answers its requests and sends frames. Steps go in slices
 * of at most `slice` milliseconds with a pause between them, so the thread that runs it (a
 * worker, or the page itself without one) always gets its turn.
 */
export class LayoutRunner {
  private layout: Layout | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private readonly send: (frame: LayoutFrame) => void,
    private readonly slice = 30,
    private readonly now: () => number = () => performance.now(),
  ) {}

  handle(request: LayoutRequest): void {
    switch (request.kind) {
      case 'layout':
        this.layout = new Layout(request.input);
        this.schedule(0);
        return;
      case 'drag':
        if (this.layout?.generation !== request.generation) return;
        this.layout.drag(request.node, request.x, request.y);
        this.schedule(0);
        return;
      case 'release':
        if (this.layout?.generation !== request.generation) return;
        this.layout.release(request.node);
        this.schedule(0);
        return;
      case 'stop':
        this.layout = null;
        if (this.timer !== null) clearTimeout(this.timer);
        this.timer = null;
    }
  }

  private schedule(delay: number): void {
    if (this.timer !== null) return;
    this.timer = setTimeout(() => {
      this.timer = null;
      this.step();
    }, delay);
  }

  private step(): void {
    const layout = this.layout;
    if (!layout) return;
    const end = this.now() + this.slice;
    // The first steps run back to back (sliced only by time); afterwards one animation frame's
    // worth of steps goes out at a time.
    const warm = layout.steps >= firstSteps;
    let budget = 1;
    layout.run(() => this.now() >= end || (warm && budget-- <= 0));
    this.send(layout.frame());
    if (!layout.settled) this.schedule(warm ? 16 : 0);
  }
}
