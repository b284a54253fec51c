// The frameless window's operations: the page marks drag regions and draws its own buttons; the
// shell moves, minimises, maximises and quits the real window.
import { shell } from './bridge';

/** A press inside a drag region or a screen's header (not on a control in it) moves the window. */
export function startWindowMove(e: MouseEvent): void {
  if (e.button !== 0) return;
  const target = e.target as HTMLElement | null;
  if (!target?.closest('.drag-region, main header')) return;
  if (target.closest('button, a, input, select, textarea, label, [role="button"], .no-drag')) return;
  e.preventDefault();
  shell()?.window.startMove().catch(() => {});
}

export function minimiseWindow(): void {
  shell()?.window.minimise().catch(() => {});
}

export function toggleMaximiseWindow(): void {
  shell()?.window.toggleMaximise().catch(() => {});
}

export async function windowMaximised(): Promise<boolean> {
  const bridge = shell();
  if (!bridge) return false;
  try {
    return await bridge.window.isMaximised();
  } catch {
    return false;
  }
}
