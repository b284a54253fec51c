// The library's backup archive and its restore, below the bound operations: what goes into a
// ".quelma" file, how it is written, and how one is checked, unpacked and prepared for
// installation. The App operations (backup_ops.cpp) add the dialogs, the locks and the events.
//
// The archive: a ZIP file whose comment is exactly "Quelma library backup v1", every entry
// stored and dated with the backup's time, without modes, no folder entries: first "library.db" (a VACUUM INTO copy of
// the library), then "thumbs/<photo id>.jpg" for every photo and "faces/<face id>.jpg" for every
// face of that copy whose preview file exists. A reader accepts nothing else.
//
// Every function runs on the caller's thread and keeps no state; the caller serialises them
// (App's backup lock) where they share a folder.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "db/db.h"

namespace app {

inline constexpr std::string_view kBackupComment = "Quelma library backup v1";

// A byte count for messages: "1023 B", "1.5 KB", "1.0 GB", and still GB past that ("1024.0 GB").
std::string HumanBytes(std::int64_t bytes);

// The name the save dialog offers: "Quelma 2026-03-09.quelma" for that local date.
std::string DefaultBackupName(std::time_t now);

// Whether an archive entry may be in a backup: "library.db", or "thumbs/" or "faces/" followed by
// a decimal id without leading zeros and ".jpg".
bool IsBackupEntryName(std::string_view name);

// One preview file to archive: its entry name, its real path (links resolved), its size.
struct PreviewFile {
  std::string name;
  std::string path;
  std::int64_t size = 0;
};

struct PreviewFiles {
  std::vector<PreviewFile> files;
  std::int64_t bytes = 0;
};

// The thumbnails of the photos and the crops of the faces of `db`, in the order the database
// lists them, that exist below `data_dir`. Missing files are left out. Failure: "unexpected preview
// link <name>" when a preview resolves anywhere but `resolved_data_dir`/<name>, a database error,
// or the file system's.
base::Result<PreviewFiles> ListPreviewFiles(db::DB& db, const std::string& data_dir,
                                            const std::string& resolved_data_dir);

// The expected archive size: the database's used pages plus the preview files. Reads only.
base::Result<std::int64_t> EstimateBackup(db::DB& db, const std::string& data_dir);

// Bytes an unprivileged user may still write in the folder's file system.
base::Result<std::int64_t> FreeSpace(const std::string& folder);

// (bytes written so far, bytes expected).
using BackupProgressFn = std::function<void(std::int64_t done, std::int64_t total)>;

// Writes the backup of the library `db` (living in `data_dir`) to `archive`: checks the name and
// the place ("choose a file with the .quelma extension", "save the backup outside Quelma’s data
// folder", "not enough space there: the backup needs about <size> and only <size> is free"),
// copies the database with VACUUM INTO into a private temporary folder ("not enough space in the
// temporary folder <folder>: ...", "the temporary folder <folder> is full"), lists the previews
// from the copy and writes everything to a temporary ".quelma-*" file beside `archive`, which is
// synced and renamed onto `archive` only when complete. A failure leaves nothing behind; what a
// backup killed half-way left in the temporary folder or beside `archive` is removed first, once
// no other backup writes there.
base::Status WriteBackup(db::DB& db, const std::string& data_dir, const std::string& archive,
                         const BackupProgressFn& progress);

// Removes the copies of the library that backups killed half-way left in the temporary folder,
// unless a backup is writing there now (the next backup into a folder cleans that folder).
void RemoveBackupLeftovers();

// Unpacks a backup archive into the empty folder `target` after checking it: the comment
// ("unsupported Quelma backup"), each entry's name ("unexpected backup entry <quoted name>"),
// method ("the backup holds a compressed entry, which Quelma does not write"), uniqueness ("the
// backup holds <name> twice") and sizes ("damaged backup entry <quoted name>"), and the database's
// presence ("the backup has no library database"), all before anything is written; then each
// entry is created exclusively below `target` and its CRC-32 checked as it is copied. The caller
// removes `target` after a failure.
base::Status UnpackBackup(const std::string& archive, const std::string& target);

// What a checked backup holds.
struct BackupPreview {
  std::int64_t photos = 0;
  std::int64_t people = 0;
  std::vector<std::string> roots;  // top-level library folders, sorted
};
nlohmann::json ToJson(const BackupPreview& preview);

// Compares the unpacked database with the live library (read through its readers): that it is a
// library at all ("this file is not a Quelma backup"), the schema version ("backup schema <n>
// requires a compatible Quelma version"), every schema object
// ("unexpected library schema object <quoted name>", "incomplete library schema"), its integrity
// ("backup failed integrity check"), references ("backup contains broken library
// references") and that every photo lies inside its own folder ("this backup names files outside
// its folders"). The unpacked file is opened read-only and immutable, with its schema untrusted.
base::Result<BackupPreview> InspectBackup(db::DB& live, const std::string& unpacked_db);

// Prepares the staged database in `staging` for installation, in one transaction: each relinked
// top-level folder (old path -> new path, stored cleaned; a path mapped to itself is left alone)
// moves with its photos and nested folders ("choose an accessible folder for <old>", "the backup
// holds no folder <old>", "photos outside <old> cannot be reconnected"), and unfinished scan
// jobs are paused. Nothing changes on failure.
base::Status PrepareRestore(const std::string& staging,
                            const std::map<std::string, std::string>& relink);

// The sizes of the regular files below the data folder's removable entries (missing ones count
// 0). Failure: the first walk error other than a missing entry, with the bytes counted so far.
struct RemovableCount {
  std::int64_t bytes = 0;
  base::Status status;
};
RemovableCount RemovableBytes(const std::string& data_dir);

}  // namespace app
