// The frameless window's operations: the page marks drag regions and draws its own buttons; the
// shell moves, minimises, maximises and quits the real window.
import { shell } from './bridge';

/** What a press of the primary button does to the window: a drag, a double-click, or nothing. */
export function windowPress(e: { button: number; detail: number; target: EventTarget | null }): 'move' | 'maximise' | null {
  if (e.button !== 0) return null;
  const target = e.target as HTMLElement | null;
  if (!target?.closest?.('.drag-region, main header')) return null;
  if (target.closest('button, a, input, select, textarea, label, [role="button"], .no-drag')) return null;
  // As in a GTK header bar: a double-click maximises or restores instead of starting a move.
  return e.detail === 2 ? 'maximise' : 'move';
}

/** A press inside a drag region or a screen's header (not on a control in it) moves the window. */
export function startWindowMove(e: MouseEvent): void {
  const action = windowPress(e);
  if (!action) return;
  e.preventDefault();
  if (action === 'maximise') toggleMaximiseWindow();
  else shell()?.window.startMove().catch(() => {});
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

/** The title-bar buttons the page draws: the application menu and the three window buttons. */
export type WindowButton = 'menu' | 'minimize' | 'maximize' | 'close';

/** GNOME's own default when the desktop names no layout. */
export const defaultButtonLayout = 'appmenu:minimize,maximize,close';

/**
 * The desktop's title-bar button layout ("icon,menu:minimize,maximize,close": the buttons left of
 * the colon go at the left, the others at the right, each side in the order given) reduced to
 * the buttons the page draws; "appmenu" and "menu" both place the application menu's button. A
 * layout without a colon puts every button at the left, as GTK does; unknown names and repeats
 * are dropped. A layout that places no menu button gets one at the right, before the others, so
 * that the menu is always reachable.
 */
export function parseButtonLayout(layout: string | null | undefined): { left: WindowButton[]; right: WindowButton[] } {
  const text = typeof layout === 'string' ? layout : defaultButtonLayout;
  const [leftPart, rightPart = ''] = text.split(':', 2);
  const seen = new Set<WindowButton>();
  const side = (part: string) =>
    part
      .split(',')
      .map((name) => (name.trim() === 'appmenu' ? 'menu' : name.trim()))
      .filter((name): name is WindowButton => {
        if (name !== 'menu' && name !== 'minimize' && name !== 'maximize' && name !== 'close') return false;
        if (seen.has(name)) return false;
        seen.add(name);
        return true;
      });
  const left = side(leftPart);
  const right = side(rightPart);
  if (!seen.has('menu')) right.unshift('menu');
  return { left, right };
}

/** Opens the application menu (a native menu of the shell) below the button `anchor`. */
export function showMenu(anchor: HTMLElement): void {
  const r = anchor.getBoundingClientRect();
  shell()?.window.showMenu?.(r.left, r.top, r.width, r.height).catch(() => {});
}

/** True when the shell can show the application menu. */
export function menuAvailable(): boolean {
  return typeof shell()?.window.showMenu === 'function';
}

/** The desktop's button layout when the shell can tell it, else GNOME's default. */
export async function buttonLayout(): Promise<string> {
  const win = shell()?.window;
  if (!win?.buttonLayout) return defaultButtonLayout;
  try {
    const layout = await win.buttonLayout();
    return typeof layout === 'string' && layout.trim() ? layout : defaultButtonLayout;
  } catch {
    return defaultButtonLayout;
  }
}
