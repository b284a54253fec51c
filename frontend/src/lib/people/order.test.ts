import '../testing/zone';
import { describe, expect, it } from 'vitest';
import type { PeopleFace, Person } from '../types';
import {
  compareNames,
  nameMatches,
  readFaceSort,
  readPeopleSort,
  showsSearchAndSort,
  sortFaces,
  sortPeople,
  type PeopleSort,
} from './order';

const person = (id: number, name: string, photos: number, auto = 0, hidden = false): Person => ({
  id,
  name,
  cover: 0,
  faces: photos,
  photos,
  auto,
  hidden,
});

const face = (id: number, takenAt: number, modifiedAt = 0): PeopleFace => ({
  id,
  photo: id * 10,
  takenAt,
  modifiedAt,
  quality: 0.8,
  assignedBy: 'user',
  accepted: false,
  person: 1,
  score: 0,
});

describe('people sorts', () => {
  const people = [
    person(1, 'émile', 5, 0),
    person(2, 'Anna 10', 5, 3),
    person(3, 'anna 2', 9, 3),
    person(4, 'Bert', 1, 7),
    person(5, 'Emile', 5, 0),
  ];
  it.each<[PeopleSort, number[]]>([
    // Equal photo counts fall back to the name: "Anna 10" < "émile" = "Emile" (then the id).
    ['photos-desc', [3, 2, 1, 5, 4]],
    ['photos-asc', [4, 2, 1, 5, 3]],
    // Digits compare as numbers, case and accents are ignored.
    ['name-asc', [3, 2, 4, 1, 5]],
    ['name-desc', [1, 5, 4, 2, 3]],
    // More waiting first, then more photos.
    ['confirm-desc', [4, 3, 2, 1, 5]],
    ['recent', [5, 4, 3, 2, 1]],
  ])('%s', (sort, ids) => {
    expect(sortPeople(people, sort).map((p) => p.id)).toEqual(ids);
  });

  it('compares names the way people read them', () => {
    expect(compareNames('Zoë', 'zoe')).toBe(0);
    expect(compareNames('Ana 9', 'Ana 10')).toBeLessThan(0);
    expect(compareNames('Ólafur', 'Peter')).toBeLessThan(0);
  });

  it.each([
    ['name-desc', 'name-desc'],
    ['recent', 'recent'],
    [null, 'photos-desc'],
    ['bogus', 'photos-desc'],
  ])('a stored people sort %s reads as %s', (stored, want) => {
    expect(readPeopleSort(stored)).toBe(want);
  });
});

describe('search', () => {
  it.each([
    ['Émile Zola', 'emile', true],
    ['Émile Zola', 'ZOLA', true],
    ['Søren', 'sø', true],
    ['José', 'jose', true],
    ['Anna', 'bert', false],
    ['Anna', '  ', true],
  ])('%s against %j: %s', (name, text, want) => {
    expect(nameMatches(name, text)).toBe(want);
  });

  it('shows the search field and sort menu only with more than one visible person', () => {
    expect(showsSearchAndSort([])).toBe(false);
    expect(showsSearchAndSort([person(1, 'A', 1)])).toBe(false);
    expect(showsSearchAndSort([person(1, 'A', 1), person(2, 'B', 1, 0, true)])).toBe(false);
    expect(showsSearchAndSort([person(1, 'A', 1), person(2, 'B', 1)])).toBe(true);
  });
});

describe('face sorts', () => {
  it.each([
    ['taken-desc', 'taken-desc'],
    ['modified-asc', 'modified-asc'],
    ['recommended', 'recommended'],
    [null, 'recommended'],
    ['name-asc', 'recommended'],
  ])('a stored face sort %s reads as %s', (stored, want) => {
    expect(readFaceSort(stored)).toBe(want);
  });

  const now = 1_700_000_000;
  const faces = [face(1, 300, 50), face(2, 0, 10), face(3, now + 5 * 86_400, 20), face(4, 100, 40)];
  it.each([
    // Recommended keeps the back end's order.
    ['recommended', [1, 2, 3, 4]],
    // Undated and future dates go last in both directions, as in the library.
    ['taken-desc', [1, 4, 2, 3]],
    ['taken-asc', [4, 1, 2, 3]],
    ['modified-desc', [1, 4, 3, 2]],
    ['modified-asc', [2, 3, 4, 1]],
  ])('%s', (sort, ids) => {
    expect(sortFaces(faces, readFaceSort(sort), now).map((f) => f.id)).toEqual(ids);
  });
});
