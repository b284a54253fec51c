// The desktop shell's bridge as the page sees it: window.quelmaShell, injected by the shell
// before the page's scripts run. Everything else in the page goes through api.ts and events.ts.

export interface ShellWindow {
  minimise(): Promise<null>;
  toggleMaximise(): Promise<null>;
  isMaximised(): Promise<boolean>;
  quit(): Promise<null>;
  hide(): Promise<null>;
  openExternal(url: string): Promise<null>;
  startMove(): Promise<null>;
  startResize(edge: 'n' | 's' | 'e' | 'w' | 'ne' | 'nw' | 'se' | 'sw'): Promise<null>;
  /** The desktop's title-bar button layout (GTK's "gtk-decoration-layout"); absent in older shells. */
  buttonLayout?(): Promise<string>;
  /** Shows the application menu below the rectangle of the page's menu button (page pixels). */
  showMenu?(x: number, y: number, width: number, height: number): Promise<null>;
}

export interface QuelmaShell {
  /** Calls a bound operation of App; resolves with its JSON result, rejects with its error text. */
  call(method: string, ...args: unknown[]): Promise<unknown>;
  /** Subscribes to an event; returns the function that ends the subscription. */
  on(name: string, listener: (value: unknown) => void): () => void;
  window: ShellWindow;
  /** Base address of the loopback media server ("http://127.0.0.1:port/token"). */
  mediaBase(): Promise<string>;
}

declare global {
  interface Window {
    quelmaShell?: QuelmaShell;
  }
}

/** The shell's bridge, or null when the page runs outside the desktop shell. */
export function shell(): QuelmaShell | null {
  return typeof window !== 'undefined' && window.quelmaShell ? window.quelmaShell : null;
}

/** The text of a failed call, whatever form the rejection took. */
export function errorText(err: unknown): string {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message;
  if (err && typeof (err as { message?: unknown }).message === 'string') {
    return (err as { message: string }).message;
  }
  return String(err);
}
