// The README is what a new user reads first: what it promises must be what the page offers.
import { describe, expect, it } from 'vitest';
import readme from '../../../README.md?raw';
import scansScreen from './screens/ScansScreen.svelte?raw';
import api from './api.ts?raw';
import { photoTypes, videoTypes } from './scans';

// The formats a user can name, as the file types of the new-scan dialog spell them.
const formats: Record<string, string[]> = {
  JPEG: ['jpg', 'jpeg'],
  PNG: ['png'],
  WebP: ['webp'],
  TIFF: ['tif', 'tiff'],
  GIF: ['gif'],
  'HEIC/HEIF': ['heic', 'heif'],
  MOV: ['mov'],
  MP4: ['mp4'],
  M4V: ['m4v'],
  '3GP': ['3gp'],
  AVI: ['avi'],
  MKV: ['mkv'],
  WebM: ['webm'],
  WMV: ['wmv'],
  MPEG: ['mpg', 'mpeg'],
  'MTS/M2TS': ['mts', 'm2ts'],
  FLV: ['flv'],
  OGV: ['ogv'],
};

describe('the README', () => {
  const offered = new Set([...photoTypes, ...videoTypes]);
  // The sentence that lists what is read: "It reads ...: <formats>; not ...".
  const reads = /It reads the file types[^:]*:([^;]*);/.exec(readme)?.[1] ?? '';

  it('lists the formats it reads', () => {
    expect(reads).not.toBe('');
  });

  it.each(Object.entries(formats))('names %s as read only when the new-scan dialog offers it', (name, types) => {
    const named = new RegExp(`(^|[\\s,])${name.replace('/', '\\/')}([\\s,]|$)`).test(reads);
    expect(named).toBe(types.some((t) => offered.has(t)));
  });

  it('promises pausing a scan only where the scans screen offers it', () => {
    const offersPause = /PauseJob/.test(api) && /Pause/.test(scansScreen);
    expect(/\bpaus/i.test(readme)).toBe(offersPause);
  });
});
