import './testing/zone';
import { describe, expect, test } from 'vitest';
import {
  aboutRows,
  closingLine,
  credits,
  backupStatus,
  canFreeStorage,
  parseSection,
  previewCounts,
  relinked,
  storageRows,
  type BackupRequest,
} from './settings';
import type { BackupProgress } from './types';

describe('settings sections', () => {
  test.each([
    ['appearance', 'appearance'],
    ['backup', 'backup'],
    ['storage', 'storage'],
    [null, 'appearance'],
    ['', 'appearance'],
    ['Backup', 'appearance'],
    ['update', 'appearance'],
  ])('stored %j opens %s', (stored, want) => expect(parseSection(stored)).toBe(want));
});

describe('backup status', () => {
  const progress = (state: BackupProgress['state'], done: number, total: number): BackupProgress => ({ state, done, total });
  test.each<[BackupRequest, BackupProgress, string]>([
    ['backup', progress('running', 0, 0), 'Saving backup…'],
    ['backup', progress('running', 25, 100), 'Saving backup… 25%'],
    ['backup', progress('running', 999, 1000), 'Saving backup… 99%'],
    ['backup', progress('running', 150, 100), 'Saving backup… 100%'],
    ['backup', progress('done', 100, 100), 'Saving backup…'],
    ['preview', progress('running', 5, 10), 'Checking backup…'],
    ['folder', progress('done', 0, 0), 'Choosing folder…'],
    ['cancel', progress('done', 0, 0), 'Cancelling…'],
    ['restore', progress('done', 0, 0), 'Preparing restore…'],
  ])('%s with %j', (request, p, want) => expect(backupStatus(request, p)).toBe(want));

  test('counts use the grouping of the locale', () => {
    expect(previewCounts({ photos: 12345, people: 1, roots: [] })).toBe('12,345 photos · 1 people');
  });

  test('relinking a folder, choosing it again, and choosing its own path', () => {
    let map = relinked({}, '/old/a', '/new/a');
    expect(map).toEqual({ '/old/a': '/new/a' });
    map = relinked(map, '/old/b', '/new/b');
    expect(map).toEqual({ '/old/a': '/new/a', '/old/b': '/new/b' });
    expect(relinked(map, '/old/a', '/old/a')).toEqual({ '/old/b': '/new/b' });
    expect(relinked(map, '/old/b', '')).toEqual({ '/old/a': '/new/a' });
  });
});

describe('storage', () => {
  test.each([
    [{ previewBytes: 0, removableBytes: 0 }, { previews: 'No previews stored yet', removable: 'Nothing to clear' }],
    [{ previewBytes: 1536, removableBytes: 5 * 1024 * 1024 }, { previews: '1.5 KB · kept', removable: '5.0 MB' }],
  ])('rows of %j', (usage, want) => expect(storageRows(usage)).toEqual(want));

  test.each([
    [null, false, false],
    [{ previewBytes: 10, removableBytes: 0 }, false, false],
    [{ previewBytes: 10, removableBytes: 1 }, false, true],
    [{ previewBytes: 10, removableBytes: 1 }, true, false],
  ])('free storage offered for %j while busy=%s: %s', (usage, busy, want) => expect(canFreeStorage(usage, busy)).toBe(want));
});

describe('about rows', () => {
  const info = { version: 'v1.2.14.261117', system: 'Debian GNU/Linux 12', arch: 'x86_64', release: 'Debian GNU/Linux 12 (bookworm)' };
  test('every row when the answer is complete', () => {
    expect(aboutRows(info, false, 'this computer')).toEqual([
      { label: 'Version', value: 'v1.2.14.261117' },
      { label: 'Running on', value: 'Debian GNU/Linux 12 · x86_64' },
      { label: 'Build', value: 'Debian GNU/Linux 12 (bookworm)' },
      { label: 'Privacy', value: 'Your photos never leave this computer.' },
      { label: 'Publisher', value: 'Quelma' },
    ]);
  });
  test('unknown architecture and release leave their rows out', () => {
    const labels = aboutRows({ ...info, arch: '', release: '' }, false, 'this Mac').map((r) => r.label);
    expect(labels).toEqual(['Version', 'Privacy', 'Publisher']);
  });
  test('a failed call reads dev without a system row; an unanswered one waits', () => {
    expect(aboutRows(null, true, 'this computer')[0]).toEqual({ label: 'Version', value: 'dev' });
    expect(aboutRows(null, true, 'this computer').map((r) => r.label)).not.toContain('Running on');
    expect(aboutRows(null, false, 'this computer')[0].value).toBe('…');
  });
});

test('credits name the face models in use, or what became of them', () => {
  const maps = ' Maps by Protomaps, map data © OpenStreetMap contributors.';
  const engine = (ready: boolean, model: string, error = '') => ({ ready, provider: 'CPU', model, error });
  const cases: [string, ReturnType<typeof engine> | null, string][] = [
    ['not answered yet', null, 'Face detection models are still loading.'],
    ['loading', engine(false, ''), 'Face detection models are still loading.'],
    ['failed', engine(false, '', 'face models not found'), 'Face detection is unavailable: its models could not be loaded.'],
    [
      'with SFace',
      engine(true, 'yunet-2023mar+sface-2021dec'),
      'Face detection uses the YuNet and SFace models, run with ONNX Runtime.',
    ],
    [
      'with MobileFaceNet',
      engine(true, 'yunet-2023mar+mobilefacenet-112'),
      'Face detection uses the YuNet and MobileFaceNet models, run with ONNX Runtime.',
    ],
    [
      'a model not known here',
      engine(true, 'yunet-2023mar+arcface-r50'),
      'Face detection uses the YuNet and arcface-r50 models, run with ONNX Runtime.',
    ],
  ];
  for (const [name, info, faces] of cases) expect(credits(info), name).toBe(faces + maps);
});

test('closing line', () => {
  expect(closingLine(2026)).toBe('© 2026 Quelma');
});
