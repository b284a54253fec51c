import './testing/zone';
import { describe, expect, test } from 'vitest';
import {
  counted,
  dateTime,
  dayKey,
  dayLabel,
  formatBytes,
  formatDuration,
  folderLabel,
  inFuture,
  locale,
  mediumDate,
  monthKey,
  monthYear,
  nextMidnight,
  pageLocale,
  relativeTime,
  shortMonth,
  shortenHome,
  startOfDay,
} from './format';

// Local midnight in Berlin, as Unix seconds.
const berlin = (y: number, m: number, d: number, h = 0) => new Date(y, m - 1, d, h).getTime() / 1000;

describe('time zone of the tests', () => {
  test('is Berlin with daylight saving time', () => {
    expect(new Date(2024, 0, 1).getTimezoneOffset()).toBe(-60);
    expect(new Date(2024, 6, 1).getTimezoneOffset()).toBe(-120);
  });
});

describe('nextMidnight ends a day at the next local midnight', () => {
  test.each([
    ['ordinary day', berlin(2024, 5, 10, 13), berlin(2024, 5, 11), 86_400],
    ['spring forward: 23 hours', berlin(2024, 3, 31, 1), berlin(2024, 4, 1), 23 * 3600],
    ['fall back: 25 hours', berlin(2024, 10, 27, 12), berlin(2024, 10, 28), 25 * 3600],
    ['exactly midnight starts that day', berlin(2024, 3, 31), berlin(2024, 4, 1), 23 * 3600],
    ['last second of the year', berlin(2024, 12, 31) + 86_399, berlin(2025, 1, 1), 86_400],
  ])('%s', (_name, t, end, length) => {
    expect(nextMidnight(t)).toBe(end);
    expect(nextMidnight(t) - startOfDay(t)).toBe(length);
  });
});

describe('grouping keys use local time', () => {
  test.each([
    // 23:30 UTC on 31 March is already 1 April in Berlin.
    [Date.UTC(2024, 2, 31, 23, 30) / 1000, '2024-3', '2024-3-1'],
    [berlin(2024, 1, 1), '2024-0', '2024-0-1'],
    [0, 'undated', 'undated'],
    [-5, 'undated', 'undated'],
  ])('%d', (t, month, day) => {
    expect(monthKey(t)).toBe(month);
    expect(dayKey(t)).toBe(day);
  });

  test('undated labels', () => {
    expect(monthYear(0)).toBe('Undated');
    expect(monthYear(berlin(2024, 3, 5))).toMatch(/March 2024/);
  });
});

describe('dates in one locale', () => {
  test.each([
    ['the web view’s language', 'de-DE', 'de-DE'],
    ['a bare language', 'fr', 'fr'],
    ['a POSIX-style name', 'en_US.UTF-8', 'en-US'],
    ['the C locale of a desktop without a language', 'C', 'en-GB'],
    ['C with an encoding', 'C.UTF-8', 'en-GB'],
    ['POSIX', 'POSIX', 'en-GB'],
    ['nothing', undefined, 'en-GB'],
    ['nonsense', '!!', 'en-GB'],
  ])('%s', (_, language, want) => {
    expect(pageLocale(language)).toBe(want);
  });

  test('the formats of each date text, in one order of day, month and year', () => {
    // Under Node there is no navigator: the page's fallback locale, as under a C locale.
    expect(locale).toBe('en-GB');
    const t = berlin(2026, 12, 17, 15) + 4 * 60;
    expect(monthYear(t)).toBe('December 2026');
    expect(shortMonth(t)).toBe('Dec');
    expect(dayLabel(t)).toBe('Thu, 17 December 2026');
    expect(mediumDate(t)).toBe('17 Dec 2026');
    expect(dateTime(t)).toBe('17 Dec 2026, 15:04');
  });

  // Every date the page writes goes through this module: another module calling the browser's
  // own date formatting would write dates in a second way.
  const sources = import.meta.glob(['./**/*.ts', './**/*.svelte', '!./**/*.test.ts', '!./format.ts'], {
    query: '?raw',
    import: 'default',
    eager: true,
  }) as Record<string, string>;
  test.each(Object.entries(sources))('%s formats no date itself', (_, source) => {
    expect(source).not.toMatch(/toLocale(Date|Time)?String\(|Intl\.DateTimeFormat|toDateString\(|toUTCString\(/);
  });
});

describe('relativeTime', () => {
  const now = 1_700_000_000;
  test.each([
    [0, 'never'],
    [now, 'just now'],
    [now - 59, 'just now'],
    [now - 60, '1 min ago'],
    [now - 3599, '59 min ago'],
    [now - 3600, '1 h ago'],
    [now - 86_399, '23 h ago'],
    [now - 86_400, '1 d ago'],
    [now - 2_591_999, '29 d ago'],
  ])('%d', (t, text) => {
    expect(relativeTime(t, now)).toBe(text);
  });

  test('older than 30 days shows the date', () => {
    expect(relativeTime(now - 2_592_000, now)).not.toMatch(/ago/);
  });
});

describe('shortenHome', () => {
  test.each([
    ['/Users/anna/Pictures', '~/Pictures'],
    ['/Users/anna', '~'],
    ['/Users/anna/', '~'],
    ['/home/anna/Pictures/2024', '~/Pictures/2024'],
    ['/home/anna', '~'],
    ['/root/photos', '~/photos'],
    ['/root', '~'],
    ['/rooted/photos', '/rooted/photos'],
    ['/home', '/home'],
    ['/homework/a', '/homework/a'],
    ['/media/usb/home/anna', '/media/usb/home/anna'],
    ['relative/home/anna', 'relative/home/anna'],
    ['/home/anna/caf\uDCE9', '~/caf\\xE9'],
    ['/media/\uDCC5lborg', '/media/\\xC5lborg'],
  ])('%s', (path, short) => {
    expect(shortenHome(path)).toBe(short);
  });

  test('a home folder itself is named', () => {
    expect(folderLabel('/home/anna')).toBe('Home folder');
    expect(folderLabel('/home/anna/Pictures')).toBe('~/Pictures');
  });
});

describe('formatBytes', () => {
  test.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [10 * 1024 - 1, '10 KB'],
    [10 * 1024, '10 KB'],
    [1024 * 1024, '1.0 MB'],
    [5.25 * 1024 ** 3, '5.3 GB'],
    [2048 * 1024 ** 3, '2048 GB'],
  ])('%d', (n, text) => {
    expect(formatBytes(n)).toBe(text);
  });
});

describe('formatDuration', () => {
  test.each([
    [0, '0:00'],
    [-3, '0:00'],
    [59.6, '1:00'],
    [61, '1:01'],
    [3599, '59:59'],
    [3600, '1:00:00'],
    [3723, '1:02:03'],
  ])('%d', (s, text) => {
    expect(formatDuration(s)).toBe(text);
  });
});

test('counting words and future dates', () => {
  expect(counted(1, 'photo')).toBe('1 photo');
  expect(counted(0, 'photo')).toBe('0 photos');
  expect(counted(3, 'face')).toBe('3 faces');
  expect(inFuture(1000 + 86_400, 1000)).toBe(false);
  expect(inFuture(1001 + 86_400, 1000)).toBe(true);
});
