import { describe, expect, test } from 'vitest';
import { platformWords } from '../platform';
import { canAdd, canShow, deleteQuestion, emptyText, photoCount, tagRows } from './tags';

describe('the new-tag field', () => {
  test.each([
    ['empty', '', false],
    ['spaces only', '   ', false],
    ['tabs and line breaks', '\t\n ', false],
    ['a no-break space alone', '\u00a0', false],
    ['a name', 'beach', true],
    ['a name in spaces', '  summer  trip ', true],
    ['one letter', 'x', true],
  ])('%s: Add enabled is %s', (_, text, want) => expect(canAdd(text)).toBe(want));
});

describe('the delete question', () => {
  test.each([
    ['a tag on no photo names no count', 0, 'Delete beach? The photos stay.'],
    ['one photo', 1, 'Delete beach and take it off 1 photo? The photos stay.'],
    ['several photos', 3, 'Delete beach and take it off 3 photos? The photos stay.'],
    ['a large count is grouped', 1234, 'Delete beach and take it off 1,234 photos? The photos stay.'],
  ])('%s', (_, photos, want) => {
    const parts = deleteQuestion({ id: 1, name: 'beach', photos });
    expect(parts[1]).toBe('beach');
    expect(parts.join('')).toBe(want);
  });

  test('a name with spaces and punctuation is kept whole', () => {
    expect(deleteQuestion({ id: 2, name: 'summer trip?', photos: 2 })[1]).toBe('summer trip?');
  });
});

describe('a tag row', () => {
  test.each([
    [0, '0 photos', false],
    [1, '1 photo', true],
    [2, '2 photos', true],
  ])('%i photos reads %s and can be shown: %s', (photos, label, shown) => {
    expect(photoCount(photos)).toBe(label);
    expect(canShow({ id: 1, name: 't', photos })).toBe(shown);
  });

  test('rows come from the facet list, with its photo counts', () => {
    expect(
      tagRows([
        { id: 4, name: 'Alps', cover: 0, photos: 0 },
        { id: 2, name: 'beach', cover: 0, photos: 7 },
      ]),
    ).toEqual([
      { id: 4, name: 'Alps', photos: 0 },
      { id: 2, name: 'beach', photos: 7 },
    ]);
  });

  test.each([null, undefined, []])('no list (%s) gives no rows', (tags) => expect(tagRows(tags)).toEqual([]));
});

describe('the empty screen', () => {
  test.each([
    [true, 'Cmd-click'],
    [false, 'Ctrl-click'],
  ])('on a Mac %s it names %s', (mac, word) => {
    expect(emptyText(platformWords(mac).multiClick)).toBe(
      `No tags yet. Add one here, or select photos in the Library (${word}, or the Select button) and type a tag; it is created as you use it.`,
    );
  });
});
