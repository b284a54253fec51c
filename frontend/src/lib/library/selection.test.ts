import { describe, expect, it } from 'vitest';
import { click, keepShown, tagsOnAll, type ClickInput } from './selection';

const shown = [10, 11, 12, 13, 14];
const base: ClickInput = {
  id: 12,
  shown,
  shift: false,
  command: false,
  selectMode: false,
  selected: new Set(),
  anchor: null,
  closedStackHead: false,
};

describe('clicks on a cell', () => {
  it.each<[string, Partial<ClickInput>, unknown]>([
    ['shift with no earlier click selects from the first', { shift: true }, { action: 'select', selected: new Set([10, 11, 12]), anchor: null }],
    ['shift ranges backwards from the anchor and keeps it', { shift: true, id: 11, anchor: 13, selected: new Set([14]) }, { action: 'select', selected: new Set([14, 11, 12, 13]), anchor: 13 }],
    ['select mode toggles on', { selectMode: true }, { action: 'select', selected: new Set([12]), anchor: 12 }],
    ['command toggles off', { command: true, selected: new Set([12, 13]) }, { action: 'select', selected: new Set([13]), anchor: 12 }],
    ['a selection makes a plain click toggle', { selected: new Set([10]) }, { action: 'select', selected: new Set([10, 12]), anchor: 12 }],
    ['a plain click opens the viewer at the photo', {}, { action: 'open-viewer', anchor: 12, index: 2 }],
    ['a closed stack head opens the stack', { closedStackHead: true }, { action: 'open-stack', anchor: 12 }],
  ])('%s', (_, change, expected) => {
    expect(click({ ...base, ...change })).toEqual(expected);
  });
});

describe('after the list changes', () => {
  it('keeps only ids still shown', () => {
    expect(keepShown(new Set([1, 2, 3]), [3, 4, 1])).toEqual(new Set([1, 3]));
  });
  it('excludes from the tag field only the tags every selected photo has', () => {
    expect(tagsOnAll([{ id: 1, count: 3 }, { id: 2, count: 1 }], 3)).toEqual([1]);
  });
});
