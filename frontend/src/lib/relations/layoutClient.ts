// The page's side of the relations layout: requests go to a worker, frames come back. Where no
// worker can be had, the same runner works on the page's thread in short slices instead.
import { LayoutRunner, type LayoutFrame, type LayoutRequest } from './layout';

export class LayoutClient {
  private worker: Worker | null = null;
  private local: LayoutRunner | null = null;
  private lastLayout: LayoutRequest | null = null;

  constructor(private readonly onframe: (frame: LayoutFrame) => void) {
    try {
      this.worker = new Worker(new URL('./layout.worker.ts', import.meta.url));
      this.worker.onmessage = (e: MessageEvent<LayoutFrame>) => this.onframe(e.data);
      this.worker.onerror = () => this.runHere();
    } catch {
      this.runHere();
    }
  }

  send(request: LayoutRequest): void {
    if (request.kind === 'layout') this.lastLayout = request;
    if (this.worker) this.worker.postMessage(request);
    else this.local?.handle(request);
  }

  close(): void {
    this.worker?.terminate();
    this.worker = null;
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
