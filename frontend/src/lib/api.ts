// The bound operations of App, one typed function each. Every call is asynchronous: it resolves
// with the operation's result or rejects with its error text (a string).
import { errorText, shell } from './bridge';
import type { DescribeProgress, FaceEngineInfo, PeopleIndexProgress, ScanProgress } from './types';

/** Calls `method` with positional arguments; rejects with the error text. */
export async function call<T>(method: string, ...args: unknown[]): Promise<T> {
  const bridge = shell();
  if (!bridge) throw 'the desktop shell is not available';
  try {
    return (await bridge.call(method, ...args)) as T;
  } catch (err) {
    throw errorText(err);
  }
}

export interface Job {
  id: number;
  rootId: number;
  root: string;
  state: string;
  progress: number;
  total: number;
  found: number;
  inCloud: number;
  error: string;
}

export const Jobs = () => call<Job[]>('Jobs');
export const PeopleIndexStatus = () => call<PeopleIndexProgress>('PeopleIndexStatus');
export const Describing = () => call<DescribeProgress>('Describing');
export const FaceEngine = () => call<FaceEngineInfo>('FaceEngine');
export const DevBuild = () => call<boolean>('DevBuild');
export const SetDarkAppearance = (dark: boolean) => call<null>('SetDarkAppearance', dark);

/** Base address of the media server for videos and large originals. */
export async function mediaBase(): Promise<string> {
  const bridge = shell();
  return bridge ? bridge.mediaBase() : '';
}

export type { ScanProgress };
