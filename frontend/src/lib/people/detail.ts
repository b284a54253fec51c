// Rules of the people list and of the detail of a person, a group or the faces in no group.
import type { FaceGroup, PeopleFace, PeopleOverview, Person } from '../types';
import { isWaiting, mostToConfirm, nameMatches, showsSearchAndSort, sortPeople, type PeopleSort } from './order';

export type Tab = 'faces' | 'review';

/** The tab of a detail: kept once chosen; on the first load the review when any match waits. */
export function chooseTab(current: Tab | null, faces: readonly PeopleFace[]): Tab {
  if (current) return current;
  return faces.some(isWaiting) ? 'review' : 'faces';
}

/** The selection after a load: only faces still present. */
export function keepPresent(selected: ReadonlySet<number>, faces: readonly PeopleFace[]): Set<number> {
  const present = new Set(faces.map((f) => f.id));
  return new Set([...selected].filter((id) => present.has(id)));
}

/** A person or group without faces, or a person no longer named, is left. */
export function shouldLeave(
  kind: 'person' | 'group' | 'ungrouped',
  id: number,
  faces: readonly PeopleFace[],
  names: readonly { id: number }[] | null,
): boolean {
  if (kind === 'ungrouped') return false;
  if (faces.length === 0) return true;
  return kind === 'person' && names !== null && !names.some((n) => n.id === id);
}

export const mergeHint = 'Pick someone already named, or use Rename for a new name.';

/** A pick in the merge field: an existing person is merged into; a new name (id 0) only earns the hint. */
export function mergeTarget(pickedId: number): { target: number } | { hint: string } {
  return pickedId > 0 ? { target: pickedId } : { hint: mergeHint };
}

/** Click selection of the faces grid: a click toggles, Shift adds the range from the last click. */
export function clickSelect(
  selected: ReadonlySet<number>,
  order: readonly number[],
  anchor: number | null,
  id: number,
  shift: boolean,
): { selected: Set<number>; anchor: number } {
  const next = new Set(selected);
  const from = shift && anchor !== null ? order.indexOf(anchor) : -1;
  const at = order.indexOf(id);
  if (from >= 0 && at >= 0) {
    for (let i = Math.min(from, at); i <= Math.max(from, at); i++) next.add(order[i]);
  } else if (next.has(id)) next.delete(id);
  else next.add(id);
  return { selected: next, anchor: id };
}

/** Dismissing a group from the list passes the faces the list shows of it. */
export function dismissArguments(group: FaceGroup): [number, number[]] {
  return [group.id, [...group.sample]];
}

/** What the people list shows of an overview. */
export interface PeopleList {
  /** Named people not hidden, matching the search, in the chosen order. */
  shown: Person[];
  /** Hidden people matching the search. */
  hidden: Person[];
  /** People not hidden. */
  visible: number;
  showSearch: boolean;
  /** Waiting matches over the visible people, and how many people have some. */
  toConfirm: number;
  toConfirmPeople: number;
  /** The person the review button opens. */
  reviewFirst: Person | null;
}

export function peopleList(overview: PeopleOverview, sort: PeopleSort, search: string): PeopleList {
  const visible = overview.people.filter((p) => !p.hidden);
  const withMatches = visible.filter((p) => p.auto > 0);
  return {
    shown: sortPeople(
      visible.filter((p) => nameMatches(p.name, search)),
      sort,
    ),
    hidden: sortPeople(
      overview.people.filter((p) => p.hidden && nameMatches(p.name, search)),
      'name-asc',
    ),
    visible: visible.length,
    showSearch: showsSearchAndSort(overview.people),
    toConfirm: withMatches.reduce((sum, p) => sum + p.auto, 0),
    toConfirmPeople: withMatches.length,
    reviewFirst: mostToConfirm(visible),
  };
}

/** The unnamed groups are open when stored so; with nothing stored, while nobody is named. */
export function groupsOpen(stored: string | null, overview: PeopleOverview): boolean {
  if (stored === 'true') return true;
  if (stored === 'false') return false;
  return overview.people.length === 0;
}

// The last overview, kept for the life of the page so the screen shows it at once when opened again.
let lastOverview: PeopleOverview | null = null;

export function rememberedOverview(): PeopleOverview | null {
  return lastOverview;
}

export function rememberOverview(o: PeopleOverview): void {
  lastOverview = o;
}

/** An overview with every list present, whatever the back end left out. */
export function normaliseOverview(o: Partial<PeopleOverview> | null): PeopleOverview {
  return {
    people: o?.people ?? [],
    groups: o?.groups ?? [],
    ungrouped: o?.ungrouped ?? 0,
    total: o?.total ?? 0,
  };
}
