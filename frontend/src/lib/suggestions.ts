// Suggestion lists of the name and tag fields.
import type { PersonName, TagCount } from './types';

export type NameRow = { kind: 'person'; id: number; name: string } | { kind: 'new'; name: string };

/**
 * With no text the first six names; with text the names containing it (case-insensitive), those
 * starting with it first, at most six, then a "New person" row unless a name equals the text.
 */
export function nameSuggestions(names: PersonName[], text: string, excluded = 0): NameRow[] {
  const list = names.filter((n) => n.id !== excluded && n.name);
  const query = text.trim().toLocaleLowerCase();
  if (!query) return list.slice(0, 6).map((n) => ({ kind: 'person', id: n.id, name: n.name }));
  const matching = list.filter((n) => n.name.toLocaleLowerCase().includes(query));
  const starts = matching.filter((n) => n.name.toLocaleLowerCase().startsWith(query));
  const inside = matching.filter((n) => !n.name.toLocaleLowerCase().startsWith(query));
  const rows: NameRow[] = [...starts, ...inside]
    .slice(0, 6)
    .map((n) => ({ kind: 'person', id: n.id, name: n.name }));
  if (!exactName(list, text)) rows.push({ kind: 'new', name: text.trim() });
  return rows;
}

/** The person whose name equals the text, ignoring case. */
export function exactName(names: PersonName[], text: string): PersonName | undefined {
  const query = text.trim().toLocaleLowerCase();
  if (!query) return undefined;
  return names.find((n) => n.name.toLocaleLowerCase() === query);
}

export type TagRow = { kind: 'tag'; id: number; name: string } | { kind: 'new'; name: string };

/** Tags containing the text (case-insensitive), at most seven, then "New tag" unless one has that name. */
export function tagSuggestions(tags: Pick<TagCount, 'id' | 'name'>[], text: string, excluded: number[] = []): TagRow[] {
  const list = tags.filter((t) => !excluded.includes(t.id));
  const query = text.trim().toLocaleLowerCase();
  const rows: TagRow[] = list
    .filter((t) => t.name.toLocaleLowerCase().includes(query))
    .slice(0, 7)
    .map((t) => ({ kind: 'tag', id: t.id, name: t.name }));
  // An excluded tag of that name is already on the photo: offering to create it would only fail.
  if (query && !tags.some((t) => t.name.toLocaleLowerCase() === query)) {
    rows.push({ kind: 'new', name: text.trim() });
  }
  return rows;
}

/** The next highlighted row for an arrow key, wrapping at both ends. */
export function moveHighlight(current: number, count: number, step: 1 | -1): number {
  if (count <= 0) return -1;
  if (current < 0) return step === 1 ? 0 : count - 1;
  return (current + step + count) % count;
}
