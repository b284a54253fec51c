// Selection rules of the grid: what a click does, given the modifiers and what is selected.

export interface ClickInput {
  /** Id clicked and the shown ids in order. */
  id: number;
  shown: readonly number[];
  shift: boolean;
  command: boolean;
  selectMode: boolean;
  selected: ReadonlySet<number>;
  /** The anchor id, or null for none (then the first shown photo). */
  anchor: number | null;
  /** True when the clicked photo heads a stack that is not open. */
  closedStackHead: boolean;
}

export type ClickResult =
  | { action: 'select'; selected: Set<number>; anchor: number | null }
  | { action: 'open-stack'; anchor: number }
  | { action: 'open-viewer'; anchor: number; index: number };

export function click(c: ClickInput): ClickResult {
  if (c.shift) {
    const anchor = c.anchor ?? c.shown[0];
    let a = c.shown.indexOf(anchor);
    const b = c.shown.indexOf(c.id);
    if (a < 0) a = 0;
    const selected = new Set(c.selected);
    if (b >= 0) for (let i = Math.min(a, b); i <= Math.max(a, b); i++) selected.add(c.shown[i]);
    return { action: 'select', selected, anchor: c.anchor };
  }
  if (c.selectMode || c.command || c.selected.size > 0) {
    const selected = new Set(c.selected);
    if (selected.has(c.id)) selected.delete(c.id);
    else selected.add(c.id);
    return { action: 'select', selected, anchor: c.id };
  }
  if (c.closedStackHead) return { action: 'open-stack', anchor: c.id };
  return { action: 'open-viewer', anchor: c.id, index: c.shown.indexOf(c.id) };
}

/** After the list changes: only ids still shown stay selected. */
export function keepShown(selected: ReadonlySet<number>, shown: Iterable<number>): Set<number> {
  if (selected.size === 0) return new Set();
  const kept = new Set<number>();
  for (const id of shown) if (selected.has(id)) kept.add(id);
  return kept;
}

/** Tags to exclude from the selection's tag field: those every selected photo already has. */
export function tagsOnAll(tags: readonly { id: number; count: number }[], size: number): number[] {
  return tags.filter((t) => t.count >= size).map((t) => t.id);
}
