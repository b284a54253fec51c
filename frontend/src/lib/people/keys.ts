// Whether a key press on the people screens belongs to something else: a text field, a control
// that already handled it (an open menu), or a modal dialog over the screen.
export function keyBelongsElsewhere(e: KeyboardEvent): boolean {
  if (e.defaultPrevented) return true;
  const el = e.target as HTMLElement | null;
  if (el && (el.tagName === 'INPUT' || el.tagName === 'TEXTAREA' || el.tagName === 'SELECT' || el.isContentEditable)) {
    return true;
  }
  return typeof document !== 'undefined' && !!document.querySelector('[aria-modal="true"]');
}
