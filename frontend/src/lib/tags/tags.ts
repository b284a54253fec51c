// The tags screen's rules: which tags it lists, when its forms may be sent, and the texts that
// depend on a tag's name and photo count.
import { counted } from '../format';
import type { FacetOption } from '../types';

/** A tag as the screen lists it. */
export interface TagRow {
  id: number;
  name: string;
  photos: number;
}

/**
 * The rows from the tags of App.FilterOptions: every tag, photos counted over the whole visible
 * library. The facet counts each tag's photos under `photos`; an answer without a list (or one
 * from an older program) leaves the screen empty rather than broken.
 */
export function tagRows(tags: readonly Partial<FacetOption>[] | null | undefined): TagRow[] {
  return (tags ?? []).map((t) => ({ id: t.id ?? 0, name: t.name ?? '', photos: t.photos ?? 0 }));
}

/** The "Add" button works once the field holds more than white space. */
export function canAdd(text: string): boolean {
  return text.trim() !== '';
}

/** "1 photo", "12 photos": the count on a tag's button. */
export const photoCount = (n: number) => counted(n, 'photo');

/** The tag's button shows its photos in the library; a tag on no photo has nothing to show. */
export function canShow(tag: TagRow): boolean {
  return tag.photos > 0;
}

/**
 * The question before deleting, in three pieces so the name can stand out: "Delete", the name,
 * then " and take it off 3 photos? The photos stay." (the count only when the tag is on photos).
 */
export function deleteQuestion(tag: TagRow): [string, string, string] {
  const off = tag.photos > 0 ? ` and take it off ${counted(tag.photos, 'photo')}` : '';
  return ['Delete ', tag.name, `${off}? The photos stay.`];
}

/** The screen's text while there are no tags; `multiClick` is the platform's "Ctrl-click". */
export function emptyText(multiClick: string): string {
  return `No tags yet. Add one here, or select photos in the Library (${multiClick}, or the Select button) and type a tag; it is created as you use it.`;
}

export const updateError = 'Couldn’t update your tags. Please try again.';
