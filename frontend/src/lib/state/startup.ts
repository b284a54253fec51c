// What the page does once at start: subscribe to the back end's events and seed the store from
// the operations that report the state of background work.
import * as api from '../api';
import { on } from '../events';
import { onMac, quitApp } from '../platform';
import type { AppState } from './app.svelte';
import { commandRegistry, keyCommand } from './commands';
import type { UpdateState } from './update.svelte';

const engineRetryMs = 400;

let started = false;

/** Subscribes the store to the progress and change events; runs once per page. */
export function startEvents(state: AppState): void {
  if (started) return;
  started = true;
  on('scan:progress', (p) => state.applyScanProgress(p));
  api.Jobs().then(
    (jobs) => state.seedJobs(jobs ?? []),
    () => {},
  );
  on('library:changed', () => state.libraryVersion++);
  on('people:index', (p) => state.applyPeopleIndex(p));
  api.PeopleIndexStatus().then(
    (p) => state.applyPeopleIndex(p),
    () => {},
  );
  on('describe:progress', (p) => (state.describing = p));
  api.Describing().then(
    (p) => state.applyDescribingAnswer(p),
    () => {},
  );
  on('backup:progress', (p) => (state.backup = p));
  on('people:changed', () => state.peopleVersion++);
  on('tags:changed', () => state.tagsVersion++);
  on('faces:engine', (info) => (state.engine = info));
  askEngine(state);
}

// Asks until the engine is ready or failed, an event told first, or the call itself fails.
function askEngine(state: AppState): void {
  api.FaceEngine().then(
    (info) => {
      if (info.ready || info.error) {
        state.engine = info;
        return;
      }
      if (state.engine === null) setTimeout(() => state.engine === null && askEngine(state), engineRetryMs);
    },
    () => {},
  );
}

let updateCheckStarted = false;

/**
 * The update check at start (once per page): nothing for a development build; else the dialog
 * asks, or, when the person chose to check at every start, an available update is held as
 * waiting and offered. Failures are ignored.
 */
export async function startUpdateCheck(updates: UpdateState, calls = { DevBuild: api.DevBuild, CheckForUpdate: api.CheckForUpdate }): Promise<void> {
  if (updateCheckStarted) return;
  updateCheckStarted = true;
  try {
    if (await calls.DevBuild()) return;
    if (!updates.always) {
      updates.open('ask');
      return;
    }
    const info = await calls.CheckForUpdate();
    if (!info.available) return;
    updates.waiting = info;
    updates.open('found', info);
  } catch {
    // no update news at start
  }
}

/** For tests: the next startUpdateCheck runs again. */
export function resetUpdateCheck(): void {
  updateCheckStarted = false;
}

let commandsStarted = false;

/** Turns `menu` events and, off the Mac, shortcut keys into commands; runs once per page. */
export function startCommands(): void {
  if (commandsStarted) return;
  commandsStarted = true;
  on('menu', (name) => commandRegistry.dispatch(name));
  if (onMac()) return;
  window.addEventListener('keydown', (e) => {
    const command = keyCommand(e);
    if (!command) return;
    e.preventDefault();
    if (command === 'quit') quitApp();
    else commandRegistry.dispatch(command);
  });
}
