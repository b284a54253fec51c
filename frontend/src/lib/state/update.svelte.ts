// The update dialog's state shared by the start-up check, the sidebar and the settings screen.
import type { UpdateInfo } from '../types';
import { keys, preferences, type Preferences } from './storage';

export interface UpdateDialog {
  start: 'ask' | 'check' | 'found';
  found: UpdateInfo | null;
}

export class UpdateState {
  dialog = $state<UpdateDialog | null>(null);
  waiting = $state<UpdateInfo | null>(null);
  always = $state(false);

  constructor(private readonly prefs: Preferences) {
    this.always = prefs.readFlag(keys.alwaysCheckUpdates);
  }

  setAlways(on: boolean): void {
    this.always = on;
    this.prefs.writeFlag(keys.alwaysCheckUpdates, on);
  }

  open(start: UpdateDialog['start'], found: UpdateInfo | null = null): void {
    this.dialog = { start, found };
  }

  /**
   * Closing the dialog holds the update it offered as waiting. The dialog names what it offered
   * last (an available update, else none); without that, the update it opened with is kept.
   */
  close(offered?: UpdateInfo | null): void {
    if (offered !== undefined) this.waiting = offered?.available ? offered : null;
    else if (this.dialog?.found?.available) this.waiting = this.dialog.found;
    this.dialog = null;
  }
}

export const updateState = new UpdateState(preferences);
