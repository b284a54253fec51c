import { describe, expect, it } from 'vitest';
import { faceCount, personCardLine, reviewAllTitle, selectedText, splitSuffix, stepMessage, takenMessage, takenTitle, undoArguments, type ReviewStep } from './texts';

describe('counts', () => {
  it.each([
    [1, '1 face'],
    [0, '0 faces'],
    [2, '2 faces'],
  ])('%d', (n, want) => expect(faceCount(n)).toBe(want));

  it('reads the person cards and the review title', () => {
    expect(personCardLine(1, 0)).toBe('1 photo');
    expect(personCardLine(12, 3)).toBe('12 photos · 3 to confirm');
    expect(reviewAllTitle(5, 1)).toBe('5 automatic matches across 1 person');
    expect(reviewAllTitle(9, 2)).toBe('9 automatic matches across 2 people');
  });

  it('says All only when every one of more than one face is selected', () => {
    expect(selectedText(1, 1)).toBe('1 selected');
    expect(selectedText(2, 5)).toBe('2 selected');
    expect(selectedText(5, 5)).toBe('All 5 selected');
  });
});

describe('review messages', () => {
  const step = (kind: ReviewStep['kind'], faces: number[], split: ReviewStep['split'] = null, to?: string): ReviewStep => ({
    kind,
    faces,
    split,
    to,
  });
  it.each<[ReviewStep, string]>([
    [step('removed', [1]), 'Removed 1 face from Anna'],
    [step('confirmed', [1, 2, 3]), 'Confirmed 3 faces as Anna'],
    [step('moved', [4, 5], null, 'Bert'), 'Moved 2 faces to Bert'],
    [step('not-a-face', [6]), 'Marked 1 face as not a face'],
    [step('removed', [1, 2], { waiting: [7], confirmed: null }), 'Removed 2 faces from Anna, and 1 that look like them'],
    [
      step('moved', [1], { waiting: [7, 8], confirmed: [9] }, 'Bert'),
      'Moved 1 face to Bert, and 3 that look like them (1 confirmed earlier)',
    ],
    [step('confirmed', [1], { waiting: [], confirmed: [] }), 'Confirmed 1 face as Anna'],
  ])('%j', (s, want) => expect(stepMessage(s, 'Anna')).toBe(want));

  it('adds nothing for an empty or missing split', () => {
    expect(splitSuffix(null)).toBe('');
    expect(splitSuffix({ waiting: null, confirmed: null })).toBe('');
  });

  it('tells about faces recognition took, in one and in many', () => {
    expect(takenMessage(1, 'Anna')).toBe(
      'Recognition took 1 face off Anna while you were on this page. It stays here, marked, until you confirm or turn the page.',
    );
    expect(takenMessage(3, 'Anna')).toBe(
      'Recognition took 3 faces off Anna while you were on this page. They stay here, marked, until you confirm or turn the page.',
    );
    expect(takenTitle('Anna')).toBe(
      'Recognition took this face off Anna while you were on this page. Confirm the page to keep it, or click if it isn’t Anna.',
    );
  });
});

describe('undo', () => {
  it('passes the acted faces and the waiting ones that left with them; the earlier confirmed apart', () => {
    expect(
      undoArguments({ kind: 'removed', faces: [1, 2], split: { waiting: [7, 8], confirmed: [9] } }),
    ).toEqual({ faceIds: [1, 2, 7, 8], confirmedEarlier: [9] });
  });
  it('copes with the lists a split leaves null', () => {
    expect(undoArguments({ kind: 'not-a-face', faces: [3], split: null })).toEqual({ faceIds: [3], confirmedEarlier: [] });
    expect(undoArguments({ kind: 'moved', faces: [3], split: { waiting: null, confirmed: null } })).toEqual({
      faceIds: [3],
      confirmedEarlier: [],
    });
  });
});
