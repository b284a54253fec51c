// The page's side of the relations graph's workers: layout requests go to one, frames of
// positions come back; what to paint, and the positions, go to the other, and pictures come
// back. Where no layout worker can be had, the same runner works on the page's thread in short
// slices; where no paint worker can be had, the page paints.
import { LayoutRunner, type LayoutFrame, type LayoutRequest } from './layout';
import type { Highlight, Look, Scene } from './painter';

/** What the paint worker is told: what to paint, and where everybody is. */
export type PaintRequest =
  | { kind: 'scene'; scene: Scene; look: Look; width: number; height: number; scale: number }
  | { kind: 'hover'; highlight: Highlight; look: Look }
  | { kind: 'positions'; xy: Float64Array };

export class LayoutClient {
  private worker: Worker | null = null;
  private painter: Worker | null = null;
  private local: LayoutRunner | null = null;
  private lastLayout: LayoutRequest | null = null;

  /**
   * `onready` learns who paints: true once the paint worker runs, false when the page must paint
   * itself. `onpicture` receives every picture the paint worker made.
   */
  constructor(
    private readonly onframe: (frame: LayoutFrame) => void,
    private readonly onready: (worker: boolean) => void,
    private readonly onpicture: (picture: ImageBitmap) => void = () => {},
  ) {
    try {
      this.worker = new Worker(new URL('./layout.worker.ts', import.meta.url));
      this.worker.onmessage = (e: MessageEvent<LayoutFrame>) => this.onframe(e.data);
      this.worker.onerror = () => this.runHere();
    } catch {
      this.runHere();
    }
    try {
      this.painter = new Worker(new URL('./paint.worker.ts', import.meta.url));
      this.painter.onmessage = (e: MessageEvent<{ ready?: true; picture?: ImageBitmap }>) => {
        if (e.data.ready) this.onready(true);
        else if (e.data.picture) this.onpicture(e.data.picture);
      };
      this.painter.onerror = () => {
        this.painter?.terminate();
        this.painter = null;
        this.onready(false);
      };
    } catch {
      queueMicrotask(() => this.onready(false));
    }
  }

  send(request: LayoutRequest): void {
    if (request.kind === 'layout') this.lastLayout = request;
    if (this.worker) this.worker.postMessage(request);
    else this.local?.handle(request);
  }

  paint(request: PaintRequest): void {
    this.painter?.postMessage(request);
  }

  close(): void {
    this.worker?.terminate();
    this.worker = null;
    this.painter?.terminate();
    this.painter = null;
    this.local?.handle({ kind: 'stop' });
  }

  // A worker that could not start leaves the layout to the page, from the newest request on.
  private runHere(): void {
    this.worker?.terminate();
    this.worker = null;
    if (this.local) return;
    this.local = new LayoutRunner(this.onframe, 12);
    if (this.lastLayout) this.local.handle(this.lastLayout);
  }
}
