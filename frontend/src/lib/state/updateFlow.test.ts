import { beforeEach, describe, expect, test } from 'vitest';
import type { UpdateInfo } from '../types';
import { resetUpdateCheck, startUpdateCheck } from './startup';
import { Preferences } from './storage';
import { UpdateState } from './update.svelte';
import { flowTitle, progressPercent, UpdateFlow, type UpdateCalls } from './updateFlow.svelte';

const newer: UpdateInfo = { current: 'v1.2.13.99', latest: 'v1.2.14.9', available: true, dev: false, released: '2026-12-01', size: 4096 };
const same: UpdateInfo = { ...newer, latest: 'v1.2.13.99', available: false };
const dev: UpdateInfo = { ...newer, current: '0.1.0', available: false, dev: true };

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// Calls whose answers the test gives, recording what the dialog asked for.
function scriptedCalls() {
  const log: string[] = [];
  let check = deferred<UpdateInfo>();
  let download = deferred<string>();
  const calls: UpdateCalls = {
    check: () => {
      log.push('check');
      return check.promise;
    },
    download: () => {
      log.push('download');
      return download.promise;
    },
    cancel: () => {
      log.push('cancel');
      download.reject('context canceled');
      return Promise.resolve(null);
    },
    reveal: (path) => {
      log.push(`reveal ${path}`);
      return Promise.reject('no file manager');
    },
  };
  return {
    calls,
    log,
    answerCheck: (v: UpdateInfo) => check.resolve(v),
    failCheck: (e: string) => check.reject(e),
    answerDownload: (v: string) => download.resolve(v),
    failDownload: (e: string) => download.reject(e),
    renew: () => {
      check = deferred();
      download = deferred();
    },
  };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

function memoryPrefs() {
  const data = new Map<string, string>();
  return new Preferences(() => ({ getItem: (k) => data.get(k) ?? null, setItem: (k, v) => void data.set(k, v) }));
}

describe('update dialog texts', () => {
  test.each([
    ['ask', null, null, 'Check for updates?'],
    ['checking', null, null, 'Checking for updates'],
    ['downloading', null, newer, 'Downloading the update'],
    ['ready', null, newer, 'Ready to install'],
    ['error', 'check', null, 'Couldn’t check for updates'],
    ['error', 'download', newer, 'The download failed'],
    ['result', null, newer, 'A new version is out'],
    ['result', null, dev, 'This is a development build'],
    ['result', null, same, 'Quelma is up to date'],
  ] as const)('%s (%s) reads "%s"', (state, failed, found, want) => {
    expect(flowTitle(state, failed, found)).toBe(want);
  });

  test.each([
    [0, 0, 0],
    [0, 4096, 0],
    [1024, 4096, 25],
    [1, 3, 33],
    [2, 3, 67],
    [5000, 4096, 100],
    [4096, 4096, 100],
  ])('%d of %d bytes is %d %%', (done, total, want) => {
    expect(progressPercent({ done, total })).toBe(want);
  });
});

describe('update dialog steps', () => {
  test('opened to check: checks at once and shows the result', async () => {
    const s = scriptedCalls();
    const flow = new UpdateFlow(s.calls, 'check');
    expect(flow.state).toBe('checking');
    s.answerCheck(newer);
    await settle();
    expect(flow.state).toBe('result');
    expect(flow.title).toBe('A new version is out');
    expect(flow.offered).toEqual(newer);
  });

  test('opened with a found update shows it without asking the back end', () => {
    const s = scriptedCalls();
    const flow = new UpdateFlow(s.calls, 'found', newer);
    expect(flow.state).toBe('result');
    expect(s.log).toEqual([]);
  });

  test('a failed check offers to try the check again', async () => {
    const s = scriptedCalls();
    const flow = new UpdateFlow(s.calls, 'ask');
    expect(s.log).toEqual([]);
    void flow.check();
    s.failCheck('could not reach the update server');
    await settle();
    expect(flow.state).toBe('error');
    expect(flow.title).toBe('Couldn’t check for updates');
    expect(flow.error).toBe('could not reach the update server');
    s.renew();
    void flow.retry();
    s.answerCheck(same);
    await settle();
    expect(s.log).toEqual(['check', 'check']);
    expect(flow.title).toBe('Quelma is up to date');
    expect(flow.offered).toBeNull();
  });

  test('a download reports its progress, ends ready, and its file can be shown', async () => {
    const s = scriptedCalls();
    const flow = new UpdateFlow(s.calls, 'found', newer);
    flow.onProgress({ done: 1, total: 2 }); // not downloading: ignored
    void flow.download();
    expect(flow.state).toBe('downloading');
    expect(flow.progress).toEqual({ done: 0, total: 4096 });
    expect(flow.canClose).toBe(false);
    flow.onProgress({ done: 2048, total: 4096 });
    expect(progressPercent(flow.progress)).toBe(50);
    s.answerDownload('/home/me/Downloads/quelma_1.2.14.9_amd64.deb');
    await settle();
    expect(flow.state).toBe('ready');
    expect(flow.canClose).toBe(true);
    flow.reveal(); // its failure is ignored
    await settle();
    expect(s.log).toEqual(['download', 'reveal /home/me/Downloads/quelma_1.2.14.9_amd64.deb']);
  });

  test('cancelling a download returns to the offer', async () => {
    const s = scriptedCalls();
    const flow = new UpdateFlow(s.calls, 'found', newer);
    void flow.download();
    flow.cancel();
    await settle();
    expect(flow.state).toBe('result');
    expect(flow.title).toBe('A new version is out');
    expect(flow.offered).toEqual(newer);
  });

  test('a failed download offers to try the download again', async () => {
    const s = scriptedCalls();
    const flow = new UpdateFlow(s.calls, 'found', newer);
    void flow.download();
    s.failDownload('the download does not match its checksum, so it was thrown away');
    await settle();
    expect(flow.state).toBe('error');
    expect(flow.title).toBe('The download failed');
    s.renew();
    void flow.retry();
    expect(flow.state).toBe('downloading');
    expect(s.log).toEqual(['download', 'download']);
  });

  test('closing with "Later" on a new version keeps it waiting; closing on none clears it', () => {
    const updates = new UpdateState(memoryPrefs());
    updates.open('found', newer);
    updates.close(new UpdateFlow(scriptedCalls().calls, 'found', newer).offered);
    expect(updates.waiting).toEqual(newer);
    updates.open('check');
    updates.close(null);
    expect(updates.waiting).toBeNull();
  });
});

describe('update check at start', () => {
  beforeEach(() => resetUpdateCheck());

  const answers = (isDev: boolean, check: () => Promise<UpdateInfo>) => {
    const asked: string[] = [];
    return {
      asked,
      calls: {
        DevBuild: () => (asked.push('DevBuild'), Promise.resolve(isDev)),
        CheckForUpdate: () => (asked.push('CheckForUpdate'), check()),
      },
    };
  };

  test('a development build opens nothing', async () => {
    const updates = new UpdateState(memoryPrefs());
    const a = answers(true, () => Promise.resolve(newer));
    await startUpdateCheck(updates, a.calls);
    expect(updates.dialog).toBeNull();
    expect(a.asked).toEqual(['DevBuild']);
  });

  test('without the stored choice the dialog asks first', async () => {
    const updates = new UpdateState(memoryPrefs());
    const a = answers(false, () => Promise.resolve(newer));
    await startUpdateCheck(updates, a.calls);
    expect(updates.dialog).toEqual({ start: 'ask', found: null });
    expect(a.asked).toEqual(['DevBuild']);
  });

  test.each([
    ['an available update is held and offered', newer, { start: 'found', found: newer }, newer],
    ['nothing newer opens nothing', same, null, null],
  ])('with the stored choice: %s', async (_, info, dialog, waiting) => {
    const updates = new UpdateState(memoryPrefs());
    updates.setAlways(true);
    await startUpdateCheck(updates, answers(false, () => Promise.resolve(info)).calls);
    expect(updates.dialog).toEqual(dialog);
    expect(updates.waiting).toEqual(waiting);
  });

  test('a failed check is ignored, and the check runs once per page', async () => {
    const updates = new UpdateState(memoryPrefs());
    updates.setAlways(true);
    const a = answers(false, () => Promise.reject('could not reach the update server'));
    await startUpdateCheck(updates, a.calls);
    await startUpdateCheck(updates, a.calls);
    expect(updates.dialog).toBeNull();
    expect(a.asked).toEqual(['DevBuild', 'CheckForUpdate']);
  });
});
