// App: the application service, the one object the page calls. It owns the library database, the
// map tile store, the scanner and the background services (people grouper, duplicate finder,
// face engine, describe pass) from App::Create to Shutdown, and holds the data-folder lock for
// the life of the process.
//
//   auto app = App::Create(data_dir);          // lock, pending changes, databases, services
//   BindAll(*app, bind);                       // bindings.h: every operation for the page
//   Startup(context, *app);                    // the shell's start hook: workers run
//   ...                                        // the page calls operations on threads of its own
//   Shutdown(*app);                            // the stop hook: workers end, all closed, unlocked
//
// Threads: operations may run concurrently from any thread, with each other and with the three
// background workers (main worker with the scanner's job loop, recognition worker, describe
// worker). Events go to the page through the shell context kept by Startup, always emitted after
// every App lock has been released. Background failures are logged ("recognition: ..."), never
// returned to the page.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "backup_archive.h"
#include "base/cancel.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/signal.h"
#include "base/task_group.h"
#include "data_folder.h"
#include "db/db.h"
#include "events.h"
#include "library/cache.h"
#include "library/facets.h"
#include "library/filter.h"
#include "library/query.h"
#include "library/tags.h"
#include "library/timeline.h"
#include "people/grouper.h"
#include "people/people.h"
#include "people_index.h"
#include "scanner/options.h"
#include "scanner/progress.h"
#include "scanner/scanner.h"
#include "scanner/volumes.h"
#include "services.h"
#include "shell/context.h"
#include "update.h"
#include "videoio/videoio.h"

#include "maps/store.h"

namespace app {

// One top-level root with its counts (App::Roots). `done` counts the visible photos; `failed`
// counts the failed files and the paths a scan could not read.
struct RootInfo {
  std::int64_t id = 0;
  std::string path;
  std::int64_t last_scan_at = 0;
  scanner::Options options;
  bool reachable = false;
  std::int64_t done = 0, pending = 0, failed = 0, skipped = 0, missing = 0, faces = 0, in_cloud = 0,
               need_faces = 0;
};

// One scan job (App::Jobs).
struct JobInfo {
  std::int64_t id = 0;
  std::int64_t root_id = 0;
  std::string root;
  std::string state;
  std::int64_t progress = 0, total = 0, found = 0, in_cloud = 0;
  std::int64_t created_at = 0, finished_at = 0;
  std::string error;
  std::string part_of;  // the outer root this job's root was folded into, else empty
};

// A file that failed or was skipped, or a folder or file a scan could not read, which is failed
// with a negative id (App::Problems).
struct Problem {
  std::int64_t id = 0;
  std::string path;
  std::string status;
  std::string error;
  std::int64_t retry_after = 0;
};

struct DeepScanInfo {
  bool full_disk_access = false;
  std::string home;
  std::vector<scanner::Volume> volumes;
};

struct FaceInfo {
  std::int64_t id = 0;
  std::array<double, 4> box{};  // x, y, width, height in oriented photo pixels
  double score = 0;
  double quality = 0;
  std::string person;
  std::int64_t person_id = 0;
  std::string by;
  std::int64_t group = 0;
};

// Everything the viewer shows about one photo (App::Photo).
struct PhotoDetail {
  std::int64_t id = 0;
  std::string path, name, dir;
  std::int64_t size = 0, width = 0, height = 0, taken_at = 0;
  std::string camera;
  std::optional<double> lat, lon;
  std::string status, kind;
  double duration = 0;
  std::int64_t live_id = 0;
  bool analysed = false;
  std::vector<FaceInfo> faces;
  std::vector<library::TagCount> tags;
};

// What App::AddTag did: the tag's id (0 when the tag could neither be found nor made) and the
// outcome. A failure to put the tag on the photos keeps the id of the tag, which stays.
struct AddedTag {
  std::int64_t id = 0;
  base::Status status;
};

// What the library's own data takes (App::StorageUsage): the previews kept for the library, and
// what freeing storage would remove.
struct StorageInfo {
  std::int64_t preview_bytes = 0;
  std::int64_t removable_bytes = 0;
};
nlohmann::json ToJson(const StorageInfo& s);

struct AboutInfo {
  std::string version, system, arch, release;
};

nlohmann::json ToJson(const RootInfo& r);
nlohmann::json ToJson(const JobInfo& j);
nlohmann::json ToJson(const Problem& p);
nlohmann::json ToJson(const DeepScanInfo& d);
nlohmann::json ToJson(const scanner::Volume& v);
nlohmann::json ToJson(const scanner::CacheUsage& c);
nlohmann::json ToJson(const FaceInfo& f);
nlohmann::json ToJson(const PhotoDetail& p);
nlohmann::json ToJson(const AboutInfo& a);
nlohmann::json ToJson(const library::TagCount& t);
ScanProgress ToEvent(const scanner::Progress& p);

// The text the scanner stores on a photo it skipped because only a cloud placeholder is on disk.
inline constexpr const char kCloudOnlyMarker[] = "in iCloud, not downloaded";

// The motion part of a Live Photo: the id of a 'done' row of kind 'live' in `dir` whose path
// without extension equals `path`'s, ignoring letter case; 0 when none. Failure: a database error.
base::Result<std::int64_t> LiveMovie(db::DB& db, const std::string& path, const std::string& dir);

// Where a video's playable copy lives: the user's file, and the copy
// <data>/playback/<id>-<size>-<mtime ns>.mp4, whose name changes whenever the file does.
struct PlaybackPaths {
  std::string source;
  std::string copy;
  base::Fd source_file;  // the user's file, opened inside its library folder
};

// Whether the text is a release version: "v" and four decimal numbers joined by dots.
bool IsVersion(std::string_view text);

// The system's release from the text of os-release: PRETTY_NAME, else NAME and VERSION_ID;
// empty when the text names neither.
std::string ReleaseFromOsRelease(std::string_view text);

// Go's %q of a text: double-quoted, with backslash escapes for quotes, backslashes, control and
// non-printable characters and bytes that are not UTF-8.
std::string Quote(std::string_view text);

// Lets requests on `signal` settle: returns once `quiet` has passed without another signal, or
// `longest` after the call, whichever is earlier; every signal received meanwhile restarts the
// quiet period. The cancel's error when it stops first.
base::Status Settle(const base::Cancel& cancel, base::Signal& signal,
                    std::chrono::steady_clock::duration quiet,
                    std::chrono::steady_clock::duration longest);

class App {
 public:
  // What Create builds beyond the databases. Empty members get the present implementations.
  struct Services {
    std::unique_ptr<PeopleGrouper> grouper;
    std::unique_ptr<DuplicateFinder> duplicates;
    std::unique_ptr<FaceLoader> faces;
    std::unique_ptr<DescribePass> describe;
    // The platform's deep-scan facts (scanner::FullDiskAccess, scanner::Volumes by default).
    std::function<bool()> full_disk_access;
    std::function<std::vector<scanner::Volume>()> volumes;
    // The ffmpeg tools for playable copies (videoio::HasFFmpeg and videoio::Prepare by default).
    std::function<bool()> has_ffmpeg;
    std::function<base::Result<videoio::Method>(const base::Cancel&, const std::string& source,
                                                const std::string& destination, videoio::Force)>
        prepare_video;
    // Hands a file to its default application (platform::Open by default).
    std::function<base::Status(const std::string&)> open;
    // Self-update: where the manifest is and downloads go (from the environment when empty),
    // and how a downloaded package is shown in the file manager (platform::Reveal by default).
    std::optional<UpdateSettings> update;
    std::function<base::Status(const std::string&)> reveal;
    // Quiet period and longest wait of the recognition requests (1.5 s, at most 10 s).
    std::chrono::steady_clock::duration recognition_quiet = std::chrono::milliseconds(1500);
    std::chrono::steady_clock::duration recognition_longest = std::chrono::seconds(10);
  };

  // Claims the data folder (created 0755 when missing, locked without waiting), completes what
  // the previous run left (reset, clean-up, staged restore, stale preview), opens and migrates
  // library.db, opens maps.db and creates the scanner (thumbnails in "thumbs"). Failure: the
  // first error, unchanged ("cannot lock library ... (is Quelma already running?): ...", the
  // database's open or migration error), with nothing left open or locked.
  static base::Result<std::unique_ptr<App>> Create(const std::string& data_dir, Services services);
  static base::Result<std::unique_ptr<App>> Create(const std::string& data_dir);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // --- start and stop (the shell's hooks) ---
  void Startup(shell::Context& context);
  void Shutdown();

  // A library reset or a clean-up the person confirmed, carried out by Shutdown after the
  // databases are closed (a reset wins when both are set).
  void SetClearOnExit() { clear_on_exit_ = true; }
  void SetFreeStorageOnExit() { free_storage_on_exit_ = true; }

  // --- status ---
  FaceEngineInfo FaceEngine() const;
  DescribeProgress Describing() const;
  PeopleIndexProgress PeopleIndexStatus() const { return people_index_.Snapshot(); }
  void ReindexPeople();

  // --- scans and jobs ---
  base::Result<std::string> PickFolder();
  // The chooser that points a moved library folder (`old_path`, as the backup knew it) to its new
  // place; the chosen path, or empty when the person cancelled.
  base::Result<std::string> PickMovedFolder(const std::string& old_path);
  scanner::Options ScanOptions(const std::string& path);
  base::Result<std::int64_t> StartScan(const std::string& path, const scanner::Options& options);
  DeepScanInfo DeepScan();
  base::Status OpenFullDiskAccessSettings();
  void PauseJob(std::int64_t job_id);
  base::Status ResumeJob(std::int64_t job_id);
  void CancelJob(std::int64_t job_id);
  base::Result<std::int64_t> Rescan(std::int64_t root_id);
  base::Result<std::int64_t> RetryFailed(std::int64_t root_id);
  base::Result<std::int64_t> DownloadAndScan(std::int64_t root_id);
  base::Result<std::vector<RootInfo>> Roots();
  base::Result<std::vector<JobInfo>> Jobs();
  base::Result<std::vector<Problem>> Problems(std::int64_t root_id);
  base::Result<std::vector<scanner::CacheUsage>> ScanCacheUsage();

  // --- browsing ---
  base::Result<library::Data> Library(const std::string& grouping, const library::Filter& filter);
  base::Result<library::Options> FilterOptions();
  base::Result<library::Options> FilterOptionsFor(const library::Filter& filter);
  base::Result<PhotoDetail> Photo(std::int64_t photo_id);
  base::Status RevealInFinder(std::int64_t photo_id);
  // Shows a folder the page names: only an absolute path of an existing folder is opened, since
  // the default handler would run a program or script handed to it.
  base::Status RevealFolder(const std::string& path);
  std::int64_t Now() const;
  AboutInfo About() const;
  // The page painted the library grid, `photos` cells of it. The first time in the process is
  // logged ("start: library painted N ms after launch, P photos"), so that start-up can be timed
  // from outside; later paints log nothing.
  void LibraryPainted(std::int64_t photos);

  // --- videos, files, build and window ---
  // The photo's file, opened inside its library folder, and the path of its playable copy.
  // Failure: the database's no-row error for an unknown photo or one whose row is 'missing', and
  // the errors of OpenPhotoFile (a file outside its folder, or one that cannot be opened).
  base::Result<PlaybackPaths> PlaybackPath(std::int64_t photo_id);
  // Makes the playable copy unless it exists (with `convert`, always, converting the picture).
  // Failure: exactly "no-converter" without ffmpeg and ffprobe (checked before anything else), or
  // the converter's error. Calls for one video wait for each other; shut-down cancels them.
  base::Status PrepareVideo(std::int64_t photo_id, bool convert);
  // Opens the photo's file in its default application, once it is known to lie inside its
  // library folder. Failure: the no-row error, the errors of OpenPhotoFile, or why the desktop
  // could not open it ("cannot open \"...\": ...").
  base::Status OpenFile(std::int64_t photo_id);
  // True when the running version is not a release version (a build from a working tree).
  bool DevBuild() const;
  // GTK's own dialogs follow the page's light or dark mode.
  void SetDarkAppearance(bool dark);

  // --- self-update ---
  // The manifest's news for this build. Failure: the check's errors (update.h).
  base::Result<UpdateInfo> CheckForUpdate();
  // Checks, downloads the newer package into the Downloads folder with "update:progress" events,
  // and hands it to the desktop's installer; returns its path. One download at a time ("an
  // update is already downloading"); "Quelma is already up to date" when nothing is newer or
  // this is a development build; "downloaded, but could not open it: ..." when the hand-over
  // failed; the cancellation error after CancelUpdate or shut-down.
  base::Result<std::string> DownloadUpdate();
  void CancelUpdate();
  // Shows a downloaded package selected in the file manager: only a plain ".deb" file directly
  // in the Downloads folder.
  base::Status RevealUpdate(const std::string& path);

  // --- tags, timeline and graph ---
  // Each runs on the caller's thread without a lock of App's own (the library database serialises
  // the writes) and returns the library's error unchanged. Every successful change of tags emits
  // "tags:changed" (no payload) after it was committed and before returning; a failure emits
  // nothing.
  //
  // Puts the tag named `name` (any letter case; created when there is none) on every photo.
  AddedTag AddTag(std::span<const std::int64_t> photo_ids, std::string_view name);
  // Takes the tag off every photo; photos without it and unknown tag ids are no error.
  base::Status RemoveTag(std::span<const std::int64_t> photo_ids, std::int64_t tag_id);
  base::Result<std::vector<library::TagCount>> TagsOf(std::span<const std::int64_t> photo_ids);
  // The id of the tag of that name in any letter case, else of a new one; the event either way.
  base::Result<std::int64_t> CreateTag(std::string_view name);
  base::Status RenameTag(std::int64_t tag_id, std::string_view name);
  // Deletes the tag, and with it (by the schema's cascade) its place on every photo. An unknown
  // id changes nothing and is no error.
  base::Status DeleteTag(std::int64_t tag_id);
  base::Result<std::vector<library::Series>> Timeline(std::span<const std::int64_t> person_ids);
  base::Result<library::Graph> CoOccurrence();

  // --- people ---
  // Each forwards to the people grouper and passes its result and error through unchanged.
  // Queries follow up with nothing. A successful change of the grouping requests a people run and
  // then emits "people:changed"; a successful rename or hide emits only "people:changed" (neither
  // is an input of recognition); a failure does neither.
  base::Result<people::Overview> PeopleOverview();
  // kind "person", "group", or anything else for the faces with neither.
  base::Result<std::vector<people::Face>> PeopleFaces(std::string_view kind, std::int64_t id);
  base::Result<people::Person> NextToConfirm(std::int64_t skip);
  base::Result<std::vector<people::Person>> PeopleNames();
  // The person the faces now belong to (the split that followed is not returned).
  base::Result<std::int64_t> NameFaces(std::span<const std::int64_t> face_ids,
                                       std::string_view name);
  base::Result<std::int64_t> NameGroup(std::int64_t group, std::string_view name);
  base::Status MoveFaces(std::span<const std::int64_t> face_ids, std::int64_t person);
  base::Result<people::Split> ReviewFaces(std::int64_t person,
                                          std::span<const std::int64_t> confirmed,
                                          std::span<const std::int64_t> removed);
  // What left the faces' earlier persons with them (the person's id is not returned).
  base::Result<people::Split> MoveReviewed(std::span<const std::int64_t> face_ids,
                                           std::string_view name);
  base::Status UnreviewFaces(std::int64_t person, std::span<const std::int64_t> face_ids,
                             std::span<const std::int64_t> confirmed_earlier);
  base::Status RemoveFaces(std::span<const std::int64_t> face_ids);
  base::Status UngroupPerson(std::int64_t person);
  base::Status UngroupFaceGroup(std::int64_t group, std::span<const std::int64_t> face_ids);
  base::Status TakeOutOfGroup(std::span<const std::int64_t> face_ids);
  base::Status RegroupFaces(std::span<const std::int64_t> face_ids);
  base::Status NotAFace(std::span<const std::int64_t> face_ids);
  base::Status MergePeople(std::int64_t from, std::int64_t into);
  base::Status RenamePerson(std::int64_t person, std::string_view name);
  base::Status HidePerson(std::int64_t person, bool hidden);

  // --- maps ---
  // [id, latitude, longitude] of every located photo the filter lets through.
  base::Result<std::vector<std::array<double, 3>>> MapPhotos(const library::Filter& filter);
  base::Result<maps::Status> MapStatus();
  // What a download would fetch for every located photo, whatever the page's filter.
  base::Result<maps::Plan> PlanMaps();
  // Starts the download of every located photo's map in the background and returns at once; a
  // download already registered makes this succeed without starting another. Each record the
  // store reports is emitted as "maps:progress". Failure: the positions query's error.
  base::Status DownloadMaps();
  // Cancels the registered download, if any, without waiting for it to end.
  void CancelMaps();
  // Failure: "a map download is running", or the database's error.
  base::Status ClearMaps();

  // --- storage, reset, backup and restore (backup_ops.cpp) ---
  // The preview bytes of every root and the bytes that freeing storage would remove.
  base::Result<StorageInfo> StorageUsage();
  // Each asks in a native dialog; on confirmation writes its marker (".clear-library",
  // ".free-storage"), sets the flag for Shutdown and quits. Declining is success and changes
  // nothing. Failure: "prepare library reset: ..." / "prepare storage cleanup: ...".
  base::Status ClearLibrary();
  base::Status FreeStorage();
  base::Result<std::int64_t> BackupEstimate();
  // Asks where to save, then writes the backup while no scan writes previews, with
  // "backup:progress" at most every 100 ms and a final "done" or "failed". The path written, or
  // empty when the person cancelled.
  base::Result<std::string> BackUpLibrary();
  // Asks for a backup, unpacks it into .restore-preview and checks it against the library.
  // Nothing when the person cancelled (an earlier preview then stays ready).
  base::Result<std::optional<BackupPreview>> PreviewLibraryBackup();
  base::Status CancelLibraryRestore();
  // Relinks the moved folders in the previewed backup, stages it as .restore-pending for the next
  // start and quits. Failure: "choose a backup first" without a checked preview, or the relink's
  // error, with the preview kept.
  base::Status RestoreLibrary(const std::map<std::string, std::string>& relink);

  // --- calls from the page ---
  // Counts a call of the page for as long as the guard lives; Shutdown waits for every one.
  // Once shut-down has begun no call starts: Enter fails with "the application is shutting down".
  class CallGuard {
   public:
    explicit CallGuard(App* app) : app_(app) {}
    CallGuard(CallGuard&& other) noexcept : app_(std::exchange(other.app_, nullptr)) {}
    CallGuard& operator=(CallGuard&&) = delete;
    ~CallGuard();

   private:
    App* app_;
  };
  base::Result<CallGuard> Enter();

  // --- for the scanner, the workers and tests ---
  // The scanner's progress hook: emits "scan:progress" and, when the job ended, the follow-up
  // work and "library:changed".
  void OnScanProgress(const scanner::Progress& progress);
  // The describe pass's progress: "describe:progress", and "library:changed" at most every 5 s.
  void OnDescribe(std::int64_t done, std::int64_t total);
  // Asks for a people run (coalescing).
  void QueueRecognition();

  db::DB& db() { return *db_; }
  people::Grouper& people() { return *people_; }
  maps::Store& tiles() { return *maps_; }
  scanner::Scanner& scan() { return *scan_; }
  const std::string& data_dir() const { return data_dir_; }

 private:
  App(std::string data_dir, DataFolder folder, std::unique_ptr<db::DB> db,
      std::unique_ptr<maps::Store> maps, std::unique_ptr<scanner::Scanner> scan,
      std::unique_ptr<people::Grouper> people, Services services);

  void Emit(std::string_view name, const nlohmann::json& data = nullptr);
  void EmitPeopleIndex(const std::optional<PeopleIndexProgress>& status);
  void SetDescribing(std::string state, std::int64_t done, std::int64_t total);
  void LoadFaces();
  void Regroup(const base::Cancel& cancel);
  // What follows a people action: on success a people run is requested and "people:changed"
  // emitted; the action's error is returned unchanged.
  base::Status Done(base::Status status);
  base::Status MainWorker(const base::Cancel& cancel);
  base::Status RecognitionWorker(const base::Cancel& cancel);
  base::Status DescribeWorker(const base::Cancel& cancel);
  base::Result<std::string> RootPath(std::int64_t root_id);
  UpdateSettings UpdateConfig() const;
  base::Result<std::vector<maps::Point>> Positions();

  const std::string data_dir_;
  DataFolder library_lock_;                  // released last in Shutdown
  std::unique_ptr<db::DB> db_;               // own pools
  library::Cache browse_;                    // own lock; the list and facets of db_
  std::unique_ptr<maps::Store> maps_;        // own lock
  std::unique_ptr<scanner::Scanner> scan_;   // own locks
  std::unique_ptr<people::Grouper> people_;  // own locks; on db_
  Services services_;  // each service locks itself; constant pointers; may borrow people_
  std::atomic<shell::Context*> ctx_{nullptr};  // set once by Startup

  std::optional<LoadedEngine> engine_;  // written once by the main worker before the job loop

  mutable std::mutex mu_;
  FaceEngineInfo engine_info_;   // guarded by mu_
  DescribeProgress describing_;  // guarded by mu_
  std::optional<std::stop_source> update_stop_;  // the running update download; guarded by mu_

  // The folder list's counts as last read, and the folder_inputs counter and face model they
  // were read at: counting every photo again costs most of a second on a large library, and the
  // page asks for the list with every load of the Library screen.
  struct KeptRoots {
    std::int64_t generation = -1;
    std::string model;
    std::vector<RootInfo> roots;
  };
  std::mutex roots_mu_;
  std::shared_ptr<const KeptRoots> kept_roots_;  // guarded by roots_mu_

  std::mutex announce_mu_;
  std::chrono::steady_clock::time_point last_announce_{};  // guarded by announce_mu_
  bool announced_ = false;                                 // guarded by announce_mu_

  base::Signal recognition_;
  base::Signal describe_;
  PeopleIndexTracker people_index_;
  std::unique_ptr<base::TaskGroup> workers_;  // made by Startup; counts every background task

  // One backup, restore preview or restore at a time; dialogs included.
  std::mutex backup_mu_;
  bool preview_ready_ = false;  // guarded by backup_mu_

  std::atomic<bool> painted_logged_{false};
  std::atomic<bool> clear_on_exit_{false};
  std::atomic<bool> free_storage_on_exit_{false};

  std::mutex video_locks_mu_;
  // One lock per video being made playable; entries stay for the life of the process.
  std::map<std::int64_t, std::unique_ptr<std::mutex>> video_locks_;  // guarded by video_locks_mu_
  std::stop_source calls_stop_;  // stopped when shut-down begins

  std::mutex map_download_mu_;
  // The registered map download's stop, or none: its presence is what "a download runs" means
  // here. A finished download clears it only while it is still its own.
  std::shared_ptr<std::stop_source> map_download_;  // guarded by map_download_mu_

  std::mutex calls_mu_;
  std::condition_variable calls_idle_;
  int calls_ = 0;          // guarded by calls_mu_
  bool stopping_ = false;  // guarded by calls_mu_
  bool stopped_ = false;   // guarded by calls_mu_
};

}  // namespace app
