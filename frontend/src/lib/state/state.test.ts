import '../testing/zone';
import { describe, expect, test } from 'vitest';
import type { JobInfo, PeopleIndexProgress, ScanProgress } from '../types';
import { AppState, currentJobOf, emptyFilter, filterActive, idlePeopleIndex, screenFromAddress } from './app.svelte';
import { CommandRegistry, keyCommand } from './commands';
import { applyAppearance, appearanceVariables, parseAppearance } from './appearance.svelte';
import { Preferences, keys, type KeyValueStore } from './storage';

const job = (id: number, state: string, extra: Partial<JobInfo> = {}): JobInfo => ({
  id,
  rootId: 1,
  root: '/home/anna/Pictures',
  state,
  progress: 4,
  total: 10,
  found: 12,
  inCloud: 1,
  createdAt: 0,
  finishedAt: 0,
  error: '',
  partOf: '',
  ...extra,
});

const progress = (jobId: number, state: string): ScanProgress => ({
  jobId,
  rootId: 1,
  root: '/p',
  state,
  found: 0,
  total: 0,
  done: 0,
  failed: 0,
  skipped: 0,
  new: 0,
  changed: 0,
  moved: 0,
  missing: 0,
  faces: 0,
  inCloud: 0,
});

const index = (sequence: number, state: PeopleIndexProgress['state'] = 'running') => ({
  ...idlePeopleIndex,
  sequence,
  state,
});

describe('jobs in the store', () => {
  test('start-up adds unfinished jobs only, and keeps what events told', () => {
    const s = new AppState();
    s.applyScanProgress({ ...progress(3, 'running'), done: 7 });
    s.seedJobs([job(1, 'done'), job(2, 'queued'), job(3, 'running'), job(4, 'walking'), job(5, 'cancelled')]);
    expect([...s.jobs.keys()].sort()).toEqual([2, 3, 4]);
    expect(s.jobs.get(3)!.done).toBe(7);
    const seeded = s.jobs.get(2)!;
    expect(seeded).toMatchObject({ jobId: 2, rootId: 1, state: 'queued', found: 12, total: 10, done: 4, inCloud: 1, new: 0 });
  });

  test.each([
    ['running wins over an earlier queued job', ['queued', 'running'], 2],
    ['walking counts as running', ['queued', 'walking', 'running'], 2],
    ['first queued when nothing runs', ['done', 'queued', 'queued'], 2],
    ['none when all ended', ['done', 'failed', 'cancelled', 'paused'], null],
  ])('current job: %s', (_name, states, expected) => {
    const list = states.map((state, i) => progress(i + 1, state));
    expect(currentJobOf(list)?.jobId ?? null).toBe(expected);
  });
});

describe('people-index sequence rule', () => {
  test.each([
    ['lower sequence is dropped', 5, 4, 5],
    ['equal sequence replaces', 5, 5, 5],
    ['higher sequence replaces', 5, 6, 6],
  ])('%s', (_name, first, second, kept) => {
    const s = new AppState();
    s.applyPeopleIndex(index(first, 'running'));
    s.applyPeopleIndex({ ...index(second, 'queued') });
    expect(s.peopleIndex.sequence).toBe(kept);
    expect(s.peopleIndex.state).toBe(second >= first ? 'queued' : 'running');
    expect(s.peopleIndexReady).toBe(true);
  });
});

test('an earlier describe event is not overwritten by the late answer', () => {
  const s = new AppState();
  s.describing = { state: 'running', done: 40, total: 50 };
  s.applyDescribingAnswer({ state: 'running', done: 1, total: 50 });
  expect(s.describing.done).toBe(40);
  const fresh = new AppState();
  fresh.applyDescribingAnswer({ state: 'idle', done: 0, total: 0 });
  expect(fresh.describing.state).toBe('idle');
  fresh.applyDescribingAnswer({ state: 'running', done: 2, total: 9 });
  expect(fresh.describing).toEqual({ state: 'running', done: 2, total: 9 });
});

describe('screens and filters', () => {
  test('choosing the people screen again closes its detail, other screens keep it', () => {
    const s = new AppState();
    s.switchScreen('people');
    s.peopleView = { kind: 'person', id: 3 };
    s.switchScreen('scans');
    expect(s.peopleView).not.toBeNull();
    s.switchScreen('people');
    expect(s.peopleView).not.toBeNull();
    s.switchScreen('people');
    expect(s.peopleView).toBeNull();
  });

  test('showInLibrary replaces the whole filter', () => {
    const s = new AppState();
    s.filter = { ...emptyFilter, tags: [4], folder: '/x' };
    s.screen = 'people';
    s.showInLibrary({ people: [7] });
    expect(s.screen).toBe('library');
    expect(s.filter).toEqual({ ...emptyFilter, people: [7] });
  });

  test.each([
    ['#people', 'people'],
    ['#scans', 'scans'],
    ['about', 'about'],
    ['', null],
    ['#', null],
    ['#People', null],
    ['#people?x=1', null],
    ['#constructor', null],
    ['#toString', null],
  ])('the address %j names the screen %j', (hash, want) => expect(screenFromAddress(hash)).toBe(want));

  test('the new-scan dialog opens once', () => {
    const s = new AppState();
    s.openSheet('/a');
    s.openSheet('');
    expect(s.sheet).toEqual({ path: '/a' });
  });

  test.each([
    [{}, false],
    [{ people: [1] }, true],
    [{ tags: [2] }, true],
    [{ folder: '/a' }, true],
    [{ from: 1 }, true],
    [{ to: 5 }, true],
    [{ area: [1, 2, 3, 4] }, true],
    [{ area: [1, 2, 3] }, false],
    [{ content: 'screenshot' }, true],
  ])('filter %j active: %s', (fields, active) => {
    expect(filterActive({ ...emptyFilter, ...fields })).toBe(active);
  });
});

describe('command registry', () => {
  test('newest first, declining hands on, unknown commands do nothing', () => {
    const r = new CommandRegistry();
    const ran: string[] = [];
    r.register('back', () => void ran.push('old'));
    const stopNew = r.register('back', () => {
      ran.push('new');
      return false;
    });
    expect(r.dispatch('back')).toBe(true);
    expect(ran).toEqual(['new', 'old']);
    expect(r.dispatch('nothing')).toBe(false);
    stopNew();
    ran.length = 0;
    r.dispatch('back');
    expect(ran).toEqual(['old']);
  });

  test('removing one of two identical handlers leaves the other', () => {
    const r = new CommandRegistry();
    let count = 0;
    const handler = () => void count++;
    const stopA = r.register('tag', handler);
    r.register('tag', handler);
    stopA();
    stopA();
    r.dispatch('tag');
    expect(count).toBe(1);
  });

  test('a newer handler that takes the command stops the older one', () => {
    const r = new CommandRegistry();
    const ran: string[] = [];
    r.register('search', () => void ran.push('old'));
    r.register('search', () => true);
    r.dispatch('search');
    expect(ran).toEqual([]);
  });
});

describe('keys off the Mac', () => {
  const press = (key: string, mods: Partial<Record<'ctrlKey' | 'altKey' | 'metaKey' | 'shiftKey', boolean>> = {}) =>
    keyCommand({ key, ctrlKey: true, altKey: false, metaKey: false, shiftKey: false, ...mods });
  test.each([
    ['1', {}, 'screen:library'],
    ['7', {}, 'screen:scans'],
    ['8', {}, null],
    ['O', { shiftKey: false }, 'add-folder'],
    [',', {}, 'settings'],
    ['f', {}, 'search'],
    ['=', {}, 'zoom-in'],
    ['+', { shiftKey: true }, 'zoom-in'],
    ['-', {}, 'zoom-out'],
    ['[', {}, 'back'],
    ['t', {}, 'tag'],
    ['/', {}, 'shortcuts'],
    ['R', { shiftKey: true }, 'reveal'],
    ['r', {}, null],
    ['q', {}, 'quit'],
    ['1', { altKey: true }, null],
    ['1', { metaKey: true }, null],
    ['1', { ctrlKey: false }, null],
  ])('Ctrl %s %j', (key, mods, command) => {
    expect(press(key, mods)).toBe(command);
  });
});

describe('appearance', () => {
  test.each([
    [null, 'dark', 'quelma'],
    ['not json', 'dark', 'quelma'],
    ['[1,2]', 'dark', 'quelma'],
    ['{"mode":"light","theme":"gruvbox"}', 'light', 'gruvbox'],
    ['{"mode":"sepia","theme":"ayu"}', 'dark', 'ayu'],
    ['{"mode":"light","theme":"solarized"}', 'light', 'quelma'],
    ['{"mode":"light","theme":"toString"}', 'light', 'quelma'],
  ])('stored %s', (text, mode, theme) => {
    expect(parseAppearance(text)).toEqual({ mode, theme });
  });

  test('variables of a theme and mode', () => {
    const dark = appearanceVariables({ mode: 'dark', theme: 'quelma' });
    expect(Object.keys(dark).filter((k) => k.startsWith('--color-'))).toHaveLength(15);
    expect(dark['--color-bg']).toBe('#171513');
    expect(dark['--color-bad']).toBe('#e08a6d');
    expect(dark['--map-control-filter']).toBe('invert(0.85)');
    const light = appearanceVariables({ mode: 'light', theme: 'catppuccin' });
    expect(light['--color-accent']).toBe('#8839b7');
    expect(light['--color-line-strong']).toBe('#acb0be');
    expect(light['--map-control-filter']).toBe('none');
  });

  // A stand-in for the document element and the shell's bridge, which cannot run under Node.
  function page() {
    const calls: unknown[][] = [];
    (globalThis as { window?: unknown }).window = {
      quelmaShell: { call: async (method: string, ...args: unknown[]) => void calls.push([method, ...args]) },
    };
    const root = { style: { setProperty() {}, colorScheme: '' }, dataset: {}, classList: { toggle() {} } };
    return { calls, root: root as unknown as HTMLElement };
  }

  test('every change of mode tells the shell, off the Mac too, so native dialogs follow', () => {
    const { calls, root } = page();
    try {
      applyAppearance({ mode: 'light', theme: 'ayu' }, root, () => true);
      applyAppearance({ mode: 'dark', theme: 'ayu' }, root, () => true);
      expect(calls).toEqual([
        ['SetDarkAppearance', false],
        ['SetDarkAppearance', true],
      ]);
      expect(root.style.colorScheme).toBe('dark');
      expect(root.dataset.mode).toBe('dark');
    } finally {
      delete (globalThis as { window?: unknown }).window;
    }
  });

  test('a back end that does not serve the operation is not asked', () => {
    const { calls, root } = page();
    try {
      applyAppearance({ mode: 'light', theme: 'ayu' }, root, (method) => method !== 'SetDarkAppearance');
      expect(calls).toEqual([]);
    } finally {
      delete (globalThis as { window?: unknown }).window;
    }
  });
});

describe('preferences', () => {
  class MemoryStore implements KeyValueStore {
    data = new Map<string, string>();
    getItem(k: string) {
      return this.data.get(k) ?? null;
    }
    setItem(k: string, v: string) {
      this.data.set(k, v);
    }
  }

  test('flags read only "true" and "false"', () => {
    const store = new MemoryStore();
    const prefs = new Preferences(() => store);
    expect(prefs.readFlag(keys.activityPinned)).toBe(false);
    prefs.writeFlag(keys.activityPinned, true);
    expect(store.data.get('quelma.activityPinned')).toBe('true');
    expect(prefs.readFlag(keys.activityPinned)).toBe(true);
    store.data.set(keys.alwaysCheckUpdates, 'yes');
    expect(prefs.readFlag(keys.alwaysCheckUpdates)).toBe(false);
  });

  test('a failing storage leaves every preference at its default for the rest of the run', () => {
    const store = new MemoryStore();
    store.data.set(keys.activityPinned, 'true');
    let broken = true;
    const prefs = new Preferences(() => ({
      getItem: (k) => store.getItem(k),
      setItem: () => {
        if (broken) throw new Error('quota');
      },
    }));
    expect(() => prefs.write(keys.appearance, '{}')).not.toThrow();
    broken = false;
    expect(prefs.readFlag(keys.activityPinned)).toBe(false);
    prefs.write(keys.appearance, '{}');
    expect(store.data.has(keys.appearance)).toBe(false);
  });

  test('a storage that cannot be reached at all reads as defaults', () => {
    const prefs = new Preferences(() => {
      throw new Error('SecurityError');
    });
    expect(prefs.read(keys.appearance)).toBeNull();
    expect(() => prefs.writeFlag(keys.activityPinned, true)).not.toThrow();
  });
});

describe('update state', () => {
  test('closing the dialog keeps the offered update waiting; the choice is stored', async () => {
    const { UpdateState } = await import('./update.svelte');
    const data = new Map<string, string>();
    const prefs = new Preferences(() => ({ getItem: (k) => data.get(k) ?? null, setItem: (k, v) => void data.set(k, v) }));
    const u = new UpdateState(prefs);
    expect(u.always).toBe(false);
    const found = { current: '1.0.0', latest: '1.1.0', available: true, dev: false, released: '', size: 1 };
    u.open('found', found);
    u.close();
    expect(u.dialog).toBeNull();
    expect(u.waiting).toEqual(found);
    u.open('check');
    u.close();
    expect(u.waiting).toEqual(found);
    u.setAlways(true);
    expect(data.get('quelma.alwaysCheckUpdates')).toBe('true');
    expect(new UpdateState(prefs).always).toBe(true);
  });
});
