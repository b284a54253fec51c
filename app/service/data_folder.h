// The data folder: where the library lives (library.db, maps.db, thumbs, faces, playback, ...),
// how it is found, how one process at a time claims it, and the destructive changes that a
// previous run asked for and that must happen before any database in it is opened.
//
// Layout (names relative to the data folder): library.db (+ -wal, -shm), maps.db (+ -wal, -shm),
// thumbs/, faces/, coreml/, playback/, the markers .clear-library and .free-storage (empty files:
// their presence is the request), and the staging folders .restore-pending/ and .restore-preview/.
//
// Everything here runs on the main thread at start-up or at the end of shut-down, while no
// database of the data folder is open. DataFolder itself is movable and not shared.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/error.h"

namespace app {

// The program's version text: "dev" until main sets it from the build, before any thread starts;
// read-only afterwards.
extern std::string Version;

// Entry names inside the data folder.
inline constexpr std::string_view kLibraryDB = "library.db";
inline constexpr std::string_view kMapsDB = "maps.db";
inline constexpr std::string_view kThumbsDir = "thumbs";
inline constexpr std::string_view kFacesDir = "faces";
inline constexpr std::string_view kCoreMLDir = "coreml";
inline constexpr std::string_view kPlaybackDir = "playback";
inline constexpr std::string_view kClearLibraryMarker = ".clear-library";
inline constexpr std::string_view kFreeStorageMarker = ".free-storage";
inline constexpr std::string_view kRestorePendingDir = ".restore-pending";
inline constexpr std::string_view kRestorePreviewDir = ".restore-preview";

// The reset and clean-up lists; their order is the order of deletion. The removable list is also
// what the storage figures count as room that can be freed.
inline constexpr std::array<std::string_view, 11> kResetList = {
    kThumbsDir,       kFacesDir, kCoreMLDir,    kPlaybackDir,  "library.db",       "library.db-wal",
    "library.db-shm", "maps.db", "maps.db-wal", "maps.db-shm", kFreeStorageMarker,
};
inline constexpr std::array<std::string_view, 5> kRemovableList = {
    kCoreMLDir, kPlaybackDir, "maps.db", "maps.db-wal", "maps.db-shm",
};

// The C library's description of errno `err`, starting in lower case ("no such file or directory").
std::string ErrnoText(int err);
// "<op> <path>: <description>", of kind kNotFound for ENOENT.
base::Error SysError(std::string_view op, const std::string& path, int err);
// Removes the entry and everything below it without following links; a missing entry is no
// error. Failure: the first file-system error ("unlinkat <path>: ...").
base::Status RemoveAll(const std::string& path);

// The data folder path: QUELMA_DATA_DIR when it is set and not empty, exactly as set (not cleaned,
// not made absolute); otherwise "Quelma" inside platform::DataHome(). Failure: DataHome's error.
base::Result<std::string> DataDir();

// The claimed data folder: created if missing, held open and locked (an exclusive advisory flock
// on the folder itself, opened O_CLOEXEC so that no child process inherits the lock) until
// Release or destruction. Closing the descriptor, also when the process dies, frees the lock.
class DataFolder {
 public:
  // Creates the folder and its parents (0755), opens it and takes the lock without waiting.
  // Failure: the file system's error ("mkdir <path>: ...", "open <path>: ..."), or, when another
  // process holds the lock, "cannot lock library <path> (is Quelma already running?): <cause>".
  static base::Result<DataFolder> Lock(const std::string& path);

  DataFolder(DataFolder&& other) noexcept;
  DataFolder& operator=(DataFolder&& other) noexcept;
  DataFolder(const DataFolder&) = delete;
  DataFolder& operator=(const DataFolder&) = delete;
  ~DataFolder();

  const std::string& path() const { return path_; }
  // The path of an entry of the data folder ("<path>/<name>").
  std::string Entry(std::string_view name) const;
  // Frees the lock now; the last step of shut-down. Harmless when already released.
  void Release();
  bool Locked() const { return fd_ >= 0; }

 private:
  DataFolder(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_ = -1;
};

// Carries out, in order, what a previous run left for the start: a requested reset
// (.clear-library: ClearLibraryFiles), a requested clean-up (.free-storage: FreeStorageFiles), a
// staged restore (InstallRestore, failure "install library backup: <cause>"), and removes a stale
// .restore-preview. Call before any database of the folder is opened. Failure: the first error;
// a marker whose change failed stays, so the next start tries again.
base::Status CompletePendingChanges(const std::string& data_dir);

// The start-up claim of the data folder: DataFolder::Lock, then CompletePendingChanges while the
// lock is held. On failure nothing stays open (the lock is released) and the error is returned.
base::Result<DataFolder> OpenDataFolder(const std::string& path);

// Removes the reset list in order ("thumbs", "faces", "coreml", "playback", "library.db",
// "library.db-wal", "library.db-shm", "maps.db", "maps.db-wal", "maps.db-shm", ".free-storage"),
// then the marker .clear-library. Missing entries are fine. Failure: "remove <name>: <cause>" for
// the first entry that could not be removed (later entries and the marker stay), or the marker's
// removal error.
base::Status ClearLibraryFiles(const std::string& data_dir);

// As ClearLibraryFiles over the removable list ("coreml", "playback", "maps.db", "maps.db-wal",
// "maps.db-shm"), then the marker .free-storage.
base::Status FreeStorageFiles(const std::string& data_dir);

// Installs a backup staged in .restore-pending: nothing when it does not exist; else removes
// library.db-shm and library.db-wal, moves thumbs, faces and library.db (those present) into
// place, replacing the live folders, and removes the then empty staging folder. An interrupted
// installation is completed by the next call. Failure: the file system's error (unwrapped; the
// caller adds "install library backup: ").
base::Status InstallRestore(const std::string& data_dir);

}  // namespace app
