// Events from the back end: one typed map of every event name and the value it carries.
import { shell } from './bridge';
import type {
  BackupProgress,
  DescribeProgress,
  FaceEngineInfo,
  MapsProgress,
  PeopleIndexProgress,
  ScanProgress,
  UpdateProgress,
} from './types';

export interface EventMap {
  'scan:progress': ScanProgress;
  'describe:progress': DescribeProgress;
  'library:changed': undefined;
  'people:changed': undefined;
  'people:index': PeopleIndexProgress;
  'faces:engine': FaceEngineInfo;
  'tags:changed': undefined;
  'backup:progress': BackupProgress;
  'maps:progress': MapsProgress;
  'update:progress': UpdateProgress;
  menu: string;
}

export type EventName = keyof EventMap;

/**
 * Subscribes to a back-end event; returns the function that ends the subscription. Outside the
 * desktop shell nothing ever arrives.
 */
export function on<K extends EventName>(name: K, listener: (value: EventMap[K]) => void): () => void {
  const bridge = shell();
  if (!bridge) return () => {};
  return bridge.on(name, (value) => listener(value as EventMap[K]));
}
