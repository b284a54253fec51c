import '../testing/zone';
import { describe, expect, test } from 'vitest';
import type { ScanProgress } from '../types';
import {
  activityPercent,
  edgeLabel,
  otherQueued,
  peoplePercent,
  primaryActivity,
  progressText,
  runningActivities,
  stageText,
  timeLeft,
  type ActivityInput,
} from './activity';
import { idlePeopleIndex } from './app.svelte';

const job = (jobId: number, state: string, done = 0, total = 0, found = 0): ScanProgress => ({
  jobId, rootId: 1, root: '/home/anna/Pictures', state, found, total, done,
  failed: 0, skipped: 0, new: 0, changed: 0, moved: 0, missing: 0, faces: 0, inCloud: 0,
});

function input(parts: {
  jobs?: ScanProgress[];
  people?: 'idle' | 'queued' | 'running';
  percent?: number;
  backup?: [number, number];
  describe?: [number, number];
}): ActivityInput {
  const jobs = parts.jobs ?? [];
  const current =
    jobs.find((j) => j.state === 'walking' || j.state === 'running') ?? jobs.find((j) => j.state === 'queued') ?? null;
  return {
    currentJob: current,
    jobs,
    peopleIndex: { ...idlePeopleIndex, state: parts.people ?? 'idle', percent: parts.percent ?? 0 },
    backup: parts.backup ? { state: 'running', done: parts.backup[0], total: parts.backup[1] } : { state: 'done', done: 0, total: 0 },
    describing: parts.describe ? { state: 'running', done: parts.describe[0], total: parts.describe[1] } : { state: 'idle', done: 0, total: 0 },
  };
}

describe('which activity the edge shows', () => {
  test.each([
    ['nothing runs', {}, null, []],
    ['backup beats a running scan', { backup: [1, 10], jobs: [job(1, 'running', 1, 5)] }, 'backup', ['backup', 'scan']],
    ['a queued scan gives way to the people index', { jobs: [job(1, 'queued')], people: 'running' }, 'people', ['scan', 'people']],
    ['a queued scan alone shows', { jobs: [job(1, 'queued')] }, 'scan', ['scan']],
    ['a running scan beats the people index', { jobs: [job(1, 'walking')], people: 'queued' }, 'scan', ['scan', 'people']],
    ['describe alone', { describe: [2, 9] }, 'describe', ['describe']],
    ['describe with no total does not count', { describe: [0, 0] }, null, []],
    ['people beat describe', { describe: [2, 9], people: 'running' }, 'people', ['describe', 'people']],
  ] as const)('%s', (_name, parts, primary, rows) => {
    const a = input(parts as Parameters<typeof input>[0]);
    expect(primaryActivity(a)).toBe(primary);
    expect(runningActivities(a)).toEqual(rows);
  });
});

describe('percentages', () => {
  test.each([
    [99.7, 99],
    [100, 99],
    [-3, 0],
    [41.2, 41],
  ])('people index %d shows %d', (p, shown) => {
    expect(peoplePercent(p)).toBe(shown);
  });

  test('scan percent is known only while running with a total', () => {
    expect(activityPercent('scan', input({ jobs: [job(1, 'running', 999, 1000)] }))).toBe(99);
    expect(activityPercent('scan', input({ jobs: [job(1, 'running', 5, 0)] }))).toBeNull();
    expect(activityPercent('scan', input({ jobs: [job(1, 'walking', 0, 0, 40)] }))).toBeNull();
    expect(activityPercent('backup', input({ backup: [20, 10] }))).toBe(100);
  });

  test('progress text', () => {
    expect(progressText(420, 1000)).toBe('42% · 420 / 1,000');
  });
});

describe('edge label', () => {
  test.each([
    [{ jobs: [job(1, 'walking')] }, 'Finding photos. Background activity details.'],
    [{ jobs: [job(1, 'queued')] }, 'Scan queued. Background activity details.'],
    [{ jobs: [job(1, 'running', 1, 4)] }, 'Scanning photos, 25% complete. Background activity details.'],
    [{ people: 'running', percent: 99.7 }, 'Updating people, 99% complete. Background activity details.'],
    [{ people: 'queued' }, 'Updating people. Background activity details.'],
    [{ backup: [0, 0] }, 'Saving backup. Background activity details.'],
    [{ describe: [1, 3] }, 'Sorting photos, 33% complete. Background activity details.'],
  ] as const)('%j', (parts, label) => {
    expect(edgeLabel(input(parts as Parameters<typeof input>[0]))).toBe(label);
  });
});

test('other queued jobs leave out the current one', () => {
  expect(otherQueued(input({ jobs: [job(1, 'running'), job(2, 'queued'), job(3, 'queued')] }))).toBe(2);
  expect(otherQueued(input({ jobs: [job(1, 'queued'), job(2, 'queued')] }))).toBe(1);
});

describe('time left', () => {
  test.each([
    [-1, 'Estimating time remaining…'],
    [0, 'Less than a minute remaining'],
    [59, 'Less than a minute remaining'],
    [60, 'About 1 min remaining'],
    [61, 'About 2 min remaining'],
    [3540, 'About 59 min remaining'],
    [3541, 'About 1 hr remaining'],
    [3600, 'About 1 hr remaining'],
    [3601, 'About 1 hr 1 min remaining'],
    [7500, 'About 2 hr 5 min remaining'],
  ])('%d s', (s, text) => {
    expect(timeLeft(s)).toBe(text);
  });

  test('the people row says left', () => {
    expect(timeLeft(300, ' left')).toBe('About 5 min left');
  });

  test('stage texts', () => {
    expect(stageText('matching')).toBe('Matching faces with people you named');
    expect(stageText('')).toBe('Updating your people');
  });
});
