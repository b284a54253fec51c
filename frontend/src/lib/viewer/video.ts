// What the viewer does when the video element reports an error: ask the back end for a playable
// copy at most twice per photo visit, then give up with a message.

export interface VideoState {
  id: number;
  /** The source the element plays: "/full/<id>" or "/play/<id>?v=1|2" (before the media base). */
  source: string;
  /** 0 the photo's own file, 1 the first copy, 2 the second. */
  copy: number;
  preparing: boolean;
  error: string;
}

export const messages = {
  cannotPlay: 'This video couldn’t be played.',
  noConverter:
    'Quelma can’t play this video format by itself. Install ffmpeg to play it here, or open it in another app.',
  cannotPrepare: 'This video couldn’t be prepared for playback.',
  preparing: 'Preparing this video for playback…',
  preparingDetail: 'This happens once per video and usually takes seconds. Older formats take longer.',
};

export function initialVideo(id: number): VideoState {
  return { id, source: `/full/${id}`, copy: 0, preparing: false, error: '' };
}

/**
 * An element error. Returns the new state and, when a copy must be prepared, the `again` flag
 * for App.PrepareVideo (true when the failing source is already a copy). Without a back end that
 * prepares copies (`canPrepare` false) the first error is the last.
 */
export function onElementError(
  s: VideoState,
  canPrepare = true,
): { state: VideoState; prepare: { again: boolean } | null } {
  if (s.preparing || s.copy >= 2 || !canPrepare) return { state: { ...s, error: messages.cannotPlay }, prepare: null };
  return { state: { ...s, preparing: true, error: '' }, prepare: { again: s.copy === 1 } };
}

/** App.PrepareVideo answered; `current` is the photo shown now (a late answer changes nothing). */
export function onPrepared(s: VideoState, current: number, error: string | null): VideoState {
  if (s.id !== current || !s.preparing) return s;
  if (error !== null) {
    const text = error.includes('no-converter') ? messages.noConverter : messages.cannotPrepare;
    return { ...s, preparing: false, error: text };
  }
  const copy = s.copy + 1;
  return { ...s, preparing: false, copy, source: `/play/${s.id}?v=${copy}` };
}

/** The stored volume when it lies in (0, 1], else full volume. */
export function readVolume(text: string | null): number {
  const v = text === null ? NaN : Number(text);
  return v > 0 && v <= 1 ? v : 1;
}

/** The buffered end: the end of the range that begins no later than half a second after `at`. */
export function bufferedEnd(ranges: { start(i: number): number; end(i: number): number; length: number }, at: number): number {
  let end = 0;
  for (let i = 0; i < ranges.length; i++) {
    if (ranges.start(i) <= at + 0.5 && ranges.end(i) >= at) end = Math.max(end, ranges.end(i));
  }
  return end;
}

/** Seeking by `by` seconds within 0 and the length. */
export function skipTo(position: number, by: number, length: number): number {
  const max = Number.isFinite(length) && length > 0 ? length : Math.max(0, position + by);
  return Math.min(max, Math.max(0, position + by));
}

/** HTMLMediaElement.NETWORK_EMPTY: no source, nothing loaded. */
const networkEmpty = 0;

/**
 * Lets go of what a media element holds: the web engine keeps a video's decoder and its threads
 * for as long as the element keeps its source, even after the element has left the page, and a
 * pipeline torn down later, while another video starts, has deadlocked the page's process.
 */
export function releaseMedia(el: HTMLMediaElement): void {
  el.pause();
  if (!el.hasAttribute('src') && el.networkState === networkEmpty) return;
  el.removeAttribute('src');
  // Without a source, load() empties the element (no error event) and frees the pipeline.
  el.load();
}

/** Releases every media element of `root` (the page going away). */
export function releaseAllMedia(root: ParentNode): void {
  for (const el of root.querySelectorAll<HTMLMediaElement>('video, audio')) releaseMedia(el);
}

/** A Svelte action: the element's media are released when it goes away. */
export function releasedOnDestroy(el: HTMLMediaElement): { destroy(): void } {
  return { destroy: () => releaseMedia(el) };
}
