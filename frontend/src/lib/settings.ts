// The settings and about screens' texts and choices, apart from the components so that they can
// be tested: the sections, the backup section's status line, the storage rows and the about rows.
import { formatBytes, formatNumber } from './format';
import { percentOf } from './state/activity';
import type { AboutInfo, BackupPreview, BackupProgress, FaceEngineInfo, StorageInfo } from './types';

export type SettingsSection = 'appearance' | 'backup' | 'storage';

export const settingsSections: readonly { id: SettingsSection; label: string }[] = [
  { id: 'appearance', label: 'Appearance' },
  { id: 'backup', label: 'Backup' },
  { id: 'storage', label: 'Storage' },
];

/** The stored section; anything else opens the first. */
export function parseSection(text: string | null): SettingsSection {
  return settingsSections.find((s) => s.id === text)?.id ?? 'appearance';
}

/** A request of the backup section while it runs. */
export type BackupRequest = 'backup' | 'preview' | 'folder' | 'cancel' | 'restore';

/** The status line of a running request; the backup's percent while its progress has a total. */
export function backupStatus(request: BackupRequest, progress: BackupProgress): string {
  switch (request) {
    case 'backup': {
      const percent = progress.state === 'running' ? percentOf(progress.done, progress.total) : null;
      return percent === null ? 'Saving backup…' : `Saving backup… ${percent}%`;
    }
    case 'preview':
      return 'Checking backup…';
    case 'folder':
      return 'Choosing folder…';
    case 'cancel':
      return 'Cancelling…';
    case 'restore':
      return 'Preparing restore…';
  }
}

/** "1,234 photos · 5 people". */
export function previewCounts(preview: BackupPreview): string {
  return `${formatNumber(preview.photos)} photos · ${formatNumber(preview.people)} people`;
}

/** The relink map with a chosen folder; choosing the folder the backup knew removes the entry. */
export function relinked(map: Record<string, string>, root: string, folder: string): Record<string, string> {
  const next = { ...map };
  if (!folder || folder === root) delete next[root];
  else next[root] = folder;
  return next;
}

export interface StorageRows {
  previews: string;
  removable: string;
}

/** The two figures of the storage section ("Measuring storage…" is shown before they exist). */
export function storageRows(usage: StorageInfo): StorageRows {
  return {
    previews: usage.previewBytes > 0 ? `${formatBytes(usage.previewBytes)} · kept` : 'No previews stored yet',
    removable: usage.removableBytes > 0 ? formatBytes(usage.removableBytes) : 'Nothing to clear',
  };
}

/** "Free up storage" is offered once the usage is known, something can be freed and no storage call runs. */
export function canFreeStorage(usage: StorageInfo | null, busy: boolean): boolean {
  return !busy && usage !== null && usage.removableBytes > 0;
}

export interface AboutRow {
  label: string;
  value: string;
}

export const publisher = 'Quelma';
export const website = { name: 'quelma.app', address: 'https://quelma.app' };

/**
 * The about screen's list: the version, where it runs (when the architecture is known), the build
 * (when known), privacy and the publisher. Without an answer the version reads "dev" and only the
 * rows that need no answer stay.
 */
export function aboutRows(info: AboutInfo | null, failed: boolean, computer: string): AboutRow[] {
  const version = failed ? 'dev' : (info?.version ?? '…');
  const rows: AboutRow[] = [{ label: 'Version', value: version }];
  if (info && !failed) {
    if (info.arch) rows.push({ label: 'Running on', value: `${info.system} · ${info.arch}` });
    if (info.release) rows.push({ label: 'Build', value: info.release });
  }
  rows.push({ label: 'Privacy', value: `Your photos never leave ${computer}.` });
  rows.push({ label: 'Publisher', value: publisher });
  return rows;
}

// The models' names as the engine gives them ("yunet-2023mar+mobilefacenet-112"), spelt as
// their authors do; a model not known here keeps the engine's name.
const modelNames: Record<string, string> = {
  yunet: 'YuNet',
  sface: 'SFace',
  mobilefacenet: 'MobileFaceNet',
};

/**
 * The about screen's credits: the face models the engine actually loaded, or what became of them.
 * `engine` is null until the engine has answered.
 */
export function credits(engine: FaceEngineInfo | null): string {
  let faces: string;
  if (engine?.ready) {
    const models = engine.model
      .split('+')
      .filter((m) => m)
      .map((m) => modelNames[m.split('-')[0]] ?? m);
    const list = models.length > 1 ? `${models.slice(0, -1).join(', ')} and ${models.at(-1)}` : models[0];
    faces = `Face detection uses the ${list} models, run with ONNX Runtime.`;
  } else if (engine?.error) {
    faces = 'Face detection is unavailable: its models could not be loaded.';
  } else {
    faces = 'Face detection models are still loading.';
  }
  return `${faces} Maps by Protomaps, map data \u00a9 OpenStreetMap contributors.`;
}

/** The about screen's closing line. */
export function closingLine(year: number): string {
  return `\u00a9 ${year} ${publisher}`;
}

/** The arrow before the folder chosen for a root of the backup. */
export const relinkArrow = '\u2192 ';
