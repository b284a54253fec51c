// Geometry of the face grids: the virtual grid of a person's faces and the pages of the review.
// Tiles are about 104 pixels with 8 pixels between them, stretched to fill the width.

export const faceGap = 8;
const faceStep = 112;
/** Rows drawn above and below the visible part. */
export const extraRows = 4;

/** Columns, cell size and the distance from one row to the next for a width. */
export function faceColumns(width: number): { columns: number; cell: number; pitch: number } {
  const w = Math.max(0, width);
  const columns = Math.max(1, Math.floor((w + faceGap) / faceStep));
  const cell = Math.max(0, (w - faceGap * (columns - 1)) / columns);
  return { columns, cell, pitch: cell + faceGap };
}

export interface FaceGridLayout {
  columns: number;
  cell: number;
  pitch: number;
  rows: number;
  height: number;
}

export function faceGridLayout(count: number, width: number): FaceGridLayout {
  const { columns, cell, pitch } = faceColumns(width);
  const rows = Math.ceil(count / columns);
  return { columns, cell, pitch, rows, height: rows > 0 ? rows * pitch - faceGap : 0 };
}

/**
 * The rows [first, last) to draw: those meeting the visible part of the scroller, plus four
 * on either side. `top` is the grid's offset within the scrolled content.
 */
export function drawnRows(l: FaceGridLayout, top: number, scrollTop: number, viewHeight: number): [number, number] {
  if (l.rows === 0 || l.pitch <= 0) return [0, 0];
  const from = scrollTop - top;
  const to = from + viewHeight;
  const first = Math.max(0, Math.floor(from / l.pitch) - extraRows);
  const last = Math.min(l.rows, Math.max(0, Math.ceil(to / l.pitch) + extraRows));
  return [Math.min(first, last), last];
}

/** Faces per review page: the columns of the width times the rows that fit the height (at least two). */
export function reviewPage(width: number, height: number): { columns: number; rows: number; cell: number; size: number } {
  const { columns, cell } = faceColumns(width);
  const rows = Math.max(2, Math.floor((Math.max(0, height) + faceGap) / (cell + faceGap)));
  return { columns, rows, cell, size: columns * rows };
}

/** A page start that never passes the last page of `count` faces. */
export function clampStart(start: number, count: number, size: number): number {
  if (size <= 0 || count <= 0) return 0;
  const last = Math.floor((count - 1) / size) * size;
  return Math.max(0, Math.min(start, last));
}
