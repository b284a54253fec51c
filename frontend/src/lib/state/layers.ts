// What lies over the page: dialogs, sheets, the photo viewer, open menus and panels. Escape goes
// to the topmost of them only, so a dialog over the viewer closes and leaves the viewer open.

/** Escape reached the layer; false leaves the key unhandled (its default action then runs). */
export type EscapeHandler = (e: KeyboardEvent) => boolean | void;

export interface LayerHandle {
  /** True while this layer is the topmost (keys other than Escape then belong to it alone). */
  isTop(): boolean;
  /** Takes the layer away. */
  remove(): void;
}

export class LayerStack {
  private stack: { escape: EscapeHandler }[] = [];

  /** Puts a layer on top of the others. */
  open(escape: EscapeHandler): LayerHandle {
    const entry = { escape };
    this.stack.push(entry);
    return {
      isTop: () => this.stack.at(-1) === entry,
      remove: () => {
        const i = this.stack.indexOf(entry);
        if (i >= 0) this.stack.splice(i, 1);
      },
    };
  }

  /** The number of open layers; 0 when only the page itself is shown. */
  get depth(): number {
    return this.stack.length;
  }

  /**
   * The page's one Escape rule: a key press not handled already (a field closing its suggestions
   * prevents the default) goes to the topmost layer, and to no other.
   */
  onKey(e: KeyboardEvent): void {
    if (e.key !== 'Escape' || e.defaultPrevented) return;
    const top = this.stack.at(-1);
    if (!top || top.escape(e) === false) return;
    e.preventDefault();
    e.stopPropagation();
  }
}

export const layers = new LayerStack();
