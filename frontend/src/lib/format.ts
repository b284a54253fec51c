// Texts the page shows for times, sizes, counts and paths. Times are Unix seconds; months, days
// and their grouping keys use local time. Every date and number the page writes is formatted
// here, in one locale, so that one screen never mixes two ways of writing a date.

import { displayPath } from './paths';

const day = 86_400;

function local(seconds: number): Date {
  return new Date(seconds * 1000);
}

/**
 * The locale of the page's dates and numbers: the web view's language. A C or POSIX locale names
 * no language (a desktop without one set); it gets English written day, month, year, the order
 * of the back end's own date labels (event names such as "7 March 2024").
 */
export function pageLocale(language: string | undefined = typeof navigator === 'undefined' ? undefined : navigator.language): string {
  const fallback = 'en-GB';
  const tag = (language ?? '').trim().split(/[.@]/)[0].replace(/_/g, '-');
  if (!tag || /^(c|posix)$/i.test(tag)) return fallback;
  try {
    return Intl.getCanonicalLocales(tag)[0] ?? fallback;
  } catch {
    return fallback;
  }
}

/** The page's locale, settled once. */
export const locale = pageLocale();

const formats = {
  monthYear: new Intl.DateTimeFormat(locale, { month: 'long', year: 'numeric' }),
  shortMonth: new Intl.DateTimeFormat(locale, { month: 'short' }),
  day: new Intl.DateTimeFormat(locale, { weekday: 'short', day: 'numeric', month: 'long', year: 'numeric' }),
  medium: new Intl.DateTimeFormat(locale, { dateStyle: 'medium' }),
  dateTime: new Intl.DateTimeFormat(locale, { dateStyle: 'medium', timeStyle: 'short' }),
  number: new Intl.NumberFormat(locale),
};

/** "March 2024", or "Undated" for no date. */
export function monthYear(seconds: number): string {
  if (!(seconds > 0)) return 'Undated';
  return formats.monthYear.format(local(seconds));
}

/** The month's short name alone ("Mar"), for the labels of a time axis. */
export function shortMonth(seconds: number): string {
  return formats.shortMonth.format(local(seconds));
}

/** "Sun, 3 March 2024" in the locale's order, or "Undated". */
export function dayLabel(seconds: number): string {
  if (!(seconds > 0)) return 'Undated';
  return formats.day.format(local(seconds));
}

/** A date in the locale's medium style ("3 Mar 2024"), for the filter's date chip. */
export function mediumDate(seconds: number): string {
  return formats.medium.format(local(seconds));
}

/** Date and time in the locale's medium date and short time, or "Unknown date". */
export function dateTime(seconds: number): string {
  if (!(seconds > 0)) return 'Unknown date';
  return formats.dateTime.format(local(seconds));
}

/** Grouping key of the local month ("2024-2" for March 2024: months count from 0), or "undated". */
export function monthKey(seconds: number): string {
  if (!(seconds > 0)) return 'undated';
  const d = local(seconds);
  return `${d.getFullYear()}-${d.getMonth()}`;
}

/** Grouping key of the local day ("2024-2-3"), or "undated". */
export function dayKey(seconds: number): string {
  if (!(seconds > 0)) return 'undated';
  const d = local(seconds);
  return `${d.getFullYear()}-${d.getMonth()}-${d.getDate()}`;
}

/** A number with the locale's grouping. */
export function formatNumber(n: number): string {
  return formats.number.format(n);
}

/** True when a capture time lies more than a day after `now` (clocks of cameras drift a little). */
export function inFuture(seconds: number, now = Date.now() / 1000): boolean {
  return seconds > now + day;
}

/**
 * The first moment of the local day after the one holding `seconds`. Date ranges end there: a
 * day is not always 86,400 seconds long (23 or 25 hours when the clocks change).
 */
export function nextMidnight(seconds: number): number {
  const d = local(seconds);
  const next = new Date(d.getFullYear(), d.getMonth(), d.getDate() + 1, 0, 0, 0, 0);
  return Math.floor(next.getTime() / 1000);
}

/** The first moment of the local day holding `seconds`. */
export function startOfDay(seconds: number): number {
  const d = local(seconds);
  return Math.floor(new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime() / 1000);
}

/** "never", "just now", "5 min ago", "3 h ago", "12 d ago", else the date and time. */
export function relativeTime(seconds: number, now = Date.now() / 1000): string {
  if (!(seconds > 0)) return 'never';
  const ago = Math.floor(now - seconds);
  if (ago < 60) return 'just now';
  if (ago < 3600) return `${Math.floor(ago / 60)} min ago`;
  if (ago < day) return `${Math.floor(ago / 3600)} h ago`;
  if (ago < 2_592_000) return `${Math.floor(ago / day)} d ago`;
  return dateTime(seconds);
}

// A user's home folder: /Users/<name> and /home/<name>, and root's /root.
const homePattern = /^(?:\/(?:Users|home)\/[^/]+|\/root)(?=\/|$)/;

/** A path as shown, inside a home folder as "~" and the rest ("~/Pictures"). */
export function shortenHome(path: string): string {
  const m = homePattern.exec(path);
  if (!m) return displayPath(path);
  const rest = path.slice(m[0].length);
  return rest === '/' ? '~' : `~${displayPath(rest)}`;
}

/** How a scanned folder is named: "Home folder" for a home folder itself, else the short path. */
export function folderLabel(path: string): string {
  const short = shortenHome(path);
  return short === '~' ? 'Home folder' : short;
}

/** "512 B", "1.5 KB", "12 MB", "3.2 GB". */
export function formatBytes(bytes: number): string {
  if (!(bytes >= 1024)) return `${Math.max(0, Math.round(bytes || 0))} B`;
  const units = ['KB', 'MB', 'GB'];
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit++;
  }
  // 9.96 would show as "10.0" with one decimal: decide on the rounded value.
  const oneDecimal = value.toFixed(1);
  const text = Number(oneDecimal) < 10 ? oneDecimal : Math.round(value).toString();
  return `${text} ${units[unit]}`;
}

/** "1:02:03" with hours, else "2:03"; seconds rounded and never negative. */
export function formatDuration(seconds: number): string {
  const total = Math.max(0, Math.round(seconds || 0));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  const two = (n: number) => n.toString().padStart(2, '0');
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${m}:${two(s)}`;
}

/** "1 photo", "3 photos". */
export function counted(n: number, noun: string): string {
  return `${formatNumber(n)} ${noun}${n === 1 ? '' : 's'}`;
}
