import { describe, expect, it } from 'vitest';
import { reviewKey } from './keys';

const base = { key: 'Enter', command: false, alt: false, elsewhere: false, finished: false, hasNext: false, asking: false, marked: 0 };

describe('review keys', () => {
  it.each([
    ['Enter confirms the page with nothing marked', {}, 'confirm-page'],
    ['Enter removes the marked faces', { marked: 2 }, 'remove'],
    ['Enter answers the confirm-all question', { asking: true, marked: 2 }, 'confirm-all'],
    ['Enter goes to the next person when done', { finished: true, hasNext: true }, 'next-person'],
    ['Enter does nothing when done and nobody is next', { finished: true }, 'ignore'],
    ['the command key with Z undoes', { key: 'z', command: true }, 'undo'],
    ['the command key with Shift-Z undoes', { key: 'Z', command: true }, 'undo'],
    ['the arrows turn pages', { key: 'ArrowLeft' }, 'previous-page'],
    ['the arrows turn pages', { key: 'ArrowRight' }, 'next-page'],
    ['Escape closes the question first', { key: 'Escape', asking: true, marked: 1 }, 'close-question'],
    ['Escape then clears the marks', { key: 'Escape', marked: 1 }, 'clear-marks'],
    ['Escape last leaves the detail', { key: 'Escape' }, 'leave'],
    ['keys of the viewer, forms, fields and dialogs are theirs', { elsewhere: true }, 'ignore'],
    ['undo too', { key: 'z', command: true, elsewhere: true }, 'ignore'],
    ['Enter with the command key is not Enter', { command: true }, 'ignore'],
    ['other keys pass', { key: 'a' }, 'ignore'],
  ] as const)('%s', (_, change, want) => {
    expect(reviewKey({ ...base, ...change })).toBe(want);
  });
});
