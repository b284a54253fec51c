// Where removable and external volumes are mounted on Linux. A volume is scanned only as a root
// of its own: a root at "/" never covers paths below these folders, and a walk of "/" neither
// enters them nor declares their photos missing. This is the one list every such rule uses.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace db {
class DB;
}

namespace scanner {

inline constexpr std::array<std::string_view, 3> kVolumePrefixes = {"/media/", "/run/media/",
                                                                    "/mnt/"};

// True when `path` lies below one of the volume folders.
inline bool OnVolume(std::string_view path) {
  for (auto prefix : kVolumePrefixes) {
    if (path.starts_with(prefix)) return true;
  }
  return false;
}

// One scan target of a deep scan: the computer's own disk ("/", "This computer", internal) or
// a local volume mounted below one of the volume folders.
struct Volume {
  std::string path;
  std::string name;
  bool internal = false;
  friend bool operator==(const Volume&, const Volume&) = default;
};

// The preview bytes of one top-level root.
struct CacheUsage {
  int64_t root_id = 0;
  int64_t thumbnail_bytes = 0;
  int64_t face_bytes = 0;
  friend bool operator==(const CacheUsage&, const CacheUsage&) = default;
};

// The name the computer's own disk is listed under.
inline constexpr std::string_view kThisComputer = "This computer";

// The volumes a mount table in the form of /proc/self/mountinfo describes: mounts below one of
// the volume folders whose file system is local and not a pseudo or network one, each mount point
// once, sorted by name (byte-wise). Lines that do not parse are skipped. Pure; the caller checks
// the mount points themselves.
std::vector<Volume> VolumesFromMountInfo(std::string_view mountinfo);

// True when the folder holds one of the backup-disk markers ("Backups.backupdb",
// ".com.apple.timemachine.donotpresent", ".com.apple.TimeMachine.SnapshotHistory.plist"), looked
// for without following links.
bool IsBackupDisk(const std::string& folder);

// The scan targets of a deep scan: the computer's own disk first, then the volumes of
// /proc/self/mountinfo that are real folders (not links) and no backup disks. Never fails: an
// unreadable mount table leaves only the computer's own disk.
std::vector<Volume> Volumes();

// Whether the application may read every file of the user: always so on Linux, where no
// permission of that kind exists.
bool FullDiskAccess();

// The bytes of the thumbnails and face crops of every top-level root, in root id order (roots
// without files with 0 and 0). `thumb_path` and `face_path` name a photo's thumbnail and a face's
// crop (Scanner::ThumbPath, Scanner::FacePath). Missing files count 0, as do entries that are not
// regular files. Failure: a database error, or an error reading a file's status other than its
// absence ("stat <path>: <cause>").
class Scanner;
base::Result<std::vector<CacheUsage>> PreviewUsage(db::DB& db, const Scanner& scanner);

}  // namespace scanner
