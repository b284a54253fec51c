// The bound operations of App, one typed function each. Every call is asynchronous: it resolves
// with the operation's result or rejects with its error text (a string).
import { errorText, shell } from './bridge';
import type {
  DescribeProgress,
  FaceEngineInfo,
  FacetOption,
  Filter,
  FilterChoices,
  Graph,
  JobInfo,
  LibraryData,
  MapPlan,
  MapStatus,
  PeopleFace,
  PeopleIndexProgress,
  PeopleOverview as Overview,
  Person,
  PhotoDetail,
  Problem,
  RootInfo,
  ScanOptions,
  ScanProgress,
  Series,
  Split,
  TagCount,
} from './types';
import type { AboutInfo, BackupPreview, StorageInfo, UpdateInfo } from './types';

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

export const Jobs = () => call<JobInfo[]>('Jobs');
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

// Scans.
export const Roots = () => call<RootInfo[]>('Roots');
export const Problems = (rootId: number) => call<Problem[]>('Problems', rootId);
export const PickFolder = () => call<string>('PickFolder');
export const PickMovedFolder = (oldPath: string) => call<string>('PickMovedFolder', oldPath);
export const ScanOptionsOf = (path: string) => call<ScanOptions>('ScanOptions', path);
export const StartScan = (path: string, options: ScanOptions) => call<number>('StartScan', path, options);
export const Rescan = (rootId: number) => call<number>('Rescan', rootId);
export const RetryFailed = (rootId: number) => call<number>('RetryFailed', rootId);
export const DownloadAndScan = (rootId: number) => call<number>('DownloadAndScan', rootId);
export const CancelJob = (jobId: number) => call<null>('CancelJob', jobId);
export const RevealFolder = (path: string) => call<null>('RevealFolder', path);

// Names and tags for the suggestion fields.
export const PeopleNames = () => call<Person[]>('PeopleNames');
export const FilterOptions = () => call<Partial<FilterChoices> & { tags?: FacetOption[] | null }>('FilterOptions');

// Browsing, the photo viewer and tags.
export const Library = (group: string, filter: Filter) => call<LibraryData>('Library', group, filter);
export const LibraryPainted = (photos: number) => call<null>('LibraryPainted', photos);
export const FilterOptionsFor = (filter: Filter) => call<FilterChoices>('FilterOptionsFor', filter);
export const Photo = (id: number) => call<PhotoDetail>('Photo', id);
export const RevealInFinder = (id: number) => call<null>('RevealInFinder', id);
export const OpenFile = (id: number) => call<null>('OpenFile', id);
export const PrepareVideo = (id: number, again: boolean) => call<null>('PrepareVideo', id, again);
export const TagsOf = (ids: number[]) => call<TagCount[]>('TagsOf', ids);
/** Puts the tag of that name (any letter case; made when there is none) on the photos: its id. */
export const AddTag = (ids: number[], name: string) => call<number>('AddTag', ids, name);
export const RemoveTag = (ids: number[], tagId: number) => call<null>('RemoveTag', ids, tagId);

// Tags, the timeline and the relations graph.
export const CreateTag = (name: string) => call<number>('CreateTag', name);
export const RenameTag = (tagId: number, name: string) => call<null>('RenameTag', tagId, name);
export const DeleteTag = (tagId: number) => call<null>('DeleteTag', tagId);
export const Timeline = (personIds: number[]) => call<Series[]>('Timeline', personIds);
export const CoOccurrence = () => call<Graph>('CoOccurrence');

// People: reading the people and their faces, and every correction of the grouping.
export const PeopleOverview = () => call<Overview>('PeopleOverview');
/** kind "person", "group", or anything else for the faces in no group (id unused then). */
export const PeopleFaces = (kind: string, id: number) => call<PeopleFace[] | null>('PeopleFaces', kind, id);
/** The person with most matches waiting, skipping `personId`; id 0 means nobody. */
export const NextToConfirm = (personId: number) => call<Person>('NextToConfirm', personId);
/** Names the faces (the person is made when new): the person's id. */
export const NameFaces = (faceIds: number[], name: string) => call<number>('NameFaces', faceIds, name);
export const NameGroup = (groupId: number, name: string) => call<number>('NameGroup', groupId, name);
export const MoveFaces = (faceIds: number[], personId: number) => call<null>('MoveFaces', faceIds, personId);
export const ReviewFaces = (personId: number, confirmed: number[], rejected: number[]) =>
  call<Split | null>('ReviewFaces', personId, confirmed, rejected);
export const MoveReviewed = (faceIds: number[], name: string) => call<Split | null>('MoveReviewed', faceIds, name);
export const UnreviewFaces = (personId: number, faceIds: number[], confirmedEarlier: number[]) =>
  call<null>('UnreviewFaces', personId, faceIds, confirmedEarlier);
export const RemoveFaces = (faceIds: number[]) => call<null>('RemoveFaces', faceIds);
export const UngroupPerson = (personId: number) => call<null>('UngroupPerson', personId);
export const UngroupFaceGroup = (groupId: number, faceIds: number[]) => call<null>('UngroupFaceGroup', groupId, faceIds);
export const TakeOutOfGroup = (faceIds: number[]) => call<null>('TakeOutOfGroup', faceIds);
/** An empty list groups every face in no group. */
export const RegroupFaces = (faceIds: number[]) => call<null>('RegroupFaces', faceIds);
export const NotAFace = (faceIds: number[]) => call<null>('NotAFace', faceIds);
/** Merges `personId` into `targetId`; the first goes away. */
export const MergePeople = (personId: number, targetId: number) => call<null>('MergePeople', personId, targetId);
export const RenamePerson = (personId: number, name: string) => call<null>('RenamePerson', personId, name);
export const HidePerson = (personId: number, hidden: boolean) => call<null>('HidePerson', personId, hidden);
export const ReindexPeople = () => call<null>('ReindexPeople');

// Self-update: the check, the download into the Downloads folder (its path), and showing it.
export const CheckForUpdate = () => call<UpdateInfo>('CheckForUpdate');
export const DownloadUpdate = () => call<string>('DownloadUpdate');
export const CancelUpdate = () => call<null>('CancelUpdate');
export const RevealUpdate = (path: string) => call<null>('RevealUpdate', path);

// Maps: the located photos, the stored map and its one-time download.
/** [id, latitude, longitude] of every located photo the filter lets through. */
export const MapPhotos = (filter: Filter) => call<[number, number, number][]>('MapPhotos', filter);
export const MapStatus = () => call<MapStatus>('MapStatus');
export const PlanMaps = () => call<MapPlan>('PlanMaps');
export const DownloadMaps = () => call<null>('DownloadMaps');
export const CancelMaps = () => call<null>('CancelMaps');

export type { ScanProgress };

// Settings: storage, reset, backup and restore; the about screen.
export const StorageUsage = () => call<StorageInfo>('StorageUsage');
export const FreeStorage = () => call<null>('FreeStorage');
export const ClearLibrary = () => call<null>('ClearLibrary');
export const BackupEstimate = () => call<number>('BackupEstimate');
export const BackUpLibrary = () => call<string>('BackUpLibrary');
export const PreviewLibraryBackup = () => call<BackupPreview | null>('PreviewLibraryBackup');
export const CancelLibraryRestore = () => call<null>('CancelLibraryRestore');
export const RestoreLibrary = (relink: Record<string, string>) => call<null>('RestoreLibrary', relink);
export const About = () => call<AboutInfo>('About');
