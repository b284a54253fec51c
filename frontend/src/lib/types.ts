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

export interface UpdateProgress {
  done: number;
  total: number;
}
