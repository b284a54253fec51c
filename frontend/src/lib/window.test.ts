import { describe, expect, it } from 'vitest';
import { defaultButtonLayout, parseButtonLayout, windowPress } from './window';

describe('title-bar button layout', () => {
  it.each([
    ['GNOME default', defaultButtonLayout, ['menu'], ['minimize', 'maximize', 'close']],
    ['close only at the right', 'appmenu:close', ['menu'], ['close']],
    ['buttons at the left, in their order', 'close,maximize,minimize:appmenu', ['close', 'maximize', 'minimize'], ['menu']],
    ['split over both sides', 'close:minimize,maximize', ['close'], ['menu', 'minimize', 'maximize']],
    ['no colon: everything at the left', 'minimize,close', ['minimize', 'close'], ['menu']],
    ['unknown names, spaces and repeats', 'icon, menu:spacer, close ,close,minimize', ['menu'], ['close', 'minimize']],
    ['GTK’s own default', 'menu:minimize,maximize,close', ['menu'], ['minimize', 'maximize', 'close']],
    ['empty', ':', [], ['menu']],
    ['not told', null, ['menu'], ['minimize', 'maximize', 'close']],
  ])('%s', (_, layout, left, right) => {
    expect(parseButtonLayout(layout)).toEqual({ left, right });
  });
});

describe('a press on the window', () => {
  // Just enough of an element for `closest`: the press target's own selector matches.
  const element = (matches: string[]) => ({
    closest: (selector: string) => (selector.split(', ').some((s) => matches.includes(s)) ? {} : null),
  });
  const header = element(['main header']);
  const buttonInHeader = element(['main header', 'button']);

  it.each([
    ['a press on a header moves the window', { button: 0, detail: 1, target: header }, 'move'],
    ['a double-click on a header maximises it', { button: 0, detail: 2, target: header }, 'maximise'],
    ['a press on a control in the header is the control’s', { button: 0, detail: 2, target: buttonInHeader }, null],
    ['a press outside drag regions does nothing', { button: 0, detail: 1, target: element([]) }, null],
    ['the secondary button does nothing', { button: 2, detail: 1, target: header }, null],
  ])('%s', (_, press, want) => {
    expect(windowPress(press as unknown as Parameters<typeof windowPress>[0])).toBe(want);
  });
});
