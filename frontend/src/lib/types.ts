// Records the back end sends to the page (JSON keys as the back end writes them).

export interface ScanProgress {
  jobId: number;
  rootId: number;
  root: string;
  state: string;
  found: number;
  total: number;
  done: number;
  failed: number;
  skipped: number;
  new: number;
  changed: number;
  moved: number;
  missing: number;
  faces: number;
  inCloud: number;
  error?: string;
}

export interface DescribeProgress {
  state: 'running' | 'idle';
  done: number;
  total: number;
}

export interface PeopleIndexProgress {
  sequence: number;
  state: 'idle' | 'queued' | 'running' | 'failed';
  stage: string;
  percent: number;
  done: number;
  total: number;
  remainingSeconds: number;
  pending: boolean;
  error: string;
}

export interface FaceEngineInfo {
  ready: boolean;
  provider: string;
  model: string;
  error: string;
}

export interface BackupProgress {
  state: 'running' | 'done' | 'failed';
  done: number;
  total: number;
}

export interface MapsProgress {
  state: 'planning' | 'downloading' | 'done' | 'failed' | 'cancelled';
  tiles: number;
  done: number;
  bytes: number;
  error?: string;
}

/** A covered map area in degrees. */
export interface MapArea {
  w: number;
  s: number;
  e: number;
  n: number;
}

/** The stored offline map (App.MapStatus). */
export interface MapStatus {
  tiles: number;
  bytes: number;
  areas: MapArea[];
  source: string;
  running: boolean;
  last: MapsProgress;
  /** The deepest zoom the stored map holds tiles for. */
  maxzoom: number;
}

/** What a map download would fetch (App.PlanMaps). */
export interface MapPlan {
  areas: MapArea[];
  tiles: number;
  bytes: number;
  have: number;
  source: string;
  located: number;
}

export interface UpdateProgress {
  done: number;
  total: number;
}

/** The scan options of a folder (JSON keys as stored with roots and jobs). */
export interface ScanOptions {
  scope: string;
  skipHidden: boolean;
  skipPhotosLibrary: boolean;
  skipDev: boolean;
  skipCloudOnly: boolean;
  /** Extensions without the dot; null means the default types. */
  types: string[] | null;
  typesVersion: number;
}

/** One scanned folder with its counts (App.Roots). */
export interface RootInfo {
  id: number;
  path: string;
  lastScanAt: number;
  options: ScanOptions;
  reachable: boolean;
  done: number;
  pending: number;
  failed: number;
  skipped: number;
  missing: number;
  faces: number;
  inCloud: number;
  needFaces: number;
}

/** One stored scan job (App.Jobs). */
export interface JobInfo {
  id: number;
  rootId: number;
  root: string;
  state: string;
  progress: number;
  total: number;
  found: number;
  inCloud: number;
  createdAt: number;
  finishedAt: number;
  error: string;
  partOf: string;
}

/** A file that failed or was skipped (App.Problems). */
export interface Problem {
  id: number;
  path: string;
  status: 'failed' | 'skipped';
  error: string;
  retryAfter: number;
}

/** The browsing filter shared by the library, people, timeline and places screens. */
export interface Filter {
  people: number[];
  peopleMode: string;
  tags: number[];
  tagsMode: string;
  folder: string;
  from: number;
  to: number;
  area: number[] | null;
  content: string;
}

/** A person's name for the name suggestions (App.PeopleNames). */
export interface PersonName {
  id: number;
  name: string;
}

/** A named person with counts (App.PeopleOverview, App.PeopleNames, App.NextToConfirm). */
export interface Person extends PersonName {
  cover: number;
  faces: number;
  photos: number;
  /** Automatic matches waiting for confirmation. */
  auto: number;
  hidden: boolean;
}

/** An unnamed group the back end formed: its best faces as the sample. */
export interface FaceGroup {
  id: number;
  faces: number;
  sample: number[];
}

/** App.PeopleOverview: named people, unnamed groups and the faces in no group. */
export interface PeopleOverview {
  people: Person[];
  groups: FaceGroup[];
  ungrouped: number;
  total: number;
}

/** One face of a person, a group or the ungrouped faces (App.PeopleFaces). */
export interface PeopleFace {
  id: number;
  photo: number;
  takenAt: number;
  modifiedAt: number;
  quality: number;
  assignedBy: 'user' | 'auto' | '';
  accepted: boolean;
  person: number;
  score: number;
}

/** Faces that left a person together with the chosen ones (either list may be null). */
export interface Split {
  waiting: number[] | null;
  confirmed: number[] | null;
}

/** A tag with its photo count (App.FilterOptions' tags). */
export interface TagCount {
  id: number;
  name: string;
  count: number;
}

/** One person's photos per local month, months ascending (App.Timeline). */
export interface Series {
  person: number;
  months: { month: string; count: number }[];
}

/** Who appears with whom (App.CoOccurrence): people not hidden, and the pairs sharing photos. */
export interface Graph {
  nodes: { id: number; name: string; cover: number; photos: number }[];
  edges: { a: number; b: number; photos: number }[];
}

/** App.Library's answer: compact rows [id, folder index, taken, mtime, length, content code]. */
export interface LibraryData {
  dirs: string[];
  photos: number[][];
  stacks: number[][];
  sections: { label: string; ids: number[] }[];
}

/** One person or tag of the filter facets. */
export interface FacetOption {
  id: number;
  name: string;
  cover: number;
  photos: number;
}

/** App.FilterOptions / App.FilterOptionsFor: what the filter bar offers. */
export interface FilterChoices {
  people: FacetOption[];
  tags: FacetOption[];
  folders: { path: string; photos: number }[];
  years: number[];
  undated: number;
}

/** One face of a photo (App.Photo). */
export interface FaceInfo {
  id: number;
  box: number[];
  score: number;
  quality: number;
  person: string;
  personId: number;
  by: string;
  group: number;
}

/** Everything the viewer shows about one photo (App.Photo). */
export interface PhotoDetail {
  id: number;
  path: string;
  name: string;
  dir: string;
  size: number;
  width: number;
  height: number;
  takenAt: number;
  camera: string;
  lat: number | null;
  lon: number | null;
  status: string;
  kind: string;
  duration: number;
  liveId: number;
  analysed: boolean;
  faces: FaceInfo[];
  tags: TagCount[];
}

/** The result of an update check (App.CheckForUpdate). */
export interface UpdateInfo {
  current: string;
  latest: string;
  available: boolean;
  dev: boolean;
  released: string;
  size: number;
}

// Settings and about.
export interface StorageInfo {
  previewBytes: number;
  removableBytes: number;
}

export interface BackupPreview {
  photos: number;
  people: number;
  roots: string[];
}

export interface AboutInfo {
  version: string;
  system: string;
  arch: string;
  release: string;
}
