// Texts of the people screens that depend on counts and names.
import { formatNumber } from '../format';
import type { Split } from '../types';

/** "1 face", "3 faces" (and likewise for any noun with a plain plural). */
export function plural(n: number, noun: string): string {
  return n === 1 ? `1 ${noun}` : `${formatNumber(n)} ${noun}s`;
}

export const faceCount = (n: number) => plural(n, 'face');

/** What one review step did, as its message and its undo need it. */
export interface ReviewStep {
  kind: 'removed' | 'confirmed' | 'moved' | 'not-a-face';
  /** The faces the user acted on. */
  faces: number[];
  /** Faces that moved along with them, from the back end. */
  split: Split | null;
  /** The person the faces were moved to. */
  to?: string;
}

/** ", and 3 that look like them (1 confirmed earlier)", or nothing when nothing moved along. */
export function splitSuffix(split: Split | null): string {
  const waiting = split?.waiting?.length ?? 0;
  const confirmed = split?.confirmed?.length ?? 0;
  if (waiting + confirmed === 0) return '';
  const earlier = confirmed > 0 ? ` (${formatNumber(confirmed)} confirmed earlier)` : '';
  return `, and ${formatNumber(waiting + confirmed)} that look like them${earlier}`;
}

/** The message after a review step, e.g. "Removed 2 faces from Anna, and 1 that look like them". */
export function stepMessage(step: ReviewStep, name: string): string {
  const faces = faceCount(step.faces.length);
  const head = {
    removed: `Removed ${faces} from ${name}`,
    confirmed: `Confirmed ${faces} as ${name}`,
    moved: `Moved ${faces} to ${step.to ?? ''}`,
    'not-a-face': `Marked ${faces} as not a face`,
  }[step.kind];
  return head + splitSuffix(step.split);
}

/**
 * What undoing a step passes to App.UnreviewFaces: the faces acted on and the waiting matches
 * that left with them become waiting matches again; the faces confirmed earlier, confirmed again.
 */
export function undoArguments(step: ReviewStep): { faceIds: number[]; confirmedEarlier: number[] } {
  const confirmedEarlier = [...new Set(step.split?.confirmed ?? [])];
  const earlier = new Set(confirmedEarlier);
  const faceIds = [...new Set([...step.faces, ...(step.split?.waiting ?? [])])].filter((id) => !earlier.has(id));
  return { faceIds, confirmedEarlier };
}

/** The note on faces recognition took off the person while the page was shown. */
export function takenMessage(n: number, name: string): string {
  const stay = n === 1 ? 'It stays' : 'They stay';
  return `Recognition took ${faceCount(n)} off ${name} while you were on this page. ${stay} here, marked, until you confirm or turn the page.`;
}

export function takenTitle(name: string): string {
  return `Recognition took this face off ${name} while you were on this page. Confirm the page to keep it, or click if it isn’t ${name}.`;
}

export function reviewTileTitle(name: string, marked: boolean): string {
  return marked
    ? `Marked as not ${name}. Click to undo.`
    : `Click if this isn’t ${name}. Double-click to see the photo.`;
}

/** "1 photo", "12 photos", then " · 3 to confirm" when matches wait. */
export function personCardLine(photos: number, waiting: number): string {
  const line = plural(photos, 'photo');
  return waiting > 0 ? `${line} · ${formatNumber(waiting)} to confirm` : line;
}

/** The review button's title: "12 automatic matches across 2 people". */
export function reviewAllTitle(total: number, people: number): string {
  return `${formatNumber(total)} automatic matches across ${formatNumber(people)} ${people === 1 ? 'person' : 'people'}`;
}

/** "12 selected", or "All 12 selected" once every one of more than one face is. */
export function selectedText(selected: number, all: number): string {
  return selected === all && all > 1 ? `All ${formatNumber(selected)} selected` : `${formatNumber(selected)} selected`;
}

/** The range of a review page: "1–21 of 120". */
export function rangeText(first: number, last: number, count: number): string {
  return `${formatNumber(first)}–${formatNumber(last)} of ${formatNumber(count)}`;
}
