/*
 * Finds the disks a scan can be offered and adds up the space that preview files take for each
 * top-level root. Volumes reads the kernel's mount table, VolumesFromMountInfo filters its text by
 * file system type, path and name, and Volumes then checks the remaining mount points on disk.
 * PreviewUsage is independent of that: it takes ids from the database, asks the scanner for the
 * matching file paths and sums the sizes found there.
 */
#include "scanner/volumes.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "base/path.h"
#include "db/db.h"
#include "scanner/scanner.h"

namespace scanner {
namespace {

// File systems that are not a disk of this computer: kernel pseudo file systems and network
// shares (a deep scan of a share would pull the whole share over the network).
const std::set<std::string, std::less<>>& NotLocal() {
  // The transparent comparator lets a string_view be looked up without building a string. Names
  // must match in full, so a type that is not listed, such as "fuseblk", passes as local.
  static const std::set<std::string, std::less<>> kinds = {
      "proc",        "sysfs",       "devtmpfs",       "devpts",          "tmpfs",
      "ramfs",       "cgroup",      "cgroup2",        "securityfs",      "debugfs",
      "tracefs",     "configfs",    "fusectl",        "pstore",          "bpf",
      "mqueue",      "hugetlbfs",   "autofs",         "binfmt_misc",     "rpc_pipefs",
      "nsfs",        "efivarfs",    "overlay",        "squashfs",        "nfs",
      "nfs4",        "cifs",        "smb3",           "smbfs",           "ncpfs",
      "9p",          "afs",         "ceph",           "glusterfs",       "lustre",
      "davfs",       "fuse.sshfs",  "fuse.rclone",    "fuse.gvfsd-fuse", "fuse.s3fs",
      "fuse.davfs2", "fuse.portal", "fuse.glusterfs", "fuse.ceph",       "nfsd"};
  return kinds;
}

// mountinfo escapes space, tab, newline and backslash as \ooo.
std::string Unescape(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // Needs three characters after the backslash: "My\040Disk" becomes "My Disk", since 0, 4, 0 in
    // octal is 32. An incomplete or non-octal sequence is copied as it stands.
    if (field[i] == '\\' && i + 3 < field.size()) {
      auto octal = [](char c) { return c >= '0' && c <= '7'; };
      if (octal(field[i + 1]) && octal(field[i + 2]) && octal(field[i + 3])) {
        out.push_back(static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) |
                                        (field[i + 3] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

// The fields are views into the given line, so its text must outlive them. Runs of spaces yield no
// empty fields.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

}  // namespace

std::vector<Volume> VolumesFromMountInfo(std::string_view mountinfo) {
  // Keyed by mount point, so a later line for the same path replaces the earlier one and each path
  // is listed once.
  std::map<std::string, Volume> by_path;
  size_t pos = 0;
  while (pos < mountinfo.size()) {
    size_t end = mountinfo.find('\n', pos);
    if (end == std::string_view::npos) end = mountinfo.size();
    std::string_view line = mountinfo.substr(pos, end - pos);
    pos = end + 1;
    // id parent major:minor root mount-point options [optional...] - fstype source super-options
    auto fields = Fields(line);
    // Six fixed fields come before the optional ones, so at least seven are needed for the search
    // below to start inside the list.
    if (fields.size() < 7) continue;
    // The number of optional fields varies, so the type is found from the dash. In "36 35 8:1 /
    // /media/usb rw shared:1 - ext4 /dev/sdb1 rw" the dash is field 7, counted from 0, and the
    // type field 8.
    auto dash = std::find(fields.begin() + 6, fields.end(), std::string_view("-"));
    if (dash == fields.end() || fields.end() - dash < 2) continue;
    std::string_view type = *(dash + 1);
    if (NotLocal().contains(type)) continue;
    std::string mount_point = Unescape(fields[4]);
    if (!base::IsAbsPath(mount_point) || base::CleanPath(mount_point) != mount_point) continue;
    if (!OnVolume(mount_point)) continue;
    std::string name = base::BasePath(mount_point);
    if (name.empty() || name.starts_with('.')) continue;
    by_path[mount_point] = Volume{mount_point, name, false};
  }
  std::vector<Volume> volumes;
  for (auto& [path, volume] : by_path) volumes.push_back(std::move(volume));
  // The map hands the volumes over in path order and the sort is stable, so volumes with equal
  // names stay ordered by path.
  std::stable_sort(volumes.begin(), volumes.end(),
                   [](const Volume& a, const Volume& b) { return a.name < b.name; });
  return volumes;
}

bool IsBackupDisk(const std::string& folder) {
  static constexpr const char* kMarkers[] = {"Backups.backupdb",
                                             ".com.apple.timemachine.donotpresent",
                                             ".com.apple.TimeMachine.SnapshotHistory.plist"};
  for (const char* marker : kMarkers) {
    struct stat st;
    // One marker is enough, whatever its file type; lstat counts even a dangling link.
    if (lstat((folder + "/" + marker).c_str(), &st) == 0) return true;
  }
  return false;
}

std::vector<Volume> Volumes() {
  // This computer comes first and is returned even when the mount table cannot be opened.
  std::vector<Volume> targets = {Volume{"/", std::string(kThisComputer), true}};
  std::ifstream file("/proc/self/mountinfo");
  if (!file) return targets;
  std::stringstream text;
  text << file.rdbuf();
  for (auto& volume : VolumesFromMountInfo(text.str())) {
    struct stat st;
    // Drops mount points that are gone by now or are not folders; lstat does not follow a link.
    if (lstat(volume.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (IsBackupDisk(volume.path)) continue;
    targets.push_back(std::move(volume));
  }
  return targets;
}

// Answers true without asking the system.
bool FullDiskAccess() { return true; }

base::Result<std::vector<CacheUsage>> PreviewUsage(db::DB& db, const Scanner& scanner) {
  std::vector<CacheUsage> usage;
  std::map<int64_t, size_t> index;
  {
    auto rows = TRY(db.Query("SELECT id FROM roots WHERE parent_id IS NULL ORDER BY id"));
    while (TRY(rows.Next())) {
      // The size before the push is the new entry's position: roots 4 and 9 map to 0 and 1. A root
      // without previews keeps its zeros.
      index[rows.Int64(0)] = usage.size();
      usage.push_back(CacheUsage{rows.Int64(0), 0, 0});
    }
  }
  struct Preview {
    int64_t root_id, id;
    bool face;
  };
  // All ids are collected before any file is looked at, so the query is finished when the slower
  // disk work begins.
  std::vector<Preview> previews;
  {
    auto rows =
        TRY(db.Query("SELECT root_id, id, 0 FROM photos UNION ALL "
                     "SELECT p.root_id, f.id, 1 FROM faces f JOIN photos p ON p.id=f.photo_id"));
    while (TRY(rows.Next())) {
      previews.push_back(Preview{rows.Int64(0), rows.Int64(1), rows.Int64(2) != 0});
    }
  }
  for (const auto& preview : previews) {
    auto found = index.find(preview.root_id);
    // Rows whose root is not a top-level one are left out of the sums.
    if (found == index.end()) continue;
    std::string path = preview.face ? scanner.FacePath(preview.id) : scanner.ThumbPath(preview.id);
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
      // A preview that does not exist simply adds nothing; any other error ends the whole count
      // instead of returning a total that is too low.
      if (errno == ENOENT || errno == ENOTDIR) continue;
      return base::Fail(base::Errorf("stat {}: {}", path, strerror(errno)));
    }
    if (!S_ISREG(st.st_mode)) continue;
    auto& entry = usage[found->second];
    (preview.face ? entry.face_bytes : entry.thumbnail_bytes) += st.st_size;
  }
  return usage;
}

}  // namespace scanner
