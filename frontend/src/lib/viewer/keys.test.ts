import { describe, expect, it } from 'vitest';
import { faceBox, viewerKey, type KeyContext } from './keys';

const base: KeyContext = {
  key: '',
  shift: false,
  command: false,
  inTextField: false,
  player: false,
  livePhoto: false,
  fullScreen: false,
  faceSelected: false,
  index: 1,
  length: 3,
};

describe('viewer keys', () => {
  it.each<[string, Partial<KeyContext>, string]>([
    ['text fields keep their keys', { key: 'ArrowRight', inTextField: true }, 'ignore'],
    ['space plays a video', { key: ' ', player: true, livePhoto: true }, 'toggle-play'],
    ['shift-left seeks back in a video', { key: 'ArrowLeft', shift: true, player: true }, 'back-5'],
    ['shift-right seeks forward', { key: 'ArrowRight', shift: true, player: true }, 'forward-5'],
    ['plain right steps even on a video', { key: 'ArrowRight', player: true }, 'next'],
    ['M mutes', { key: 'M', player: true }, 'toggle-mute'],
    ['Ctrl+M is not the player', { key: 'm', player: true, command: true }, 'ignore'],
    ['space on a Live Photo', { key: ' ', livePhoto: true }, 'toggle-live'],
    ['Escape in full screen is the web view', { key: 'Escape', fullScreen: true, faceSelected: true }, 'ignore'],
    ['Escape deselects a face first', { key: 'Escape', faceSelected: true }, 'deselect-face'],
    ['then Escape closes', { key: 'Escape' }, 'close'],
    ['F toggles face boxes', { key: 'f' }, 'toggle-faces'],
    ['Ctrl+F is the search', { key: 'f', command: true }, 'ignore'],
    ['left at the first photo does nothing', { key: 'ArrowLeft', index: 0 }, 'swallow'],
    ['right at the last photo does nothing', { key: 'ArrowRight', index: 2 }, 'swallow'],
    ['left steps back', { key: 'ArrowLeft' }, 'previous'],
  ])('%s', (_, change, action) => expect(viewerKey({ ...base, ...change })).toBe(action));
});

describe('face boxes', () => {
  it('are placed in percent of the photo', () => {
    expect(faceBox([100, 50, 200, 100], 1000, 500)).toEqual({ left: 10, top: 10, width: 20, height: 20 });
  });
  it.each([
    [0, 500],
    [1000, 0],
  ])('none without a size (%d × %d)', (w, h) => expect(faceBox([1, 2, 3, 4], w, h)).toBeNull());
});
