import { describe, expect, it } from 'vitest';
import { bufferedEnd, initialVideo, messages, onElementError, onPrepared, readVolume, releaseAllMedia, releaseMedia, skipTo } from './video';

describe('video fallback', () => {
  it('own file, first copy, second copy, then gives up', () => {
    let s = initialVideo(9);
    expect(s.source).toBe('/full/9');
    let step = onElementError(s);
    expect(step.prepare).toEqual({ again: false });
    expect(step.state.preparing).toBe(true);
    s = onPrepared(step.state, 9, null);
    expect(s.source).toBe('/play/9?v=1');
    step = onElementError(s);
    expect(step.prepare).toEqual({ again: true });
    s = onPrepared(step.state, 9, null);
    expect(s.source).toBe('/play/9?v=2');
    step = onElementError(s);
    expect(step.prepare).toBeNull();
    expect(step.state.error).toBe(messages.cannotPlay);
  });

  it('an error while a copy is prepared asks nothing more', () => {
    const step = onElementError(onElementError(initialVideo(1)).state);
    expect(step.prepare).toBeNull();
    expect(step.state.error).toBe(messages.cannotPlay);
  });

  it('without a back end that prepares copies the first error is the last', () => {
    const step = onElementError(initialVideo(1), false);
    expect(step.prepare).toBeNull();
    expect(step.state.error).toBe(messages.cannotPlay);
  });

  it('a late answer for a photo left behind changes nothing', () => {
    const preparing = onElementError(initialVideo(1)).state;
    expect(onPrepared(preparing, 2, null)).toBe(preparing);
    expect(onPrepared(preparing, 2, 'failed')).toBe(preparing);
  });

  it.each([
    ['prepare video: no-converter', messages.noConverter],
    ['ffmpeg exited with status 1', messages.cannotPrepare],
  ])('failure %j', (error, text) => {
    const s = onPrepared(onElementError(initialVideo(3)).state, 3, error);
    expect(s).toEqual(expect.objectContaining({ preparing: false, error: text, source: '/full/3' }));
  });
});

describe('player numbers', () => {
  it.each([
    ['0', 1],
    ['2', 1],
    ['0.25', 0.25],
    [null, 1],
    ['loud', 1],
  ])('stored volume %j', (text, v) => expect(readVolume(text)).toBe(v));

  it.each([
    [10, -5, 60, 5],
    [3, -5, 60, 0],
    [58, 5, 60, 60],
  ])('skip from %d by %d', (at, by, length, expected) => expect(skipTo(at, by, length)).toBe(expected));

  it('buffered end is that of the range around the position', () => {
    const ranges = [
      [0, 4],
      [10.3, 20],
      [30, 40],
    ];
    const r = { length: ranges.length, start: (i: number) => ranges[i][0], end: (i: number) => ranges[i][1] };
    expect(bufferedEnd(r, 2)).toBe(4);
    expect(bufferedEnd(r, 10)).toBe(20);
    expect(bufferedEnd(r, 25)).toBe(0);
  });
});

describe('releasing media', () => {
  // A stand-in with the element's contract for what releasing touches.
  function element(src: string | null, paused = false) {
    const calls: string[] = [];
    const attrs = new Map<string, string>(src === null ? [] : [['src', src]]);
    return {
      calls,
      get paused() {
        return paused;
      },
      networkState: src === null ? 0 : 1,
      pause() {
        paused = true;
        calls.push('pause');
      },
      hasAttribute: (n: string) => attrs.has(n),
      removeAttribute(n: string) {
        attrs.delete(n);
        calls.push(`remove ${n}`);
      },
      load() {
        calls.push(`load ${attrs.get('src') ?? '(none)'}`);
        this.networkState = attrs.has('src') ? 1 : 0;
      },
    };
  }

  it.each([
    ['a video with a source', 'http://x/full/1', ['pause', 'remove src', 'load (none)']],
    ['an element that never had a source', null, ['pause']],
  ])('%s stops and gives its source up', (_, src, want) => {
    const el = element(src);
    releaseMedia(el as unknown as HTMLMediaElement);
    expect(el.calls).toEqual(want);
    expect([el.hasAttribute('src'), el.networkState]).toEqual([false, 0]);
  });

  it('releases every media element below a root, twice without harm', () => {
    const els = [element('a'), element('b'), element(null)];
    const root = { querySelectorAll: () => els } as unknown as ParentNode;
    releaseAllMedia(root);
    releaseAllMedia(root);
    expect(els.map((e) => e.calls.filter((c) => c.startsWith('load')).length)).toEqual([1, 1, 0]);
  });
});
