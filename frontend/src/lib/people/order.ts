// Orders of the people screens: the sorts of the people list, the search over names, and the
// sorts of a person's faces (the library's date sorts applied to the faces' photos).
import { Columns, readSort, sortOrder, sorts, type SortId } from '../library/order';
import type { PeopleFace, Person } from '../types';

export type PeopleSort = 'photos-desc' | 'photos-asc' | 'name-asc' | 'name-desc' | 'confirm-desc' | 'recent';

export const peopleSorts: { value: PeopleSort; label: string }[] = [
  { value: 'photos-desc', label: 'Most photos' },
  { value: 'photos-asc', label: 'Fewest photos' },
  { value: 'name-asc', label: 'Name · A to Z' },
  { value: 'name-desc', label: 'Name · Z to A' },
  { value: 'confirm-desc', label: 'Most to confirm' },
  { value: 'recent', label: 'Recently named' },
];

/** A stored people sort, or `photos-desc` when absent or unknown. */
export function readPeopleSort(text: string | null): PeopleSort {
  return peopleSorts.some((s) => s.value === text) ? (text as PeopleSort) : 'photos-desc';
}

// Names as people read them: "émile" next to "Emile", "Anna 2" before "Anna 10".
const collator = new Intl.Collator(undefined, { sensitivity: 'base', numeric: true });

export function compareNames(a: string, b: string): number {
  return collator.compare(a, b);
}

/** The people in the chosen order; ties end on the id so the order never flickers. */
export function sortPeople(people: readonly Person[], sort: PeopleSort): Person[] {
  const byName = (a: Person, b: Person) => compareNames(a.name, b.name);
  const compare: (a: Person, b: Person) => number = {
    'photos-desc': (a: Person, b: Person) => b.photos - a.photos || byName(a, b),
    'photos-asc': (a: Person, b: Person) => a.photos - b.photos || byName(a, b),
    'name-asc': byName,
    'name-desc': (a: Person, b: Person) => byName(b, a),
    'confirm-desc': (a: Person, b: Person) => b.auto - a.auto || b.photos - a.photos,
    recent: (a: Person, b: Person) => b.id - a.id,
  }[sort];
  return [...people].sort((a, b) => compare(a, b) || a.id - b.id);
}

/** A name folded for searching: without accents and letter case. */
export function searchKey(text: string): string {
  return text.normalize('NFD').replace(/\p{M}/gu, '').toLocaleLowerCase();
}

/** Whether a name contains the search text, ignoring accents and case; no text matches all. */
export function nameMatches(name: string, search: string): boolean {
  const query = searchKey(search.trim());
  return !query || searchKey(name).includes(query);
}

/** The search field and the sort menu are worth showing only with more than one visible person. */
export function showsSearchAndSort(people: readonly Person[]): boolean {
  return people.filter((p) => !p.hidden).length > 1;
}

/** The person whose waiting matches are most numerous (ties: earlier name), or null. */
export function mostToConfirm(people: readonly Person[]): Person | null {
  let best: Person | null = null;
  for (const p of people) {
    if (p.hidden || p.auto <= 0) continue;
    if (!best || p.auto > best.auto || (p.auto === best.auto && compareNames(p.name, best.name) < 0)) best = p;
  }
  return best;
}

export type FaceSort = 'recommended' | SortId;

export const faceSorts: { value: FaceSort; label: string }[] = [
  { value: 'recommended', label: 'Recommended order' },
  ...sorts,
];

/** A stored face sort: one of the four date sorts, anything else the recommended order. */
export function readFaceSort(text: string | null): FaceSort {
  return text !== null && readSort(text) === text ? (text as SortId) : 'recommended';
}

/** Faces in the chosen order: the back end's order, or the library's date sort of their photos. */
export function sortFaces(faces: readonly PeopleFace[], sort: FaceSort, now = Date.now() / 1000): PeopleFace[] {
  if (sort === 'recommended') return [...faces];
  const cols = new Columns(faces.map((f) => [f.id, 0, f.takenAt, f.modifiedAt, 0, 0]));
  return Array.from(sortOrder(cols, [], sort, 'month', now), (i) => faces[i]);
}

/** A face waits for the user when it was matched automatically and not yet accepted. */
export function isWaiting(f: PeopleFace): boolean {
  return f.assignedBy === 'auto' && !f.accepted;
}

/** The distinct photos of the faces, in the faces' order. */
export function photosOf(faces: readonly PeopleFace[]): number[] {
  return [...new Set(faces.map((f) => f.photo))];
}
