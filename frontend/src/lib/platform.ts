// Platform words and the few shell facilities the page uses beyond bound calls.
import { shell } from './bridge';

/** The page runs on a Mac when the platform name begins with "Mac". */
export function onMac(platform = typeof navigator === 'undefined' ? '' : navigator.platform): boolean {
  return platform.startsWith('Mac');
}

/** Inside the desktop shell on a Mac: the shell's script message handler is present as well. */
export function inMacShell(): boolean {
  const w = typeof window === 'undefined' ? undefined : (window as { webkit?: { messageHandlers?: unknown } });
  return onMac() && !!w?.webkit?.messageHandlers;
}

export interface PlatformWords {
  computer: string;
  reveal: string;
  multiClick: string;
}

export function platformWords(mac = onMac()): PlatformWords {
  return mac
    ? { computer: 'this Mac', reveal: 'Show in Finder', multiClick: 'Cmd-click' }
    : { computer: 'this computer', reveal: 'Show in Files', multiClick: 'Ctrl-click' };
}

/** "⌘K" on a Mac, "Ctrl+K" elsewhere. */
export function keyLabel(key: string, mac = onMac()): string {
  return mac ? `⌘${key}` : `Ctrl+${key}`;
}

/** Only web addresses leave the page; anything else (file:, javascript:, custom schemes) is refused. */
export function externalAddress(address: string): string | null {
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    return null;
  }
  return url.protocol === 'http:' || url.protocol === 'https:' ? url.href : null;
}

/** Opens a web address in the system browser; false when it was refused. */
export function openExternal(address: string): boolean {
  const href = externalAddress(address);
  if (!href) return false;
  shell()?.window.openExternal(href).catch(() => {});
  return true;
}

export function quitApp(): void {
  shell()?.window.quit().catch(() => {});
}
