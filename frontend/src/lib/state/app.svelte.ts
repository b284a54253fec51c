// appState: the one shared store of the page. Screens read it; the back end's events keep it
// current. Everything that must outlive a screen change lives here.
import { SvelteMap } from 'svelte/reactivity';
import type {
  BackupProgress,
  DescribeProgress,
  FaceEngineInfo,
  Filter,
  JobInfo,
  PeopleIndexProgress,
  ScanProgress,
} from '../types';

export type Screen =
  | 'library'
  | 'people'
  | 'tags'
  | 'relations'
  | 'places'
  | 'timeline'
  | 'scans'
  | 'settings'
  | 'about';

const screens: readonly Screen[] = ['library', 'people', 'tags', 'relations', 'places', 'timeline', 'scans', 'settings', 'about'];

/**
 * The screen named by the page address's fragment ("#people"), or null. The page keeps its
 * screen there, so that a reload (the shell's, after the page's process ended) comes back to it.
 */
export function screenFromAddress(hash: string): Screen | null {
  const name = hash.startsWith('#') ? hash.slice(1) : hash;
  return (screens as readonly string[]).includes(name) ? (name as Screen) : null;
}

export interface PeopleView {
  kind: 'person' | 'group' | 'ungrouped';
  id: number;
}

export const emptyFilter: Readonly<Filter> = Object.freeze({
  people: [],
  peopleMode: 'all',
  tags: [],
  tagsMode: 'all',
  folder: '',
  from: 0,
  to: 0,
  area: null,
  content: '',
});

export const contentLabels: Record<string, string> = {
  photo: 'Photos',
  screenshot: 'Screenshots',
  graphic: 'Graphics',
};

/** A filter narrows the library when any of its fields is set. */
export function filterActive(f: Filter): boolean {
  return (
    (f.people?.length ?? 0) > 0 ||
    (f.tags?.length ?? 0) > 0 ||
    !!f.folder ||
    f.from !== 0 ||
    f.to !== 0 ||
    (Array.isArray(f.area) && f.area.length === 4) ||
    !!f.content
  );
}

export const idlePeopleIndex: PeopleIndexProgress = {
  sequence: 0,
  state: 'idle',
  stage: '',
  percent: 0,
  done: 0,
  total: 0,
  remainingSeconds: -1,
  pending: false,
  error: '',
};

/** The progress record a stored job stands for until its first event arrives. */
export function progressFromJob(job: JobInfo): ScanProgress {
  return {
    jobId: job.id,
    rootId: job.rootId,
    root: job.root,
    state: job.state,
    found: job.found,
    total: job.total,
    done: job.progress,
    failed: 0,
    skipped: 0,
    new: 0,
    changed: 0,
    moved: 0,
    missing: 0,
    faces: 0,
    inCloud: job.inCloud,
    error: job.error,
  };
}

const unfinished = new Set(['queued', 'walking', 'running']);

/** The job shown as current: the first walking or running one, else the first queued one. */
export function currentJobOf(jobs: Iterable<ScanProgress>): ScanProgress | null {
  let queued: ScanProgress | null = null;
  for (const job of jobs) {
    if (job.state === 'walking' || job.state === 'running') return job;
    if (job.state === 'queued' && !queued) queued = job;
  }
  return queued;
}

export class AppState {
  screen = $state<Screen>('library');
  photoPreviewOpen = $state(false);
  libraryVersion = $state(0);
  jobs = new SvelteMap<number, ScanProgress>();
  sheet = $state<{ path: string } | null>(null);
  tagsVersion = $state(0);
  filter = $state<Filter>({ ...emptyFilter });
  peopleVersion = $state(0);
  peopleIndexReady = $state(false);
  peopleIndex = $state<PeopleIndexProgress>({ ...idlePeopleIndex });
  backup = $state<BackupProgress>({ state: 'idle' as BackupProgress['state'], done: 0, total: 0 });
  describing = $state<DescribeProgress>({ state: 'idle', done: 0, total: 0 });
  peopleView = $state<PeopleView | null>(null);
  engine = $state<FaceEngineInfo | null>(null);

  currentJob = $derived(currentJobOf(this.jobs.values()));

  /** Stores the newest progress of a job. */
  applyScanProgress(p: ScanProgress): void {
    this.jobs.set(p.jobId, p);
  }

  /** Adds the unfinished jobs the back end knows of, without replacing what events already told. */
  seedJobs(jobs: JobInfo[]): void {
    for (const job of jobs) {
      if (this.jobs.has(job.id) || !unfinished.has(job.state)) continue;
      this.jobs.set(job.id, progressFromJob(job));
    }
  }

  /** Keeps the status with the highest sequence; an equal sequence replaces. */
  applyPeopleIndex(p: PeopleIndexProgress): void {
    if (p.sequence < this.peopleIndex.sequence) return;
    this.peopleIndex = p;
    this.peopleIndexReady = true;
  }

  /** The answer of App.Describing counts only while nothing newer arrived and the pass runs. */
  applyDescribingAnswer(p: DescribeProgress): void {
    if (this.describing.state === 'idle' && p.state === 'running') this.describing = p;
  }

  /** Switches screen; choosing the people screen again also closes its open detail. */
  switchScreen(screen: Screen): void {
    if (screen === this.screen && screen === 'people') this.peopleView = null;
    this.screen = screen;
  }

  /** Shows the library filtered by `fields` alone. */
  showInLibrary(fields: Partial<Filter>): void {
    this.filter = { ...emptyFilter, people: [], tags: [], ...fields };
    this.screen = 'library';
  }

  /** Opens the new-scan dialog for `path` ("" asks for a folder) unless one is open. */
  openSheet(path = ''): void {
    if (!this.sheet) this.sheet = { path };
  }
}

export const appState = new AppState();
