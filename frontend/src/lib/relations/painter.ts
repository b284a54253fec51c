// Paints the relations graph onto a 2D canvas: the lines, then each person as a round portrait
// with a ring and the name below. It runs where the layout runs (in the worker, onto a canvas
// the page handed over) or, without a worker, on the page itself.
import { photos, type Link } from './graph';

/** What is drawn, in the order of the layout's nodes. */
export interface Scene {
  names: string[];
  photos: number[];
  /** The address of each person's cover crop, or "" for none. */
  covers: string[];
  radii: number[];
  links: Link[];
  widths: number[];
}

/** The page's colours at the time of drawing. */
export interface Look {
  line: string;
  accent: string;
  raised: string;
  ink: string;
  muted: string;
  bg: string;
}

/** What the pointer is over: a person (with those joined to them) or a line. */
export interface Highlight {
  node: number | null;
  edge: number | null;
  lit: number[] | null;
}

type Context = CanvasRenderingContext2D | OffscreenCanvasRenderingContext2D;

export class Painter {
  // Portraits cut to a circle once per crop and size, then only copied onto the drawing.
  private cut = new Map<string, OffscreenCanvas | null>();

  /** `loaded` is called when a portrait arrives, so the caller can draw again. */
  constructor(private readonly loaded: () => void) {}

  private portrait(url: string, side: number): OffscreenCanvas | null {
    const key = `${url} ${side}`;
    if (this.cut.has(key)) return this.cut.get(key) ?? null;
    this.cut.set(key, null);
    fetch(url)
      .then((r) => (r.ok ? r.blob() : Promise.reject(new Error(`${r.status}`))))
      .then((blob) => createImageBitmap(blob))
      .then((image) => {
        const c = new OffscreenCanvas(side, side);
        const g = c.getContext('2d');
        if (!g) return;
        g.beginPath();
        g.arc(side / 2, side / 2, side / 2, 0, Math.PI * 2);
        g.clip();
        // Like an image that covers its box: the middle square of the crop.
        const s = Math.min(image.width, image.height);
        g.drawImage(image, (image.width - s) / 2, (image.height - s) / 2, s, s, 0, 0, side, side);
        image.close();
        this.cut.set(key, c);
        this.loaded();
      })
      .catch(() => {
        // No crop to show: the person stays a plain disc.
      });
    return null;
  }

  draw(ctx: Context, width: number, height: number, scale: number, xy: ArrayLike<number>, scene: Scene, look: Look, hl: Highlight): void {
    ctx.setTransform(scale, 0, 0, scale, 0, 0);
    ctx.clearRect(0, 0, width, height);
    const n = scene.radii.length;
    if (xy.length !== n * 2) return;
    const { links, widths, radii } = scene;
    const x = (i: number) => xy[2 * i];
    const y = (i: number) => xy[2 * i + 1];
    const lit = hl.lit ? new Set(hl.lit) : null;

    ctx.lineCap = 'round';
    ctx.strokeStyle = look.line;
    for (let k = 0; k < links.length; k++) {
      if (k === hl.edge) continue;
      ctx.globalAlpha = hl.node === null || links[k].a === hl.node || links[k].b === hl.node ? 1 : 0.25;
      ctx.lineWidth = widths[k];
      ctx.beginPath();
      ctx.moveTo(x(links[k].a), y(links[k].a));
      ctx.lineTo(x(links[k].b), y(links[k].b));
      ctx.stroke();
    }
    const edge = hl.edge === null ? undefined : links[hl.edge];
    if (edge) {
      ctx.globalAlpha = 1;
      ctx.strokeStyle = look.accent;
      ctx.lineWidth = widths[hl.edge!];
      ctx.beginPath();
      ctx.moveTo(x(edge.a), y(edge.a));
      ctx.lineTo(x(edge.b), y(edge.b));
      ctx.stroke();
    }

    ctx.font = '12px system-ui, sans-serif';
    ctx.textAlign = 'center';
    ctx.lineJoin = 'round';
    for (let i = 0; i < n; i++) {
      ctx.globalAlpha = lit && !lit.has(i) ? 0.3 : 1;
      const hovered = i === hl.node;
      const r = radii[i];
      ctx.beginPath();
      ctx.arc(x(i), y(i), r, 0, Math.PI * 2);
      ctx.fillStyle = look.raised;
      ctx.fill();
      const face = scene.covers[i] ? this.portrait(scene.covers[i], Math.max(1, Math.round(2 * r * scale))) : null;
      if (face) ctx.drawImage(face, x(i) - r, y(i) - r, 2 * r, 2 * r);
      ctx.beginPath();
      ctx.arc(x(i), y(i), r, 0, Math.PI * 2);
      ctx.strokeStyle = hovered ? look.accent : look.line;
      ctx.lineWidth = hovered ? 3 : 1.5;
      ctx.stroke();
      ctx.strokeStyle = look.bg;
      ctx.lineWidth = 3;
      ctx.fillStyle = look.ink;
      ctx.strokeText(scene.names[i], x(i), y(i) + r + 14);
      ctx.fillText(scene.names[i], x(i), y(i) + r + 14);
      if (hovered) {
        // Under the name, unless that would fall off the bottom: then above the portrait.
        const below = y(i) + r + 28;
        const at = below + 4 <= height ? below : y(i) - r - 8;
        ctx.fillStyle = look.muted;
        ctx.strokeText(photos(scene.photos[i]), x(i), at);
        ctx.fillText(photos(scene.photos[i]), x(i), at);
      }
    }
    ctx.globalAlpha = 1;
  }
}
