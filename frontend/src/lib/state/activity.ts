// What the background-activity strip shows: which activities run, which one the edge stands
// for, and the texts of their rows.
import { formatNumber } from '../format';
import type { BackupProgress, DescribeProgress, PeopleIndexProgress, ScanProgress } from '../types';

export type ActivityKind = 'backup' | 'scan' | 'describe' | 'people';

export interface ActivityInput {
  currentJob: ScanProgress | null;
  /** Every job in the store, for the count of other queued ones. */
  jobs: ScanProgress[];
  peopleIndex: PeopleIndexProgress;
  backup: BackupProgress;
  describing: DescribeProgress;
}

export function backupRuns(a: ActivityInput): boolean {
  return a.backup.state === 'running';
}
export function peopleRuns(a: ActivityInput): boolean {
  return a.peopleIndex.state === 'queued' || a.peopleIndex.state === 'running';
}
export function describeRuns(a: ActivityInput): boolean {
  return a.describing.state === 'running' && a.describing.total > 0;
}

/** The running activities in the order of the details panel. */
export function runningActivities(a: ActivityInput): ActivityKind[] {
  const list: ActivityKind[] = [];
  if (backupRuns(a)) list.push('backup');
  if (a.currentJob) list.push('scan');
  if (describeRuns(a)) list.push('describe');
  if (peopleRuns(a)) list.push('people');
  return list;
}

/** The activity the edge stands for, or null when nothing runs. */
export function primaryActivity(a: ActivityInput): ActivityKind | null {
  if (backupRuns(a)) return 'backup';
  const onlyQueued = a.currentJob?.state === 'queued';
  if (a.currentJob && !(onlyQueued && peopleRuns(a))) return 'scan';
  if (describeRuns(a) && !peopleRuns(a)) return 'describe';
  if (peopleRuns(a)) return 'people';
  if (describeRuns(a)) return 'describe';
  return null;
}

/** done / total as a whole percent within 0-100, or null while the total is unknown. */
export function percentOf(done: number, total: number): number | null {
  if (!(total > 0)) return null;
  return Math.min(100, Math.max(0, Math.floor((done / total) * 100)));
}

/** The people index's own percent, rounded down and never 100 while it runs. */
export function peoplePercent(percent: number): number {
  return Math.min(99, Math.max(0, Math.floor(percent || 0)));
}

/** "42% · 420 / 1,000". */
export function progressText(done: number, total: number): string {
  return `${percentOf(done, total) ?? 0}% · ${formatNumber(done)} / ${formatNumber(total)}`;
}

const stageTexts: Record<string, string> = {
  sources: 'Checking photo sources',
  screening: 'Checking face quality',
  loading: 'Finding familiar faces',
  learning: 'Updating people from your corrections',
  comparing: 'Comparing faces across your library',
  grouping: 'Organizing similar faces',
  matching: 'Matching faces with people you named',
  saving: 'Saving updated people',
};

export function stageText(stage: string): string {
  return stageTexts[stage] ?? 'Updating your people';
}

/** "Less than a minute remaining", "About 5 min remaining", "About 2 hr 5 min remaining". */
export function timeLeft(seconds: number, word = ' remaining'): string {
  if (seconds < 0) return 'Estimating time remaining…';
  if (seconds < 60) return `Less than a minute${word}`;
  const minutes = Math.ceil(seconds / 60);
  if (minutes < 60) return `About ${minutes} min${word}`;
  const hours = Math.floor(minutes / 60);
  const rest = minutes % 60;
  return `About ${hours} hr${rest ? ` ${rest} min` : ''}${word}`;
}

/** The name of an activity as the edge's accessible label says it. */
export function activityName(kind: ActivityKind, a: ActivityInput): string {
  switch (kind) {
    case 'backup':
      return 'Saving backup';
    case 'scan':
      return a.currentJob?.state === 'walking'
        ? 'Finding photos'
        : a.currentJob?.state === 'queued'
          ? 'Scan queued'
          : 'Scanning photos';
    case 'describe':
      return 'Sorting photos';
    case 'people':
      return 'Updating people';
  }
}

/** The percent the edge shows for an activity, or null when its progress is not known. */
export function activityPercent(kind: ActivityKind, a: ActivityInput): number | null {
  switch (kind) {
    case 'backup':
      return percentOf(a.backup.done, a.backup.total);
    case 'scan': {
      const job = a.currentJob;
      if (!job || job.state !== 'running') return null;
      return percentOf(job.done, job.total);
    }
    case 'describe':
      return percentOf(a.describing.done, a.describing.total);
    case 'people':
      return a.peopleIndex.state === 'running' ? peoplePercent(a.peopleIndex.percent) : null;
  }
}

/** The edge's accessible label. */
export function edgeLabel(a: ActivityInput): string {
  const kind = primaryActivity(a);
  if (!kind) return '';
  const percent = activityPercent(kind, a);
  const known = percent === null ? '' : `, ${percent}% complete`;
  return `${activityName(kind, a)}${known}. Background activity details.`;
}

/** Number of queued jobs other than the current one. */
export function otherQueued(a: ActivityInput): number {
  return a.jobs.filter((j) => j.state === 'queued' && j.jobId !== a.currentJob?.jobId).length;
}
