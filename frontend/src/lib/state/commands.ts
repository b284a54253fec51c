// Commands: names that menu clicks and shortcut keys turn into actions. Components register
// handlers for as long as they live; the newest handler of a command runs first and may decline
// by returning false, which hands the command to the next older one.

export type CommandHandler = () => boolean | void;

export class CommandRegistry {
  private handlers = new Map<string, CommandHandler[]>();

  /** Adds a handler; the returned function removes exactly this registration. */
  register(name: string, handler: CommandHandler): () => void {
    const list = this.handlers.get(name) ?? [];
    const entry: CommandHandler = (...args) => handler(...args);
    list.push(entry);
    this.handlers.set(name, list);
    return () => {
      const current = this.handlers.get(name);
      if (!current) return;
      const i = current.indexOf(entry);
      if (i >= 0) current.splice(i, 1);
      if (current.length === 0) this.handlers.delete(name);
    };
  }

  /** Runs the handlers of `name`, newest first, until one does not decline; true when one took it. */
  dispatch(name: string): boolean {
    const list = this.handlers.get(name);
    if (!list) return false;
    // A handler may register or remove others while running: walk a copy.
    for (const handler of [...list].reverse()) {
      if (handler() !== false) return true;
    }
    return false;
  }
}

export const commandRegistry = new CommandRegistry();

/** What a key press means off the Mac: a command, "quit", or null to let the key pass. */
export function keyCommand(e: {
  key: string;
  ctrlKey: boolean;
  altKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
}): string | null {
  if (!e.ctrlKey || e.altKey || e.metaKey) return null;
  const key = e.key.toLowerCase();
  if (key === 'r') return e.shiftKey ? 'reveal' : null;
  return keyTable[key] ?? null;
}

const keyTable: Record<string, string> = {
  '1': 'screen:library',
  '2': 'screen:people',
  '3': 'screen:tags',
  '4': 'screen:relations',
  '5': 'screen:places',
  '6': 'screen:timeline',
  '7': 'screen:scans',
  o: 'add-folder',
  ',': 'settings',
  f: 'search',
  '=': 'zoom-in',
  '+': 'zoom-in',
  '-': 'zoom-out',
  '[': 'back',
  t: 'tag',
  '/': 'shortcuts',
  q: 'quit',
};
