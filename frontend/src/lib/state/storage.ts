// The page's preferences in local storage. Every read and write is guarded: once the storage
// fails, every preference stays at its default for as long as the page runs, and nothing else is
// lost or reported.

export const keys = {
  alwaysCheckUpdates: 'quelma.alwaysCheckUpdates',
  activityPinned: 'quelma.activityPinned',
  appearance: 'quelma.appearance',
  peopleSort: 'quelma.peopleSort',
  peopleGroupsOpen: 'quelma.peopleGroupsOpen',
  settingsSection: 'quelma.settingsSection',
  volume: 'qm.volume',
  librarySort: 'qm.librarySort',
  group: 'qm.group',
  size: 'qm.size',
  faceSort: 'qm.faceSort',
} as const;

/** The subset of the Storage interface the page uses; tests hand in their own. */
export interface KeyValueStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

export class Preferences {
  private failed = false;
  constructor(private readonly store: () => KeyValueStore | null) {}

  /** The stored text, or null when absent or the storage cannot be read. */
  read(key: string): string | null {
    if (this.failed) return null;
    try {
      const store = this.store();
      return store ? store.getItem(key) : null;
    } catch {
      this.failed = true;
      return null;
    }
  }

  write(key: string, value: string): void {
    if (this.failed) return;
    try {
      this.store()?.setItem(key, value);
    } catch {
      this.failed = true;
    }
  }

  readFlag(key: string, fallback = false): boolean {
    const text = this.read(key);
    if (text === 'true') return true;
    if (text === 'false') return false;
    return fallback;
  }

  writeFlag(key: string, value: boolean): void {
    this.write(key, value ? 'true' : 'false');
  }
}

export const preferences = new Preferences(() =>
  typeof localStorage === 'undefined' ? null : localStorage,
);
