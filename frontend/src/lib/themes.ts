// The colour themes of the page. Each theme has a dark and a light palette of the fifteen colour
// roles; the page applies them as CSS variables ("--color-" + role).

export const colourRoles = [
  'bg',
  'sidebar',
  'surface',
  'raised',
  'line',
  'line-strong',
  'ink',
  'muted',
  'faint',
  'accent',
  'accent-soft',
  'accent-ink',
  'good',
  'warn',
  'bad',
] as const;

export type ColourRole = (typeof colourRoles)[number];
export type Mode = 'light' | 'dark';
export type ThemeId = 'quelma' | 'ayu' | 'catppuccin' | 'everforest' | 'gruvbox';

export interface Theme {
  id: ThemeId;
  name: string;
  description: string;
  dark: Record<ColourRole, string>;
  light: Record<ColourRole, string>;
}

// Palettes in the order of `colourRoles`.
function palette(colours: string): Record<ColourRole, string> {
  const values = colours.trim().split(/\s+/);
  if (values.length !== colourRoles.length) throw new Error(`palette needs ${colourRoles.length} colours`);
  return Object.fromEntries(colourRoles.map((role, i) => [role, values[i]])) as Record<ColourRole, string>;
}

export const themes: readonly Theme[] = [
  {
    id: 'quelma',
    name: 'Quelma',
    description: 'Warm neutrals & amber',
    dark: palette(
      '#171513 #13110f #1f1c19 #292521 #332e29 #453f38 #ede7dd #a59c8f #93887a #d6a456 #3a2f1f #1b1409 #a3b47f #d9a35b #e08a6d',
    ),
    light: palette(
      '#faf7f2 #f0ebe3 #fffcf8 #eae3d9 #ded6ca #c2b6a6 #302920 #6f6253 #7f7263 #94631d #f1e3cb #ffffff #4d702f #8c5c19 #b3432a',
    ),
  },
  {
    id: 'ayu',
    name: 'Ayu',
    description: 'Quiet slate & golden yellow',
    dark: palette(
      '#0b0e14 #080b10 #11151c #1b222c #28313d #3c4755 #e6e1cf #a5adba #8b97a8 #ffb454 #33291c #201609 #aad94c #ffb454 #f07178',
    ),
    light: palette(
      '#f8f9fa #eef0f3 #ffffff #e8ecf0 #d9dfe5 #b7c0cc #353b46 #606c7c #737e8c #996000 #ffedce #ffffff #4d721b #966400 #bd414e',
    ),
  },
  {
    id: 'catppuccin',
    name: 'Catppuccin',
    description: 'Soft pastels & lavender',
    dark: palette(
      '#1e1e2e #181825 #242436 #313244 #414159 #585b70 #cdd6f4 #a6adc8 #9399b2 #cba6f7 #3d3053 #241b30 #a6e3a1 #f9e2af #f38ba8',
    ),
    light: palette(
      '#eff1f5 #e6e9ef #f8f9fc #dce0e8 #ccd0da #acb0be #4c4f69 #626680 #74788e #8839b7 #e9dcf2 #ffffff #3e7124 #8b621c #bf284e',
    ),
  },
  {
    id: 'everforest',
    name: 'Everforest',
    description: 'Earthy greens & sage',
    dark: palette(
      '#272e2a #222823 #303831 #3a443b #465147 #59665b #d3c6aa #a4af9b #929f8a #a7c080 #354638 #202b22 #a7c080 #dbbc7f #e67e80',
    ),
    light: palette(
      '#f8f7ed #eeeee1 #fffef5 #e6eadb #d4dbc9 #b6c2aa #394638 #5c6b56 #707c65 #507332 #e2ebd5 #ffffff #496d32 #896217 #b33f45',
    ),
  },
  {
    id: 'gruvbox',
    name: 'Gruvbox',
    description: 'Retro warmth & olive',
    dark: palette(
      '#282828 #202020 #32302f #3c3836 #504945 #665c54 #ebdbb2 #bdae93 #a89984 #fabd2f #483d22 #282015 #b8bb26 #fabd2f #fb4934',
    ),
    light: palette(
      '#fbf1c7 #f2e5bc #fff8d9 #ebdbb2 #d5c4a1 #bdae93 #3c3836 #665c54 #7c6f64 #8f5800 #f2dfa3 #ffffff #65720c #8f5800 #b62b1b',
    ),
  },
];

export function themeById(id: string): Theme | undefined {
  return themes.find((t) => t.id === id);
}
