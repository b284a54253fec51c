// Quick hash and content hash of a file.
//
// The quick hash (XXH64, seed 0, over the size and at most the first and last 64 KiB) is a cheap
// pre-selection for move matching; it is stored with every processed photo. The content hash
// (lower-case hex SHA-256 of the whole file) confirms a move; it is taken with checks that every
// byte belongs to one unchanged version of one regular file, so a swapped path, a planted link,
// a FIFO or a change during reading gives an error instead of a wrong digest or a hang.
//
// All functions are thread-safe; they read the file and keep nothing.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/fd.h"

namespace scanner {

inline constexpr int64_t kQuickBlock = 65536;
inline constexpr size_t kContentBlock = 262144;

// XXH64 of (size as 8 little-endian bytes, head block, tail block), read as a signed number. The
// size is the caller's, not the file's present length. Fails when the file cannot be opened as a
// regular file (links are not followed) or a read fails.
base::Result<int64_t> QuickHash(std::string_view path, int64_t size);

// SHA-256 of the whole file in lower-case hex, when the file at `path` is a regular file whose size
// and modification time (Unix nanoseconds) are `size` and `mtime` before, while and after it is
// read. Errors (kind kContentChanged unless from the file system or `cancel`):
//   "content hash requires a downloaded regular file", "file changed before content hashing",
//   "file replaced before content hashing", "file changed during content hashing".
base::Result<std::string> ContentHash(const base::Cancel& cancel, std::string_view path,
                                      int64_t size, int64_t mtime);

// A file read once for both decoding and hashing: its bytes, their content hash, and the status
// of the path after the reading, which names the version they belong to.
struct Contents {
  std::span<const char> bytes;  // in the buffer given to ReadContents
  std::string digest;           // as ContentHash gives it
  struct stat version;
};

// Reads all of `fd`, the file opened from `path`, into `buffer` (resized to `size`) with the
// checks and errors of ContentHash, which it also takes on the way. A file longer or shorter than
// `size` fails as changed during hashing.
base::Result<Contents> ReadContents(const base::Cancel& cancel, std::string_view path, int fd,
                                    int64_t size, int64_t mtime, std::vector<char>& buffer);

// ContentHash at this moment: the digest of `contents` while the path still shows the version
// they were read from, else the file hashed again.
base::Result<std::string> ContentHashOf(const base::Cancel& cancel, std::string_view path,
                                        int64_t size, int64_t mtime, const Contents& contents);

// Same device, inode, size, modification time and status-change time.
bool SameContentVersion(const struct stat& a, const struct stat& b);

// Modification time in Unix nanoseconds.
inline int64_t MtimeNanos(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Opens `path` for reading only when it is a regular file, without following a link and without
// blocking on a FIFO or device that took its place. Returns the descriptor (O_CLOEXEC); the
// caller closes it. `st` receives the opened file's status.
base::Result<int> OpenRegular(std::string_view path, struct stat* st);

// Holds a file opened as a regular file without following links, and names it through
// /proc/self/fd so that the image libraries read exactly this file: a link or a FIFO swapped in at
// the path after the walk can neither redirect nor block them.
class OpenedFile {
 public:
  static base::Result<OpenedFile> Open(const std::string& path) {
    struct stat st;
    return OpenedFile(base::Fd(TRY(OpenRegular(path, &st))));
  }
  // The name the image libraries open: this very file, or, where /proc is not mounted (a
  // stripped-down container), the path itself, still checked to be a regular file just before.
  std::string Name(const std::string& path) const {
    static const bool have_proc = ::access("/proc/self/fd", X_OK) == 0;
    return have_proc ? "/proc/self/fd/" + std::to_string(fd_.get()) : path;
  }
  int fd() const { return fd_.get(); }

 private:
  explicit OpenedFile(base::Fd fd) : fd_(std::move(fd)) {}
  base::Fd fd_;
};

// Whether at least one byte of the file can be read (an empty file cannot).
bool Readable(std::string_view path);

}  // namespace scanner

namespace db {
class Tx;
}

namespace scanner {

// Records `digest` as the move evidence of the photo, in `tx`, only while the photo's row still
// has this size and mtime (a row that changed since the file was hashed gets nothing).
base::Status StoreMoveEvidence(db::Tx& tx, int64_t photo_id, std::string_view digest, int64_t size,
                               int64_t mtime);

}  // namespace scanner
