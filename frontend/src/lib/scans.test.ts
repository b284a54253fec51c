import './testing/zone';
import { describe, expect, test } from 'vitest';
import {
  currentJobLine,
  folderStatus,
  jobCounters,
  jobStateLabel,
  jobSummary,
  latestJobState,
  partOfNote,
  photoTypes,
  problemCounts,
  problemMessage,
  showsNothingFoundHint,
  skipSwitchesFor,
  toggleGroup,
  toggleType,
  videoTypes,
} from './scans';
import type { JobInfo, RootInfo, ScanProgress } from './types';

const root = (counts: Partial<RootInfo> = {}): RootInfo => ({
  id: 1, path: '/home/anna/Pictures', lastScanAt: 0,
  options: { scope: 'folder', skipHidden: true, skipPhotosLibrary: true, skipDev: true, skipCloudOnly: true, types: null, typesVersion: 2 },
  reachable: true, done: 0, pending: 0, failed: 0, skipped: 0, missing: 0, faces: 0, inCloud: 0, needFaces: 0,
  ...counts,
});

const job = (state: string, counts: Partial<JobInfo> = {}): JobInfo => ({
  id: 1, rootId: 1, root: '/home/anna/Pictures', state, progress: 0, total: 0, found: 0, inCloud: 0,
  createdAt: 0, finishedAt: 0, error: '', partOf: '', ...counts,
});

const progress = (state: string, counts: Partial<ScanProgress> = {}): ScanProgress => ({
  jobId: 9, rootId: 1, root: '/p', state, found: 0, total: 0, done: 0, failed: 0, skipped: 0, new: 0,
  changed: 0, moved: 0, missing: 0, faces: 0, inCloud: 0, ...counts,
});

describe('folder status, first match wins', () => {
  test.each([
    ['queued job', 'queued', { pending: 4 }, 'Waiting to scan this folder'],
    ['walking job', 'walking', { inCloud: 2 }, 'Looking for photos…'],
    ['paused job', 'paused', {}, 'Scan paused'],
    ['failed job', 'failed', { pending: 3 }, 'Scan couldn’t finish'],
    ['cancelled job', 'cancelled', {}, 'Scan stopped before photos were added'],
    ['running job', 'running', {}, 'Getting your photos ready…'],
    ['pending photos after a done job', 'done', { pending: 2, inCloud: 5 }, 'Getting your photos ready…'],
    ['only in iCloud', 'done', { inCloud: 3, failed: 1 }, 'Photos are waiting in iCloud'],
    ['failed photos', 'done', { failed: 1, missing: 2 }, 'No photos added'],
    ['skipped photos', null, { skipped: 1 }, 'No photos added'],
    ['missing photos', 'done', { missing: 2, lastScanAt: 5 }, 'Photos are no longer available in this folder'],
    ['scanned, nothing', 'done', { lastScanAt: 5 }, 'No photos found in this folder'],
    ['never scanned', null, {}, 'Ready to scan'],
  ])('%s', (_name, state, counts, text) => {
    expect(folderStatus(root(counts), state)).toBe(text);
  });

  test('the current job of this root wins over its history, another root’s does not', () => {
    const history = [job('done', { id: 3 }), job('failed', { id: 2 })];
    expect(latestJobState(root(), progress('walking'), history)).toBe('walking');
    expect(latestJobState(root(), { ...progress('walking'), rootId: 2 }, history)).toBe('done');
    expect(latestJobState(root({ id: 7 }), null, history)).toBeNull();
  });

  test('the hint for a folder where nothing was found', () => {
    const scanned = root({ lastScanAt: 5 });
    expect(showsNothingFoundHint(scanned, job('done'), false)).toBe(true);
    expect(showsNothingFoundHint(scanned, job('done'), true)).toBe(false);
    expect(showsNothingFoundHint(scanned, job('failed'), false)).toBe(false);
    expect(showsNothingFoundHint(root({ lastScanAt: 5, missing: 1 }), job('done'), false)).toBe(false);
    expect(showsNothingFoundHint(root(), job('done'), false)).toBe(false);
  });
});

describe('job summaries', () => {
  test.each([
    ['all in iCloud', 'done', { found: 3, inCloud: 3 }, '3 photos waiting in iCloud'],
    ['one in iCloud', 'done', { found: 1, inCloud: 1 }, '1 photo waiting in iCloud'],
    ['read with some in iCloud', 'done', { progress: 5, found: 8, total: 5, inCloud: 3 }, '5 photos read · 3 photos in iCloud'],
    ['counted, none read', 'done', { total: 2, found: 2 }, 'No photos added'],
    ['found, none counted', 'done', { found: 4 }, 'Already up to date'],
    ['nothing found', 'done', {}, 'No photos found'],
    ['one read', 'done', { progress: 1, total: 1, found: 1 }, '1 photo read'],
    ['a cancelled job with photos read', 'cancelled', { progress: 1200, total: 3000 }, '1,200 of 3,000 photos read'],
    ['a failed job with none read', 'failed', { total: 3 }, ''],
  ])('%s', (_name, state, counts, text) => {
    expect(jobSummary(job(state, counts))).toBe(text);
  });

  test.each([
    ['a folder now part of another root', '/home/ana/Pictures', ' · scanned separately, now in ~/Pictures'],
    ['a folder still on its own', '', ''],
  ])('history note: %s', (_name, partOf, note) => {
    expect(partOfNote({ partOf })).toBe(note);
  });

  test('unknown states read as stopped', () => {
    expect(jobStateLabel('running')).toBe('Reading photos');
    expect(jobStateLabel('paused')).toBe('Stopped');
  });
});

describe('current job', () => {
  test.each([
    [progress('running', { done: 3, total: 10, found: 10 }), '3 of 10 photos read'],
    [progress('running', { done: 0, total: 10, found: 1 }), '1 photo found'],
    [progress('walking', { found: 2500 }), '2,500 photos found'],
    [progress('queued'), 'Your scan will start shortly.'],
    [progress('walking'), 'Looking for photos in this folder…'],
  ])('%j', (p, line) => {
    expect(currentJobLine(p)).toBe(line);
  });

  test('counters only when not zero', () => {
    expect(jobCounters(progress('running', { new: 3, moved: 1, inCloud: 2, faces: 1200 }))).toEqual([
      '3 new',
      '1 moved',
      '2 only in iCloud, skipped',
      '1,200 faces',
    ]);
  });
});

describe('problems', () => {
  const now = 1_700_000_000;
  test('a retry time in the past means the next scan', () => {
    const p = { id: 1, path: '/a.jpg', status: 'failed' as const, error: 'bad', retryAfter: now - 10 };
    expect(problemMessage(p, now)).toBe('Couldn’t read this photo. Quelma tries it again in the next scan.');
    expect(problemMessage({ ...p, retryAfter: 0 }, now)).toBe('Couldn’t read this photo. Quelma tries it again in the next scan.');
    expect(problemMessage({ ...p, retryAfter: now + 3600 }, now)).toMatch(
      /^Couldn’t read this photo\. Quelma tries it again in a scan after .+, or now with Try again\.$/,
    );
    expect(problemMessage({ ...p, status: 'skipped' }, now)).toBe('This photo was skipped.');
    // Set aside after the program ended in it: the retry time is the largest 64-bit number.
    expect(problemMessage({ ...p, retryAfter: 9223372036854775807 }, now)).toBe(
      'Quelma stopped while reading this photo, so it isn’t read again until you choose Try again.',
    );
  });
  test('a folder the scan could not read is named a folder', () => {
    const folder = { id: -3, path: '/photos/locked', status: 'failed' as const, error: 'permission denied', retryAfter: 0 };
    expect(problemMessage(folder, now)).toBe('Couldn’t read this folder. Quelma tries it again in the next scan.');
  });

  test('counts joined', () => {
    expect(problemCounts(root({ failed: 2, skipped: 1 }))).toBe('2 failed · 1 skipped');
    expect(problemCounts(root({ skipped: 1 }))).toBe('1 skipped');
  });
});

describe('file types and switches of the new-scan dialog', () => {
  test('a group toggles between all and none', () => {
    expect(toggleGroup([...photoTypes], photoTypes)).toEqual([]);
    expect(toggleGroup(['png', 'mp4'], photoTypes).sort()).toEqual([...photoTypes, 'mp4'].sort());
    expect(toggleGroup([...photoTypes, ...videoTypes], videoTypes)).toEqual(photoTypes);
    expect(toggleType(['png'], 'png')).toEqual([]);
    expect(toggleType([], 'webm')).toEqual(['webm']);
  });

  test('off the Mac only the hidden and developer folder switches', () => {
    expect(skipSwitchesFor(false).map((s) => s.key)).toEqual(['skipHidden', 'skipDev']);
    expect(skipSwitchesFor(true)).toHaveLength(4);
  });
});
