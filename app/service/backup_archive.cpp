/*
 * Writes a library and its previews into one archive, and takes such an archive apart again for a
 * restore. WriteBackup copies the database first and lists the previews from that copy, so the
 * archive agrees with itself, and it builds the file under a temporary name until a rename puts it
 * in place. The way back runs in steps on a staging folder: UnpackBackup checks and extracts,
 * InspectBackup compares the unpacked database with the live one, and PrepareRestore rewrites its
 * folder paths. Folder locks tell the temporary files of a running backup from those of a killed
 * one.
 */
#include "backup_archive.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include "app.h"
#include "backup/zip_archive.h"
#include "base/path.h"
#include "db/errors.h"
#include "data_folder.h"
#include "photo_file.h"

namespace app {

namespace {

// WriteBackup builds its temporary names from these two prefixes and the leftover tests recognise
// them by the same ones, so changing a prefix orphans leftovers that carry the previous spelling.
constexpr std::string_view kArchiveTempPrefix = ".quelma-";
constexpr std::string_view kScratchPrefix = "quelma-backup-";

// realpath(3); ENOENT comes back as kNotFound.
base::Result<std::string> Resolve(const std::string& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr)
    return base::Fail(SysError("lstat", path, errno));
  return std::string(buffer);
}

// Only `text` is folded, so `suffix` has to be given in lower case: "A.QUELMA" matches ".quelma",
// but no text would match ".Quelma".
bool EndsWithFold(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  text = text.substr(text.size() - suffix.size());
  for (size_t i = 0; i < suffix.size(); ++i) {
    // The cast matters for bytes above 127 in UTF-8 names: tolower is undefined for negative
    // values other than EOF.
    if (std::tolower(static_cast<unsigned char>(text[i])) != suffix[i]) return false;
  }
  return true;
}

// Removes a folder and everything in it, however the writing ended.
class ScratchFolder {
 public:
  explicit ScratchFolder(std::string path) : path_(std::move(path)) {}
  ~ScratchFolder() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A temporary archive beside its destination, removed unless it was moved into place.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
  ~TemporaryFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  const std::string& path() const { return path_; }
  // Called once the rename has succeeded; the empty path then tells the destructor that there is
  // nothing to unlink.
  void Keep() { path_.clear(); }

 private:
  std::string path_;
};

// mkstemp's and mkdtemp's suffix (glibc's and libzip's alike): six letters or digits.
bool IsRandomSuffix(std::string_view text) {
  if (text.size() != 6) return false;
  for (char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// What a backup killed in the middle leaves in the folder it writes to: our ".quelma-XXXXXX"
// file, and libzip's own temporary file beside it, ".quelma-XXXXXX.XXXXXX".
bool IsArchiveLeftover(std::string_view name) {
  if (!name.starts_with(kArchiveTempPrefix)) return false;
  name.remove_prefix(kArchiveTempPrefix.size());
  // 13 is six characters, a dot and six more: ".quelma-a1B2c3.Z9y8X7" leaves "a1B2c3.Z9y8X7" once
  // the prefix is gone.
  if (name.size() == 13 && name[6] == '.') return IsRandomSuffix(name.substr(0, 6)) &&
                                                   IsRandomSuffix(name.substr(7));
  return IsRandomSuffix(name);
}

bool IsScratchLeftover(std::string_view name) {
  return name.starts_with(kScratchPrefix) && IsRandomSuffix(name.substr(kScratchPrefix.size()));
}

// A folder some backup writes into, locked shared for as long as it writes there. Taking the lock
// exclusively (without waiting) proves that no backup of any Quelma process is writing there, so
// every one of our temporary names in it is a leftover of a backup that was killed.
class FolderLock {
 public:
  FolderLock() = default;
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time, by when the number may belong to another
  // file.
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  // Removes the leftovers in `folder` if no backup writes there, then takes the shared lock. A
  // folder that cannot be locked (some network file systems) is neither cleaned nor locked.
  void CleanAndHold(const std::string& folder, bool (*leftover)(std::string_view), bool folders) {
    // flock belongs to the open file description, so opening the folder anew for each object makes
    // two backups in one process exclude each other just as two processes do.
    fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return;
    // LOCK_NB is needed for more than speed: when the archive goes into the temporary folder
    // itself, this process already holds a shared lock there through another descriptor, and
    // waiting would never end.
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) RemoveLeftovers(folder, leftover, folders);
    // Turns the exclusive lock into a shared one, or takes the shared one afresh. This call may
    // wait, but only while someone else holds the folder exclusively, as during a cleaning.
    if (::flock(fd_, LOCK_SH) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  // Only our own names, only the kind of entry we make there, only what this user owns.
  void RemoveLeftovers(const std::string& folder, bool (*leftover)(std::string_view),
                       bool folders) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
      const std::string name = entry.path().filename().string();
      struct stat st;
      // The name is tested first, so other entries are not even looked at. AT_SYMLINK_NOFOLLOW
      // examines the entry itself: a link with a matching name is neither a folder nor a regular
      // file and stays.
      if (!leftover(name) || ::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          st.st_uid != ::geteuid() || (folders ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))) {
        continue;
      }
      std::error_code ignored;
      if (folders) {
        std::filesystem::remove_all(entry.path(), ignored);
      } else {
        ::unlinkat(fd_, name.c_str(), 0);
      }
    }
  }

  int fd_ = -1;
};

std::string TempFolder() {
  const char* tmp = ::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  return tmp && *tmp ? tmp : "/tmp";
}

// A read-only descriptor is enough, since fsync flushes the file's data whichever descriptor wrote
// it.
base::Status SyncFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(SysError("open", path, errno));
  int synced = ::fsync(fd);
  // Saved at once, because the close below may overwrite errno. When both calls fail, the sync
  // error is the one reported.
  int err = errno;
  if (::close(fd) != 0 && synced == 0) return base::Fail(SysError("close", path, errno));
  if (synced != 0) return base::Fail(SysError("sync", path, err));
  return base::Ok();
}

}  // namespace

// Divides by 1024 and stops at gigabytes: 1536 gives "1.5 KB", and two tebibytes give "2048.0 GB".
// Rounding comes after the unit is chosen, so 1048575 shows as "1024.0 KB".
std::string HumanBytes(std::int64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  double value = static_cast<double>(bytes) / 1024;
  int unit = 0;
  while (value >= 1024 && unit < 2) {
    value /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}B", value, "KMG"[unit]);
}

std::string DefaultBackupName(std::time_t now) {
  std::tm local{};
  ::localtime_r(&now, &local);
  // tm_year counts from 1900 and tm_mon from 0, so 125, 0 and 5 give "Quelma 2025-01-05.quelma",
  // in local time. The ending is the one WriteBackup insists on.
  return fmt::format("Quelma {:04}-{:02}-{:02}.quelma", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday);
}

// Accepts the database and previews named by a positive id, such as "thumbs/12.jpg". UnpackBackup
// appends these names to its target path, so the digits-only rule is what keeps "thumbs/../x.jpg"
// from leading out of the folder.
bool IsBackupEntryName(std::string_view name) {
  if (name == kLibraryDB) return true;
  std::string_view rest;
  if (name.starts_with("thumbs/")) {
    rest = name.substr(7);
  } else if (name.starts_with("faces/")) {
    rest = name.substr(6);
  } else {
    return false;
  }
  if (!rest.ends_with(".jpg")) return false;
  rest.remove_suffix(4);
  // Refusing a leading zero rules out id 0 and gives every id a single spelling: "12.jpg" passes,
  // "012.jpg" does not.
  if (rest.empty() || rest[0] < '1' || rest[0] > '9') return false;
  for (char c : rest) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

base::Result<PreviewFiles> ListPreviewFiles(db::DB& db, const std::string& data_dir,
                                            const std::string& resolved_data_dir) {
  // Each preview folder is resolved once; a file in it is then only looked at itself (lstat), and
  // resolved fully only when it is a link. The outcome is that of resolving every path, at a
  // fraction of the system calls for a library of many previews.
  std::map<std::string, std::optional<std::string>, std::less<>> folders;
  // An empty optional means the folder does not exist, and that answer is cached too. Other
  // failures end the whole listing.
  auto folder_of = [&](std::string_view folder) -> base::Result<std::optional<std::string>> {
    auto it = folders.find(folder);
    if (it != folders.end()) return it->second;
    std::optional<std::string> resolved;
    if (auto path = Resolve(data_dir + "/" + std::string(folder))) {
      resolved = *path;
    } else if (!path.error().Is(base::kNotFound)) {
      return base::Fail(path.error());
    }
    folders.emplace(std::string(folder), resolved);
    return resolved;
  };
  PreviewFiles list;
  auto rows =
      TRY(db.Query("SELECT 'thumbs', id FROM photos UNION ALL SELECT 'faces', id FROM faces"));
  while (TRY(rows.Next())) {
    const std::string_view folder = rows.TextView(0);
    const std::string file = fmt::format("{}.jpg", rows.Int64(1));
    std::string name = fmt::format("{}/{}", folder, file);
    const std::optional<std::string> resolved_folder = TRY(folder_of(folder));
    if (!resolved_folder) continue;
    std::string path = *resolved_folder + "/" + file;
    struct stat st;
    // A row whose preview is not on disk is skipped rather than treated as an error; only other
    // failures, such as a denied access, stop the listing.
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return base::Fail(SysError("lstat", path, errno));
    }
    // A dangling link counts as a missing preview. One that leads somewhere resolves to a path
    // other than its own and is refused by the comparison below.
    if (S_ISLNK(st.st_mode)) {
      auto target = Resolve(path);
      if (!target) {
        if (target.error().Is(base::kNotFound)) continue;
        return base::Fail(target.error());
      }
      path = std::move(*target);
      if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) continue;
        return base::Fail(SysError("stat", path, errno));
      }
    }
    // The preview must really lie at its expected place. If thumbs were itself a link to /other,
    // the path would be /other/12.jpg instead of the data folder's thumbs/12.jpg, and the listing
    // would fail.
    if (path != resolved_data_dir + "/" + name) {
      return base::Fail(base::Errorf("unexpected preview link {}", name));
    }
    list.bytes += st.st_size;
    list.files.push_back(PreviewFile{std::move(name), std::move(path), st.st_size});
  }
  return list;
}

namespace {

struct Estimate {
  std::int64_t database = 0;  // the used pages, which is what VACUUM INTO writes
  std::int64_t previews = 0;
};

base::Result<Estimate> EstimateParts(db::DB& db, const std::string& data_dir) {
  auto pages = TRY(db.QueryRow(
      "SELECT (SELECT page_count FROM pragma_page_count()), (SELECT freelist_count FROM "
      "pragma_freelist_count()), (SELECT page_size FROM pragma_page_size())"));
  std::string resolved = TRY(Resolve(data_dir));
  PreviewFiles previews = TRY(ListPreviewFiles(db, data_dir, resolved));
  // With 1000 pages, 200 of them free, and 4096 bytes a page, the database part is 800 * 4096 =
  // 3276800 bytes.
  return Estimate{(pages.Int64(0) - pages.Int64(1)) * pages.Int64(2), previews.bytes};
}

}  // namespace

base::Result<std::int64_t> EstimateBackup(db::DB& db, const std::string& data_dir) {
  Estimate estimate = TRY(EstimateParts(db, data_dir));
  return estimate.database + estimate.previews;
}

base::Result<std::int64_t> FreeSpace(const std::string& folder) {
  struct statvfs st;
  if (::statvfs(folder.c_str(), &st) != 0) return base::Fail(SysError("statfs", folder, errno));
  // f_bavail leaves out the blocks reserved for the superuser, and it is counted in units of
  // f_frsize, not f_bsize.
  return static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
}

base::Status WriteBackup(db::DB& db, const std::string& data_dir, const std::string& archive,
                         const BackupProgressFn& progress_fn) {
  // An empty callback is replaced by one that does nothing, so the calls below need no test.
  const BackupProgressFn progress = progress_fn ? progress_fn : [](std::int64_t, std::int64_t) {};
  if (!EndsWithFold(archive, ".quelma")) {
    return base::Fail("choose a file with the .quelma extension");
  }
  const std::string folder = base::DirPath(archive);
  // Resolving fails for a folder that does not exist, so the destination folder has to be there
  // already.
  const std::string resolved_folder = TRY(Resolve(folder));
  const std::string resolved_data = TRY(Resolve(data_dir));
  // Comparing resolved paths catches a link that leads into the data folder. The added slash keeps
  // a neighbour such as /data-old from passing for something inside /data.
  if (resolved_folder == resolved_data || resolved_folder.starts_with(resolved_data + "/")) {
    return base::Fail("save the backup outside Quelma\u2019s data folder");
  }
  const Estimate parts = TRY(EstimateParts(db, data_dir));
  const std::int64_t estimate = parts.database + parts.previews;
  // Only a known shortage refuses the backup; when the free space cannot be read, writing goes
  // ahead and any failure shows up there.
  if (auto free = FreeSpace(resolved_folder); free && *free < estimate) {
    return base::Fail(
        base::Errorf("not enough space there: the backup needs about {} and only {} is free",
                     HumanBytes(estimate), HumanBytes(*free)));
  }
  // The database is copied into the temporary folder first, which may be another, smaller disk.
  const std::string tmp = TempFolder();
  if (auto free = FreeSpace(tmp); free && *free < parts.database) {
    return base::Fail(base::Errorf(
        "not enough space in the temporary folder {}: the library's copy needs about {} and only "
        "{} is free",
        tmp, HumanBytes(parts.database), HumanBytes(*free)));
  }
  // This first report uses the estimate as its total; later ones use the measured size, so the
  // total a caller sees may change once.
  progress(0, estimate);

  // Held until the writing ends, so that no other backup takes our temporary files for leftovers.
  FolderLock tmp_lock, folder_lock;
  // The locks are declared before the scratch folder and the temporary archive, so at every return
  // those are removed first and the locks released last.
  tmp_lock.CleanAndHold(tmp, IsScratchLeftover, true);
  folder_lock.CleanAndHold(folder, IsArchiveLeftover, false);

  // mkdtemp replaces the six X's in this string, which is why the folder's path is taken from it
  // afterwards.
  std::string pattern = tmp + "/" + std::string(kScratchPrefix) + "XXXXXX";
  const std::string full = fmt::format("the temporary folder {} is full", tmp);
  if (::mkdtemp(pattern.data()) == nullptr) {
    return base::Fail(errno == ENOSPC ? base::Error(full) : SysError("mkdtemp", pattern, errno));
  }
  ScratchFolder scratch(pattern);
  const std::string copy = scratch.path() + "/library.db";
  // VACUUM INTO writes one consistent state of the database even if others change it meanwhile.
  // The live database is not read again after this.
  if (auto copied = db.Exec("VACUUM INTO ?", copy); !copied) {
    return base::Fail(copied.error().Is(db::kFull) ? base::Error(full) : copied.error());
  }
  struct stat st;
  if (::stat(copy.c_str(), &st) != 0) return base::Fail(SysError("stat", copy, errno));
  const std::int64_t copy_size = st.st_size;

  PreviewFiles previews;
  {
    auto snapshot = TRY(db::DB::OpenFile(copy, db::OpenMode::kImmutable));
    // Listing from the copy rather than the live database ties the previews to the rows being
    // archived; a photo added since the copy brings no stray entry.
    previews = TRY(ListPreviewFiles(*snapshot, data_dir, resolved_data));
    (void)snapshot->Close();
  }
  const std::int64_t total = copy_size + previews.bytes;

  // Sharing the destination's folder keeps the final rename within one file system, where it
  // replaces the name in a single step.
  std::string temp_name = folder + "/" + std::string(kArchiveTempPrefix) + "XXXXXX";
  int fd = ::mkostemp(temp_name.data(), O_CLOEXEC);  // 0600, kept by the ZIP writer
  if (fd < 0) return base::Fail(SysError("open", temp_name, errno));
  ::close(fd);
  TemporaryFile temp(temp_name);

  std::int64_t done = 0;
  // Called with the size of each piece written, not a running sum. A preview skipped below stays
  // in the total, so the last report may fall short of it.
  auto copied = [&](std::int64_t bytes) {
    done += bytes;
    progress(done, total);
  };
  auto writer = TRY(backup::ZipWriter::Create(temp.path(), std::time(nullptr)));
  TRY(writer.Add(std::string(kLibraryDB), copy, copy_size, copied));
  for (const PreviewFile& file : previews.files) {
    // The scanner's preview lock keeps scans away; a file gone since the listing is left out.
    if (::access(file.path.c_str(), F_OK) != 0 && errno == ENOENT) continue;
    TRY(writer.Add(file.name, file.path, file.size, copied));
  }
  // UnpackBackup looks for this comment before anything else and refuses an archive without it.
  TRY(writer.Close(kBackupComment));
  // Syncing has to come before the rename; otherwise a crash could leave the archive's name on
  // contents that never reached the disk.
  TRY(SyncFile(temp.path()));
  // An existing file of this name is replaced only here, so a backup that fails earlier leaves it
  // untouched.
  if (::rename(temp.path().c_str(), archive.c_str()) != 0) {
    return base::Fail(base::Errorf("rename {} {}: {}", temp.path(), archive, ErrnoText(errno)));
  }
  temp.Keep();
  return base::Ok();
}

void RemoveBackupLeftovers() {
  FolderLock lock;
  // Cleans only the temporary folder, and the lock goes when the function returns. Leftover
  // archives are removed when WriteBackup next writes to their folder.
  lock.CleanAndHold(TempFolder(), IsScratchLeftover, true);
}

// The target folder must exist without a thumbs or faces folder or a library database in it. What
// was extracted before a failure stays there for the caller to remove.
base::Status UnpackBackup(const std::string& archive, const std::string& target) {
  auto reader = TRY(backup::ZipReader::Open(archive));
  if (reader.comment() != kBackupComment) return base::Fail("unsupported Quelma backup");
  // Every entry is checked before anything is written, so a hostile archive writes nothing and
  // the bytes written can never exceed the archive's own size.
  std::uint64_t sum = 0;
  std::set<std::string_view> names;
  for (const backup::ZipEntry& entry : reader.entries()) {
    if (!IsBackupEntryName(entry.name)) {
      return base::Fail(base::Errorf("unexpected backup entry {}", Quote(entry.name)));
    }
    // Method 0 is ZIP's "stored", meaning the bytes are kept as they are.
    if (entry.method != 0) {
      return base::Fail("the backup holds a compressed entry, which Quelma does not write");
    }
    // O_EXCL would stop a repeated name as well, but only after other files had been written.
    if (!names.insert(entry.name).second) {
      return base::Fail(base::Errorf("the backup holds {} twice", entry.name));
    }
    sum += entry.size;
    // Two entries of 600 bytes in a 1000-byte archive bring the sum to 1200 and fail. Testing
    // entry.size by itself also catches a size so large that the sum wraps around.
    if (entry.stored_size != entry.size || entry.size > reader.file_size() ||
        sum > reader.file_size()) {
      return base::Fail(base::Errorf("damaged backup entry {}", Quote(entry.name)));
    }
  }
  if (!names.contains(kLibraryDB)) return base::Fail("the backup has no library database");
  for (std::string_view folder : {kThumbsDir, kFacesDir}) {
    std::string path = target + "/" + std::string(folder);
    if (::mkdir(path.c_str(), 0700) != 0) return base::Fail(SysError("mkdir", path, errno));
  }
  for (size_t i = 0; i < reader.entries().size(); ++i) {
    const std::string destination = target + "/" + reader.entries()[i].name;
    // O_EXCL and O_NOFOLLOW make sure a new file is created, never one already there or one behind
    // a link.
    int fd =
        ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return base::Fail(SysError("open", destination, errno));
    auto copied = reader.Extract(i, fd);
    // Closed before the outcome of the extraction is looked at, so no path leaks the descriptor; a
    // failed close is reported along with a failed extraction.
    int closed = ::close(fd);
    int close_err = errno;
    std::string message;
    if (!copied) message = copied.error().message();
    if (closed != 0) {
      message += (message.empty() ? "" : "\n") +
                 fmt::format("close {}: {}", destination, ErrnoText(close_err));
    }
    if (!message.empty()) {
      return base::Fail(
          base::Errorf("read backup entry {}: {}", Quote(reader.entries()[i].name), message));
    }
  }
  return base::Ok();
}

nlohmann::json ToJson(const BackupPreview& preview) {
  return {{"photos", preview.photos}, {"people", preview.people}, {"roots", preview.roots}};
}

namespace {

// One row of sqlite_schema: its type (table, index, trigger or view) and the SQL text that made
// it.
struct SchemaObject {
  std::string kind;
  std::string definition;
};

base::Result<std::map<std::string, SchemaObject>> SchemaObjects(db::DB& db) {
  std::map<std::string, SchemaObject> objects;
  // Indexes that SQLite makes by itself have no SQL and drop out. GLOB takes the underscore
  // literally, where LIKE would let it match any character.
  auto rows =
      TRY(db.Query("SELECT name,type,sql FROM sqlite_schema WHERE sql IS NOT NULL AND name NOT "
                   "GLOB 'sqlite_*'"));
  while (TRY(rows.Next())) objects[rows.Text(0)] = SchemaObject{rows.Text(1), rows.Text(2)};
  return objects;
}

}  // namespace

base::Result<BackupPreview> InspectBackup(db::DB& live, const std::string& unpacked_db) {
  auto backup = TRY(db::DB::OpenFile(unpacked_db, db::OpenMode::kImmutable));
  const std::int64_t version =
      TRY(backup->QueryRow("SELECT user_version FROM pragma_user_version()")).Int64(0);
  // Any SQLite file named library.db gets this far; ours has been migrated and has photos.
  const bool library = TRY(backup->QueryRow("SELECT count(*) FROM sqlite_schema WHERE "
                                            "type='table' AND name='photos'"))
                           .Int64(0) == 1;
  // A user_version of 0 is what SQLite reports for a database where it was never set.
  if (version == 0 || !library) return base::Fail("this file is not a Quelma backup");
  const std::int64_t live_version =
      TRY(live.QueryRow("SELECT user_version FROM pragma_user_version()")).Int64(0);
  // The versions must be equal; an older backup is refused just like a newer one.
  if (version != live_version) {
    return base::Fail(
        base::Errorf("backup schema {} requires a compatible Quelma version", version));
  }
  // Serves as a checklist: each object of the backup must match an entry here and strikes it off,
  // so whatever remains at the end is missing from the backup.
  auto wanted = TRY(SchemaObjects(live));
  // Older libraries made this index in another spelling; a backup is compared with the one the
  // current migrations make, and may lack it.
  constexpr std::string_view kNocase = "tags_name_nocase";
  wanted[std::string(kNocase)] =
      SchemaObject{"index", "CREATE UNIQUE INDEX tags_name_nocase ON tags(name COLLATE NOCASE)"};
  for (const auto& [name, object] : TRY(SchemaObjects(*backup))) {
    auto it = wanted.find(name);
    // The SQL is compared character by character, so even a difference in spacing counts as
    // another definition.
    if (it == wanted.end() || it->second.kind != object.kind ||
        it->second.definition != object.definition) {
      return base::Fail(base::Errorf("unexpected library schema object {}", Quote(name)));
    }
    wanted.erase(it);
  }
  // Does nothing if the backup had the index, since the loop has struck it off; otherwise this is
  // what allows it to be absent.
  wanted.erase(std::string(kNocase));
  if (!wanted.empty()) return base::Fail("incomplete library schema");
  auto integrity = TRY(backup->QueryRow("PRAGMA integrity_check"));
  if (integrity.Text(0) != "ok") return base::Fail("backup failed integrity check");
  // integrity_check does not look at foreign keys, so rows that point to nothing need this query
  // of their own.
  auto broken = TRY(backup->QueryRow("SELECT count(*) FROM pragma_foreign_key_check"));
  if (broken.Int64(0) != 0) return base::Fail("backup contains broken library references");
  TRY(CheckPhotosInsideRoots(*backup));
  BackupPreview preview;
  auto counts =
      TRY(backup->QueryRow("SELECT (SELECT count(*) FROM photos),(SELECT count(*) FROM persons)"));
  preview.photos = counts.Int64(0);
  preview.people = counts.Int64(1);
  // Only top folders are listed; PrepareRestore moves the folders below them along with their
  // parent.
  auto roots = TRY(backup->Query("SELECT path FROM roots WHERE parent_id IS NULL ORDER BY path"));
  while (TRY(roots.Next())) preview.roots.push_back(roots.Text(0));
  (void)backup->Close();
  return preview;
}

// `relink` maps a folder's path in the backup to its new place. The changes share one transaction
// that is committed at the end, so one folder that cannot be reconnected leaves the database
// without any of them.
base::Status PrepareRestore(const std::string& staging,
                            const std::map<std::string, std::string>& relink) {
  auto staged = TRY(
      db::DB::OpenFile(staging + "/" + std::string(kLibraryDB), db::OpenMode::kRollbackJournal));
  auto tx = TRY(staged->Begin());
  for (const auto& [old_path, new_path] : relink) {
    // A folder that keeps its path is not checked, so it need not be accessible at the moment.
    if (new_path == old_path) continue;
    struct stat st;
    if (!new_path.starts_with("/") || ::stat(new_path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return base::Fail(base::Errorf("choose an accessible folder for {}", old_path));
    }
    auto found = tx.QueryRow("SELECT id FROM roots WHERE path=?", old_path);
    if (!found && found.error().Is(base::kNoRows)) {
      return base::Fail(base::Errorf("the backup holds no folder {}", old_path));
    }
    const std::int64_t root = TRY(std::move(found)).Int64(0);
    // Dropping trailing slashes before adding one makes "/" give the prefix "/" and not "//".
    std::string old_prefix = old_path;
    while (old_prefix.ends_with("/")) old_prefix.pop_back();
    old_prefix += "/";
    // The folder is stored cleaned, as every path of the library is, so that the root, its
    // folders and its photos' paths keep agreeing ("/x//y/./" would never match "/x/y/a.jpg").
    const std::string folder = base::CleanPath(new_path);
    std::string new_prefix = folder;
    while (new_prefix.ends_with("/")) new_prefix.pop_back();
    new_prefix += "/";
    // The update below cuts off the prefix by length alone, so a path that did not begin with it
    // would be mangled. Comparing with substr also spares the escaping LIKE would need for % and _
    // in folder names.
    auto outside = TRY(
        tx.QueryRow("SELECT count(*) FROM photos WHERE root_id=? AND substr(path,1,length(?))<>?",
                    root, old_prefix, old_prefix));
    if (outside.Int64(0) != 0) {
      return base::Fail(base::Errorf("photos outside {} cannot be reconnected", old_path));
    }
    // Moving /a/pics to /b cuts the 8 characters of "/a/pics/", so /a/pics/x/1.jpg becomes
    // /b/x/1.jpg. A photo directly in the folder has dir /a/pics, without the slash, and needs the
    // CASE to become /b.
    TRY(tx.Exec(
        "UPDATE photos SET path=?1||substr(path,length(?2)+1), "
        "dir=CASE WHEN dir=?3 THEN ?4 ELSE ?1||substr(dir,length(?2)+1) END WHERE root_id=?5",
        new_prefix, old_prefix, old_path, folder, root));
    TRY(tx.Exec("UPDATE roots SET path=? WHERE id=?", folder, root));
    // Folders below this one get the same change of prefix: /a/pics/x becomes /b/x.
    TRY(tx.Exec("UPDATE roots SET path=?||substr(path,length(?)+1) WHERE parent_id=?", new_prefix,
                old_prefix, root));
  }
  // Jobs that were unfinished when the backup was made come back paused; those in other states
  // keep theirs.
  TRY(tx.Exec("UPDATE jobs SET state='paused' WHERE state IN ('queued','running','walking')"));
  TRY(tx.Commit());
  return staged->Close();
}

// Adds up file lengths under the entries of kRemovableList. On failure the status holds the error
// and the bytes counted until then are still returned.
RemovableCount RemovableBytes(const std::string& data_dir) {
  namespace fs = std::filesystem;
  RemovableCount count;
  auto fail = [&](const fs::path& path, const std::error_code& error) {
    count.status = base::Fail(base::Errorf("lstat {}: {}", path.string(), error.message()));
  };
  for (std::string_view name : kRemovableList) {
    const fs::path entry = fs::path(data_dir) / name;
    std::error_code error;
    // symlink_status does not follow links, so a link in the list is neither measured nor entered.
    fs::file_status status = fs::symlink_status(entry, error);
    if (error) {
      if (error == std::errc::no_such_file_or_directory) continue;
      fail(entry, error);
      return count;
    }
    if (fs::is_regular_file(status)) {
      auto size = fs::file_size(entry, error);
      if (error) {
        fail(entry, error);
        return count;
      }
      count.bytes += static_cast<std::int64_t>(size);
      continue;
    }
    if (!fs::is_directory(status)) continue;
    // By default the iterator does not descend into linked folders, so files outside the data
    // folder are not counted through them.
    fs::recursive_directory_iterator it(entry, error), end;
    for (; !error && it != end; it.increment(error)) {
      fs::file_status file = it->symlink_status(error);
      if (error) break;
      if (fs::is_regular_file(file)) {
        auto size = it->file_size(error);
        if (error) break;
        count.bytes += static_cast<std::int64_t>(size);
      }
    }
    // Something that vanishes during the walk ends the count of this entry without a failure,
    // keeping what was added so far.
    if (error && error != std::errc::no_such_file_or_directory) {
      fail(entry, error);
      return count;
    }
  }
  return count;
}

}  // namespace app
