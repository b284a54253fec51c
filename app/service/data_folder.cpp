/*
 * Finds the data folder, claims it for one process, and finishes the deletions and moves an
 * earlier run asked for. OpenDataFolder takes the lock first and only then looks for requests, so
 * a refused second process changes nothing in a library that is in use. The requests live in the
 * file system alone: a marker goes after the entries on its list, and the staging folder after the
 * last move out of it. A run that stops part-way therefore leaves the request standing, and the
 * steps tolerate entries that are already gone when they run again.
 */
#include "data_folder.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace app {

std::string Version = "dev";

std::string ErrnoText(int err) {
  // strerrordesc_np gives the untranslated text, so messages do not vary with the locale, and null
  // for a number it does not know.
  std::string text = strerrordesc_np(err) ? strerrordesc_np(err) : "unknown error";
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

base::Error SysError(std::string_view op, const std::string& path, int err) {
  return base::Error(err == ENOENT ? base::kNotFound : base::kGeneric,
                     fmt::format("{} {}: {}", op, path, ErrnoText(err)));
}

namespace {

std::string Join(const std::string& dir, std::string_view name) {
  return dir + "/" + std::string(name);
}

// mkdir -p with the given mode for every folder it creates.
base::Status MakeFolders(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Ok();
    // Something other than a folder is in the way. It is reported as "not a directory", where
    // mkdir itself would say that the file exists.
    return base::Fail(SysError("mkdir", path, ENOTDIR));
  }
  // Skips trailing slashes, then finds the slash before the last element: "/a/b/" gives position 2
  // and the parent "/a". A plain name has no such slash and "/a" has it at 0, so neither asks for
  // a parent.
  size_t slash = path.find_last_not_of('/');
  slash = slash == std::string::npos ? std::string::npos : path.rfind('/', slash);
  if (slash != std::string::npos && slash > 0) {
    TRY(MakeFolders(path.substr(0, slash), mode));
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved first, because the stat below may overwrite errno.
    int err = errno;
    // Made by someone else meanwhile, or a trailing "/." form: fine when it is a folder now.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return base::Ok();
    return base::Fail(SysError("mkdir", path, err));
  }
  return base::Ok();
}

// Whether the entry exists; a failure to look other than its absence is an error.
base::Result<bool> Exists(const std::string& path) {
  struct stat st;
  // lstat looks at the entry itself, so a link whose target is gone still counts as existing.
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return base::Fail(SysError("stat", path, errno));
}

base::Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(SysError("remove", path, errno));
  }
  return base::Ok();
}

// The list's size is a parameter so that both lists can be passed. The marker goes last: after a
// failure it is still there, and the next start goes through the list again.
template <size_t N>
base::Status RemoveListThenMarker(const std::string& data_dir,
                                  const std::array<std::string_view, N>& list,
                                  std::string_view marker) {
  for (std::string_view name : list) {
    if (auto removed = RemoveAll(Join(data_dir, name)); !removed) {
      return base::Fail(removed.error().Wrap(fmt::format("remove {}", name)));
    }
  }
  return RemoveFile(Join(data_dir, marker));
}

}  // namespace

// Removes the entry and everything below it without following links (a link named "thumbs"
// pointing at the user's photos goes, its target stays). A missing entry is no error.
base::Status RemoveAll(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return base::Ok();
    return base::Fail(SysError("lstat", path, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return base::Fail(SysError("unlinkat", path, errno));
    }
    return base::Ok();
  }
  // O_NOFOLLOW makes the open fail if the folder was swapped for a link since the lstat above.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::Fail(SysError("open", path, errno));
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    // The descriptor passes to the stream only when fdopendir succeeds, so it is closed by hand
    // here, after errno is saved.
    int err = errno;
    ::close(fd);
    return base::Fail(SysError("fdopendir", path, err));
  }
  // The names are collected and the folder closed before anything is deleted. Deletion thus cannot
  // disturb the reading, and a deep tree does not hold one descriptor per level.
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  for (const auto& name : names) TRY(RemoveAll(Join(path, name)));
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(SysError("unlinkat", path, errno));
  }
  return base::Ok();
}

base::Result<std::string> DataDir() {
  const char* env = std::getenv("QUELMA_DATA_DIR");
  if (env && *env) return std::string(env);
  std::string home = TRY(platform::DataHome());
  return home + "/Quelma";
}

base::Result<DataFolder> DataFolder::Lock(const std::string& path) {
  TRY(MakeFolders(path, 0755));
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(SysError("open", path, errno));
  // LOCK_NB makes a held lock fail at once instead of waiting for the other process to end.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    return base::Fail(base::Errorf("cannot lock library {} (is Quelma already running?): {}", path,
                                   ErrnoText(err)));
  }
  return DataFolder(path, fd);
}

// Leaves -1 behind, so the destructor of the moved-from object does not close the descriptor that
// now belongs here.
DataFolder::DataFolder(DataFolder&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

DataFolder& DataFolder::operator=(DataFolder&& other) noexcept {
  // Without this test, assigning an object to itself would release its own lock.
  if (this != &other) {
    Release();
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

DataFolder::~DataFolder() { Release(); }

std::string DataFolder::Entry(std::string_view name) const { return Join(path_, name); }

void DataFolder::Release() {
  if (fd_ >= 0) ::close(fd_);  // closing the only descriptor frees the flock
  fd_ = -1;
}

base::Status ClearLibraryFiles(const std::string& data_dir) {
  return RemoveListThenMarker(data_dir, kResetList, kClearLibraryMarker);
}

base::Status FreeStorageFiles(const std::string& data_dir) {
  return RemoveListThenMarker(data_dir, kRemovableList, kFreeStorageMarker);
}

base::Status InstallRestore(const std::string& data_dir) {
  const std::string pending = Join(data_dir, kRestorePendingDir);
  if (!TRY(Exists(pending))) return base::Ok();
  // The old database's journal must never be applied to the restored database.
  TRY(RemoveFile(Join(data_dir, "library.db-shm")));
  TRY(RemoveFile(Join(data_dir, "library.db-wal")));
  struct Move {
    std::string_view name;
    bool folder;
  };
  for (Move move : {Move{kThumbsDir, true}, Move{kFacesDir, true}, Move{kLibraryDB, false}}) {
    std::string from = Join(pending, move.name);
    std::string to = Join(data_dir, move.name);
    if (!TRY(Exists(from))) continue;  // moved by an earlier, interrupted start, or not in it
    // rename cannot replace a folder that has entries, so the live one goes first. This must come
    // after the check of `from`: on a repeated run it would otherwise delete a folder already
    // installed. A file needs no such step, since rename replaces it.
    if (move.folder) TRY(RemoveAll(to));
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return base::Fail(base::Errorf("rename {} {}: {}", from, to, ErrnoText(errno)));
    }
  }
  // rmdir takes only an empty folder, so an unexpected entry in the staging folder makes the call
  // fail instead of being deleted.
  if (::rmdir(pending.c_str()) != 0) return base::Fail(SysError("remove", pending, errno));
  return base::Ok();
}

base::Status CompletePendingChanges(const std::string& data_dir) {
  // The order matters. The reset also removes .free-storage, so the next test then finds nothing
  // to do. It does not touch .restore-pending, so a staged library is installed after the old one
  // is gone.
  if (TRY(Exists(Join(data_dir, kClearLibraryMarker)))) TRY(ClearLibraryFiles(data_dir));
  if (TRY(Exists(Join(data_dir, kFreeStorageMarker)))) TRY(FreeStorageFiles(data_dir));
  TRY_WRAP(InstallRestore(data_dir), "install library backup");
  TRY(RemoveAll(Join(data_dir, kRestorePreviewDir)));
  return base::Ok();
}

base::Result<DataFolder> OpenDataFolder(const std::string& path) {
  // If the next step fails, the early return destroys this local and so frees the lock.
  DataFolder folder = TRY(DataFolder::Lock(path));
  TRY(CompletePendingChanges(folder.path()));
  return folder;
}

}  // namespace app
