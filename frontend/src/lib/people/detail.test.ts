import { describe, expect, it } from 'vitest';
import type { PeopleFace, PeopleOverview, Person } from '../types';
import {
  chooseTab,
  clickSelect,
  dismissArguments,
  groupsOpen,
  keepPresent,
  mergeHint,
  mergeTarget,
  normaliseOverview,
  peopleList,
  shouldLeave,
} from './detail';

const face = (id: number, assignedBy: PeopleFace['assignedBy'], accepted = false): PeopleFace => ({
  id,
  photo: id,
  takenAt: 0,
  modifiedAt: 0,
  quality: 0.9,
  assignedBy,
  accepted,
  person: 1,
  score: 0.5,
});

const person = (id: number, name: string, photos: number, auto = 0, hidden = false): Person => ({
  id,
  name,
  cover: id * 10,
  faces: photos,
  photos,
  auto,
  hidden,
});

const overview = (people: Person[]): PeopleOverview => ({ people, groups: [], ungrouped: 0, total: 10 });

describe('tabs', () => {
  it('opens on the review on the first load only when a match waits', () => {
    expect(chooseTab(null, [face(1, 'user'), face(2, 'auto')])).toBe('review');
    expect(chooseTab(null, [face(1, 'user'), face(2, 'auto', true)])).toBe('faces');
    // Once chosen, later loads keep the tab the user is on.
    expect(chooseTab('faces', [face(2, 'auto')])).toBe('faces');
    expect(chooseTab('review', [face(1, 'user')])).toBe('review');
  });
});

describe('selection', () => {
  it('keeps only faces still present after a load', () => {
    expect([...keepPresent(new Set([1, 2, 3]), [face(2, 'user'), face(4, 'user')])]).toEqual([2]);
  });

  it('toggles with a click and adds the range with Shift', () => {
    const order = [5, 6, 7, 8, 9];
    let r = clickSelect(new Set(), order, null, 6, false);
    expect([...r.selected]).toEqual([6]);
    r = clickSelect(r.selected, order, r.anchor, 9, true);
    expect([...r.selected].sort()).toEqual([6, 7, 8, 9]);
    r = clickSelect(r.selected, order, r.anchor, 7, false);
    expect([...r.selected].sort()).toEqual([6, 8, 9]);
  });
});

describe('leaving the detail', () => {
  it.each([
    ['person', [face(1, 'user')], [{ id: 1 }], false],
    ['person', [face(1, 'user')], [{ id: 2 }], true], // merged or unnamed elsewhere
    ['person', [], [{ id: 1 }], true],
    ['group', [], null, true],
    ['group', [face(1, '')], null, false],
    ['ungrouped', [], null, false],
  ] as const)('%s', (kind, faces, names, want) => {
    expect(shouldLeave(kind, 1, faces, names)).toBe(want);
  });
});

describe('merge field', () => {
  it('refuses a new name with the hint', () => {
    expect(mergeTarget(0)).toEqual({ hint: 'Pick someone already named, or use Rename for a new name.' });
    expect(mergeHint).toBe('Pick someone already named, or use Rename for a new name.');
    expect(mergeTarget(7)).toEqual({ target: 7 });
  });
});

describe('people list', () => {
  it('dismissing a group passes its sample', () => {
    expect(dismissArguments({ id: 12, faces: 40, sample: [3, 1, 4, 5, 9, 2] })).toEqual([12, [3, 1, 4, 5, 9, 2]]);
  });

  it('offers search and sort only with more than one visible person, and keeps them while a search narrows', () => {
    const one = peopleList(overview([person(1, 'Anna', 3), person(2, 'Bert', 2, 0, true)]), 'photos-desc', '');
    expect(one.showSearch).toBe(false);
    const two = peopleList(overview([person(1, 'Anna', 3), person(2, 'Bert', 2)]), 'photos-desc', 'zz');
    expect(two.showSearch).toBe(true);
    expect(two.shown).toEqual([]);
    expect(two.visible).toBe(2);
  });

  it('lists hidden people apart, searched too, and counts matches of visible people only', () => {
    const l = peopleList(
      overview([person(1, 'Anna', 3, 2), person(2, 'Ánnika', 2, 4, true), person(3, 'Bert', 9, 5), person(4, 'Cleo', 1)]),
      'name-asc',
      'ann',
    );
    expect(l.shown.map((p) => p.id)).toEqual([1]);
    expect(l.hidden.map((p) => p.id)).toEqual([2]);
    expect([l.toConfirm, l.toConfirmPeople, l.reviewFirst?.id]).toEqual([7, 2, 3]);
  });

  it('opens the unnamed groups as stored, else while nobody is named', () => {
    expect(groupsOpen(null, overview([]))).toBe(true);
    expect(groupsOpen(null, overview([person(1, 'Anna', 1)]))).toBe(false);
    expect(groupsOpen('true', overview([person(1, 'Anna', 1)]))).toBe(true);
    expect(groupsOpen('false', overview([]))).toBe(false);
  });

  it('fills in lists the back end left out', () => {
    expect(normaliseOverview(null)).toEqual({ people: [], groups: [], ungrouped: 0, total: 0 });
  });
});
