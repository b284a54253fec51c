import { describe, expect, test } from 'vitest';
import { moveHighlight, nameSuggestions, tagSuggestions } from './suggestions';

const people = ['Anna', 'Hannah', 'Johanna', 'Ann-Marie', 'Bob', 'Carl', 'Dana', 'Eve', 'Frank'].map((name, i) => ({
  id: i + 1,
  name,
}));

describe('name suggestions', () => {
  test('with no text the first six names', () => {
    expect(nameSuggestions(people, '').map((r) => r.name)).toEqual(['Anna', 'Hannah', 'Johanna', 'Ann-Marie', 'Bob', 'Carl']);
  });

  test('names starting with the text come first, then a new-person row', () => {
    const rows = nameSuggestions(people, 'ann');
    expect(rows.map((r) => `${r.kind}:${r.name}`)).toEqual([
      'person:Anna',
      'person:Ann-Marie',
      'person:Hannah',
      'person:Johanna',
      'new:ann',
    ]);
  });

  test('an existing name in another case offers no new person', () => {
    const rows = nameSuggestions(people, 'ANNA');
    expect(rows.some((r) => r.kind === 'new')).toBe(false);
    expect(rows[0]).toEqual({ kind: 'person', id: 1, name: 'Anna' });
  });

  test('the excluded person is left out, and his name counts as new', () => {
    const rows = nameSuggestions(people, 'Bob', 5);
    expect(rows).toEqual([{ kind: 'new', name: 'Bob' }]);
  });

  test('at most six matches', () => {
    const many = Array.from({ length: 10 }, (_, i) => ({ id: i + 1, name: `Lee ${i}` }));
    expect(nameSuggestions(many, 'lee').filter((r) => r.kind === 'person')).toHaveLength(6);
  });
});

describe('tag suggestions', () => {
  const tags = ['Beach', 'Birthday', 'Berlin', 'Bikes', 'Boats', 'Books', 'Bread', 'Bridges', 'Cats'].map((name, i) => ({
    id: i + 1,
    name,
    count: 1,
  }));

  test('at most seven, then a new tag', () => {
    const rows = tagSuggestions(tags, 'b');
    expect(rows.filter((r) => r.kind === 'tag')).toHaveLength(7);
    expect(rows.at(-1)).toEqual({ kind: 'new', name: 'b' });
  });

  test('the photo’s own tags are not offered, not even as new', () => {
    const rows = tagSuggestions(tags, 'beach', [1]);
    expect(rows).toEqual([]);
    expect(tagSuggestions(tags, 'cat', [9])).toEqual([{ kind: 'new', name: 'cat' }]);
  });
});

test.each([
  [-1, 3, 1, 0],
  [-1, 3, -1, 2],
  [2, 3, 1, 0],
  [0, 3, -1, 2],
  [1, 3, 1, 2],
  [0, 0, 1, -1],
])('highlight from %d of %d by %d', (from, count, step, to) => {
  expect(moveHighlight(from, count, step as 1 | -1)).toBe(to);
});
