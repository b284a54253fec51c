// The viewer's keys, in their order of precedence.

export interface KeyContext {
  key: string;
  shift: boolean;
  command: boolean;
  inTextField: boolean;
  /** The current item is a video with its player shown. */
  player: boolean;
  livePhoto: boolean;
  fullScreen: boolean;
  faceSelected: boolean;
  index: number;
  length: number;
}

export type ViewerAction =
  | 'toggle-play'
  | 'back-5'
  | 'forward-5'
  | 'toggle-mute'
  | 'toggle-live'
  | 'deselect-face'
  | 'close'
  | 'toggle-faces'
  | 'previous'
  | 'next';

/** The action of a key, 'ignore' for a key the viewer leaves alone (its default then runs). */
export function viewerKey(k: KeyContext): ViewerAction | 'ignore' | 'swallow' {
  if (k.inTextField) return 'ignore';
  const letter = k.key.length === 1 ? k.key.toLowerCase() : k.key;
  if (k.player) {
    if (k.key === ' ') return 'toggle-play';
    if (k.shift && k.key === 'ArrowLeft') return 'back-5';
    if (k.shift && k.key === 'ArrowRight') return 'forward-5';
    if (letter === 'm' && !k.command) return 'toggle-mute';
  }
  if (k.key === ' ' && k.livePhoto) return 'toggle-live';
  if (k.key === 'Escape') {
    if (k.fullScreen) return 'ignore';
    return k.faceSelected ? 'deselect-face' : 'close';
  }
  if (letter === 'f' && !k.command) return 'toggle-faces';
  // At the ends the arrow is still the viewer's: it does nothing rather than scroll the page.
  if (k.key === 'ArrowRight') return k.index + 1 < k.length ? 'next' : 'swallow';
  if (k.key === 'ArrowLeft') return k.index > 0 ? 'previous' : 'swallow';
  return 'ignore';
}

/** A face box in percent of the photo, or null without a known size. */
export function faceBox(
  box: readonly number[],
  width: number,
  height: number,
): { left: number; top: number; width: number; height: number } | null {
  if (!(width > 0 && height > 0) || box.length < 4) return null;
  return {
    left: (box[0] / width) * 100,
    top: (box[1] / height) * 100,
    width: (box[2] / width) * 100,
    height: (box[3] / height) * 100,
  };
}
