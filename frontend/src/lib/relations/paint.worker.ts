// Paints the relations graph off the page's thread, into a canvas of its own, and hands each
// finished picture to the page, which only shows it. It is a worker of its own, apart from the
// layout, so painting never slows the layout down. Only the newest positions are painted;
// frames that arrive while one is painted are skipped.
import { Painter, type Highlight, type Look, type Scene } from './painter';
import type { PaintRequest } from './layoutClient';

const scope = self as unknown as Worker;
let canvas: OffscreenCanvas | null = null;
let ctx: OffscreenCanvasRenderingContext2D | null = null;
let scene: Scene | null = null;
let look: Look | null = null;
let size = { width: 0, height: 0, scale: 1 };
let highlight: Highlight = { node: null, edge: null, lit: null };
let xy: Float64Array | null = null;
let scheduled = false;

const painter = new Painter(() => schedule());

function schedule() {
  if (scheduled) return;
  scheduled = true;
  setTimeout(paint, 0);
}

function paint() {
  scheduled = false;
  if (!scene || !look || !xy || size.width <= 0) return;
  const w = Math.round(size.width * size.scale);
  const h = Math.round(size.height * size.scale);
  if (!canvas || canvas.width !== w || canvas.height !== h) {
    canvas = new OffscreenCanvas(w, h);
    // Painted by the processor: where the web view has no graphics hardware, an accelerated
    // canvas takes seconds for thousands of lines.
    ctx = canvas.getContext('2d', { willReadFrequently: true });
  }
  if (!ctx) return;
  painter.draw(ctx, size.width, size.height, size.scale, xy, scene, look, highlight);
  const picture = canvas.transferToImageBitmap();
  scope.postMessage({ picture }, [picture]);
}

scope.onmessage = (e: MessageEvent<PaintRequest>) => {
  const request = e.data;
  switch (request.kind) {
    case 'scene':
      scene = request.scene;
      look = request.look;
      size = { width: request.width, height: request.height, scale: request.scale };
      break;
    case 'hover':
      highlight = request.highlight;
      look = request.look;
      break;
    case 'positions':
      xy = request.xy;
      break;
  }
  schedule();
};
scope.postMessage({ ready: true });
