// Light or dark mode and a colour theme, applied to the document as CSS variables and kept in
// local storage as JSON {"mode", "theme"}.
import { SetDarkAppearance } from '../api';
import { shell } from '../bridge';
import { bound } from '../operations';
import { inMacShell } from '../platform';
import { colourRoles, themeById, type Mode, type ThemeId } from '../themes';
import { keys, preferences, type Preferences } from './storage';

export interface Appearance {
  mode: Mode;
  theme: ThemeId;
}

export const defaultAppearance: Appearance = { mode: 'dark', theme: 'quelma' };

/** The stored appearance: broken or missing text gives the default; an unknown mode reads as dark, an unknown theme as quelma. */
export function parseAppearance(text: string | null): Appearance {
  let value: unknown = null;
  try {
    value = text === null ? null : JSON.parse(text);
  } catch {
    value = null;
  }
  const record = value && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
  const mode: Mode = record.mode === 'light' ? 'light' : 'dark';
  const theme = typeof record.theme === 'string' && themeById(record.theme) ? (record.theme as ThemeId) : 'quelma';
  return { mode, theme };
}

/** Every CSS variable the appearance sets on the document element. */
export function appearanceVariables(a: Appearance): Record<string, string> {
  const theme = themeById(a.theme) ?? themeById('quelma')!;
  const colours = a.mode === 'light' ? theme.light : theme.dark;
  const vars: Record<string, string> = {};
  for (const role of colourRoles) vars[`--color-${role}`] = colours[role];
  vars['--map-control-filter'] = a.mode === 'dark' ? 'invert(0.85)' : 'none';
  return vars;
}

/**
 * Sets the variables, colour scheme, data attributes and translucency on `root`, and tells the
 * shell the mode so that the window and its native dialogs (GTK's file chooser, message boxes)
 * follow the page, on every system. `served` says whether the back end serves that operation.
 */
export function applyAppearance(
  a: Appearance,
  root: HTMLElement = document.documentElement,
  served: (method: string) => boolean = bound,
): void {
  for (const [name, value] of Object.entries(appearanceVariables(a))) root.style.setProperty(name, value);
  root.style.colorScheme = a.mode;
  root.dataset.mode = a.mode;
  root.dataset.theme = a.theme;
  root.classList.toggle('translucent', inMacShell());
  if (shell() && served('SetDarkAppearance')) SetDarkAppearance(a.mode === 'dark').catch(() => {});
}

class AppearanceState {
  current = $state<Appearance>(defaultAppearance);
  constructor(private readonly prefs: Preferences) {}

  /** Reads the stored appearance and applies it; runs before anything is drawn. */
  load(): void {
    this.current = parseAppearance(this.prefs.read(keys.appearance));
    applyAppearance(this.current);
  }

  /** Merges a change, applies it and stores it. */
  change(patch: Partial<Appearance>): void {
    this.current = parseAppearance(JSON.stringify({ ...this.current, ...patch }));
    applyAppearance(this.current);
    this.prefs.write(keys.appearance, JSON.stringify(this.current));
  }
}

export const appearance = new AppearanceState(preferences);
