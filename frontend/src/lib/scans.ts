// The words of the Scans screen: job states, the status of a scanned folder, job summaries and
// problem notes. Pure functions of the back end's records, so they can be checked case by case.
import { counted, dateTime, folderLabel, formatNumber } from './format';
import type { JobInfo, Problem, RootInfo, ScanProgress } from './types';

export const jobStateLabels: Record<string, string> = {
  queued: 'Queued',
  walking: 'Finding photos',
  running: 'Reading photos',
  done: 'Done',
  failed: 'Failed',
  cancelled: 'Cancelled',
};

export function jobStateLabel(state: string): string {
  return jobStateLabels[state] ?? 'Stopped';
}

/** The colour role of a job state. */
export function jobStateColour(state: string): 'good' | 'bad' | 'muted' | 'accent' {
  if (state === 'done') return 'good';
  if (state === 'failed') return 'bad';
  if (state === 'cancelled') return 'muted';
  return 'accent';
}

export const photoTypes = ['jpg', 'jpeg', 'png', 'heic', 'heif', 'webp'];
export const videoTypes = [
  'mov', 'mp4', 'm4v', '3gp', 'avi', 'mkv', 'webm', 'wmv', 'mpg', 'mpeg', 'mts', 'm2ts', 'flv', 'ogv',
];
export const typeGroups = [
  { name: 'Photos', types: photoTypes },
  { name: 'Videos', types: videoTypes },
];

export interface SkipSwitch {
  key: 'skipHidden' | 'skipPhotosLibrary' | 'skipDev' | 'skipCloudOnly';
  label: string;
  macOnly: boolean;
}

export const skipSwitches: SkipSwitch[] = [
  { key: 'skipHidden', label: 'Hidden and system folders', macOnly: false },
  { key: 'skipPhotosLibrary', label: 'Apple Photos libraries', macOnly: true },
  { key: 'skipDev', label: 'Developer folders', macOnly: false },
  { key: 'skipCloudOnly', label: 'Photos only in iCloud (reading them downloads them)', macOnly: true },
];

export function skipSwitchesFor(mac: boolean): SkipSwitch[] {
  return skipSwitches.filter((s) => mac || !s.macOnly);
}

/** The selected types with every type of a group added ("All") or removed ("None"). */
export function toggleGroup(selected: string[], group: string[]): string[] {
  const all = group.every((t) => selected.includes(t));
  if (all) return selected.filter((t) => !group.includes(t));
  return [...selected, ...group.filter((t) => !selected.includes(t))];
}

export function toggleType(selected: string[], type: string): string[] {
  return selected.includes(type) ? selected.filter((t) => t !== type) : [...selected, type];
}

/** The job whose state a folder's row reflects: the current job if it is this folder's, else its newest stored one. */
export function latestJobState(
  root: RootInfo,
  current: ScanProgress | null,
  jobs: JobInfo[],
): string | null {
  if (current && current.rootId === root.id) return current.state;
  // The back end lists jobs newest first.
  const newest = jobs.find((j) => j.rootId === root.id);
  return newest ? newest.state : null;
}

/** The status line of a folder, first match wins. */
export function folderStatus(root: RootInfo, jobState: string | null): string {
  switch (jobState) {
    case 'queued':
      return 'Waiting to scan this folder';
    case 'walking':
      return 'Looking for photos…';
    case 'paused':
      return 'Scan paused';
    case 'failed':
      return 'Scan couldn’t finish';
    case 'cancelled':
      return 'Scan stopped before photos were added';
  }
  if (jobState === 'running' || root.pending > 0) return 'Getting your photos ready…';
  if (root.inCloud > 0) return 'Photos are waiting in iCloud';
  if (root.failed > 0 || root.skipped > 0) return 'No photos added';
  if (root.missing > 0) return 'Photos are no longer available in this folder';
  if (root.lastScanAt > 0) return 'No photos found in this folder';
  return 'Ready to scan';
}

/** True when a finished scan of the folder found nothing to add: the row suggests other file types. */
export function showsNothingFoundHint(
  root: RootInfo,
  newestJob: JobInfo | undefined,
  scanningNow: boolean,
): boolean {
  return (
    root.lastScanAt > 0 &&
    newestJob?.state === 'done' &&
    !scanningNow &&
    root.done + root.pending + root.inCloud + root.failed + root.skipped + root.missing === 0
  );
}

/**
 * What follows the folder of a history line when the folder has since become part of another
 * root: " · scanned separately, now in ~/Pictures" (leading space included), else nothing.
 */
export function partOfNote(job: Pick<JobInfo, 'partOf'>): string {
  return job.partOf ? ` · scanned separately, now in ${folderLabel(job.partOf)}` : '';
}

/** The summary of a job in the history. */
export function jobSummary(job: JobInfo): string {
  if (job.state === 'done') {
    if (job.progress === 0 && job.inCloud > 0 && job.inCloud === job.found) {
      return `${counted(job.inCloud, 'photo')} waiting in iCloud`;
    }
    let text: string;
    if (job.progress > 0) text = `${counted(job.progress, 'photo')} read`;
    else if (job.total > 0) text = 'No photos added';
    else if (job.found > 0) text = 'Already up to date';
    else text = 'No photos found';
    if (job.inCloud > 0) text += ` · ${counted(job.inCloud, 'photo')} in iCloud`;
    return text;
  }
  if (job.progress > 0) return `${formatNumber(job.progress)} of ${formatNumber(job.total)} photos read`;
  return '';
}

/** The last moment a Date can hold, in seconds. */
const LATEST_DATE_SECONDS = 8.64e12;

/** The sentence under a problem file. */
export function problemMessage(problem: Problem, now = Date.now() / 1000): string {
  // Folders the walk could not read come with negative ids, apart from every photo's.
  if (problem.id < 0) return 'Couldn’t read this folder. Quelma tries it again in the next scan.';
  if (problem.status === 'skipped') return 'This photo was skipped.';
  // A retry time beyond any date: the program ended while reading the file, so only the person
  // has it read again.
  if (problem.retryAfter > LATEST_DATE_SECONDS) {
    return 'Quelma stopped while reading this photo, so it isn’t read again until you choose Try again.';
  }
  if (problem.retryAfter > now) {
    return `Couldn’t read this photo. Quelma tries it again in a scan after ${dateTime(problem.retryAfter)}, or now with Try again.`;
  }
  return 'Couldn’t read this photo. Quelma tries it again in the next scan.';
}

/** "3 failed · 1 skipped". */
export function problemCounts(root: RootInfo): string {
  const parts: string[] = [];
  if (root.failed > 0) parts.push(`${formatNumber(root.failed)} failed`);
  if (root.skipped > 0) parts.push(`${formatNumber(root.skipped)} skipped`);
  return parts.join(' · ');
}

/** The counters of the current job shown after its main line, each only when not zero. */
export function jobCounters(p: ScanProgress): string[] {
  const list: [number, string][] = [
    [p.new, ' new'],
    [p.changed, ' changed'],
    [p.moved, ' moved'],
    [p.missing, ' missing'],
    [p.inCloud, ' only in iCloud, skipped'],
    [p.faces, ' faces'],
  ];
  return list.filter(([n]) => n > 0).map(([n, word]) => `${formatNumber(n)}${word}`);
}

/** The main line of the current job. */
export function currentJobLine(p: ScanProgress): string {
  if (p.state === 'running' && p.done > 0) {
    return `${formatNumber(p.done)} of ${formatNumber(p.total)} photos read`;
  }
  if (p.found > 0) return `${counted(p.found, 'photo')} found`;
  return p.state === 'queued' ? 'Your scan will start shortly.' : 'Looking for photos in this folder…';
}
