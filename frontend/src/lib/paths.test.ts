import { describe, expect, test } from 'vitest';
import { displayPath } from './paths';

// Names as the program hands them over: a byte that is not UTF-8 is the lone surrogate U+DC00+byte.
describe('displayPath', () => {
  test.each([
    ['/p/caf\uDCE9', '/p/caf\\xE9', 'a Latin-1 byte'],
    ['/p/café', '/p/café', 'the UTF-8 name stays as it is'],
    ['\uDCC5lborg.jpg', '\\xC5lborg.jpg', 'at the start'],
    ['\uDCE2\uDC82', '\\xE2\\x82', 'a cut sequence, byte by byte'],
    ['/p/\uDCFF\uDC80', '/p/\\xFF\\x80', 'the ends of the range'],
    ['😀 \uD800\uDC80', '😀 \uD800\uDC80', 'pairs are characters, also one ending in U+DC80'],
    ['caf\\xE9', 'caf\\xE9', 'text that only looks like a marker'],
    ['caf\uFFFD', 'caf\uFFFD', 'a real replacement character'],
  ])('%s', (path, shown, what) => {
    expect(displayPath(path), what).toBe(shown);
  });

  test('two folders that differ only in such a byte never look alike', () => {
    const names = ['caf\uDCE9', 'café', 'caf\uDCC3', 'caf\uDCE8', 'caf\uDCC3\uDCA9'];
    expect(new Set(names.map(displayPath)).size).toBe(names.length);
  });
});
