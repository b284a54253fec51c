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

export type ReviewKeyAction =
  | 'ignore'
  | 'undo'
  | 'remove'
  | 'confirm-page'
  | 'confirm-all'
  | 'next-person'
  | 'previous-page'
  | 'next-page'
  | 'close-question'
  | 'clear-marks'
  | 'leave';

/** What a key does in the review of matches; 'ignore' lets it pass. */
export function reviewKey(k: {
  key: string;
  command: boolean;
  alt: boolean;
  /** Keys belong to the viewer, the rename form, the merge panel, a field or a dialog. */
  elsewhere: boolean;
  finished: boolean;
  hasNext: boolean;
  asking: boolean;
  marked: number;
}): ReviewKeyAction {
  if (k.elsewhere) return 'ignore';
  if (k.command && !k.alt && k.key.toLowerCase() === 'z') return 'undo';
  if (k.command || k.alt) return 'ignore';
  switch (k.key) {
    case 'Enter':
      if (k.finished) return k.hasNext ? 'next-person' : 'ignore';
      if (k.asking) return 'confirm-all';
      return k.marked > 0 ? 'remove' : 'confirm-page';
    case 'ArrowLeft':
      return 'previous-page';
    case 'ArrowRight':
      return 'next-page';
    case 'Escape':
      if (k.asking) return 'close-question';
      return k.marked > 0 ? 'clear-marks' : 'leave';
    default:
      return 'ignore';
  }
}
