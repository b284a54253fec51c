// The update dialog's steps: checking, the result, the download with its progress, the file
// ready to install, and a failure with the step to try again. The dialog component draws it; the
// back end's calls come in through `UpdateCalls`, so the steps can be followed without a window.
import type { UpdateInfo, UpdateProgress } from '../types';

export type FlowState = 'ask' | 'checking' | 'result' | 'downloading' | 'ready' | 'error';
export type FlowStart = 'ask' | 'check' | 'found';

export interface UpdateCalls {
  check(): Promise<UpdateInfo>;
  download(): Promise<string>;
  cancel(): Promise<unknown>;
  reveal(path: string): Promise<unknown>;
}

/** The dialog's title in a state. */
export function flowTitle(state: FlowState, failed: 'check' | 'download' | null, found: UpdateInfo | null): string {
  switch (state) {
    case 'ask':
      return 'Check for updates?';
    case 'checking':
      return 'Checking for updates';
    case 'downloading':
      return 'Downloading the update';
    case 'ready':
      return 'Ready to install';
    case 'error':
      return failed === 'download' ? 'The download failed' : 'Couldn’t check for updates';
    default:
      if (found?.available) return 'A new version is out';
      if (found?.dev) return 'This is a development build';
      return 'Quelma is up to date';
  }
}

/** Percent of the download done: rounded, never above 100 (0 while the total is unknown). */
export function progressPercent(p: UpdateProgress): number {
  if (!(p.total > 0)) return 0;
  return Math.min(100, Math.max(0, Math.round((p.done / p.total) * 100)));
}

export class UpdateFlow {
  state = $state<FlowState>('ask');
  failed = $state<'check' | 'download' | null>(null);
  found = $state<UpdateInfo | null>(null);
  progress = $state<UpdateProgress>({ done: 0, total: 0 });
  path = $state('');
  error = $state('');
  private cancelled = false;

  constructor(
    private readonly calls: UpdateCalls,
    start: FlowStart,
    found: UpdateInfo | null = null,
  ) {
    this.found = found;
    if (start === 'found' && found) this.state = 'result';
    else if (start === 'check') void this.check();
  }

  get title(): string {
    return flowTitle(this.state, this.failed, this.found);
  }

  /** Closing is refused while the download runs (its own button cancels it). */
  get canClose(): boolean {
    return this.state !== 'downloading';
  }

  /** The update to hold as waiting when the dialog closes. */
  get offered(): UpdateInfo | null {
    return this.found?.available ? this.found : null;
  }

  async check(): Promise<void> {
    this.state = 'checking';
    try {
      this.found = await this.calls.check();
      this.state = 'result';
    } catch (err) {
      this.fail('check', err);
    }
  }

  async download(): Promise<void> {
    this.cancelled = false;
    this.progress = { done: 0, total: this.found?.size ?? 0 };
    this.state = 'downloading';
    try {
      this.path = await this.calls.download();
      this.state = 'ready';
    } catch (err) {
      if (this.cancelled) this.state = 'result';
      else this.fail('download', err);
    }
  }

  cancel(): void {
    this.cancelled = true;
    this.calls.cancel().catch(() => {});
  }

  /** "Try again": the step that failed. */
  retry(): Promise<void> {
    return this.failed === 'download' ? this.download() : this.check();
  }

  reveal(): void {
    this.calls.reveal(this.path).catch(() => {});
  }

  onProgress(p: UpdateProgress): void {
    if (this.state === 'downloading') this.progress = p;
  }

  private fail(step: 'check' | 'download', err: unknown): void {
    this.failed = step;
    this.error = typeof err === 'string' ? err : String(err);
    this.state = 'error';
  }
}
