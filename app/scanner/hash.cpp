#include "scanner/hash.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <memory>
#include <span>
#include <vector>

#include "base/fd.h"
#include "scanner/errors.h"
#include "scanner/sys_error.h"

namespace scanner {
namespace {

// Reads until `len` bytes or the end of the file; returns the count or -1 with errno set.
ssize_t ReadFull(int fd, char* buf, size_t len, off_t offset) {
  size_t got = 0;
  while (got < len) {
    ssize_t n = ::pread(fd, buf + got, len - got, offset + static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

using base::Fd;

// Cloud placeholders do not exist on Linux, so a regular file is always downloaded.
base::Status VersionCheck(const struct stat& st, int64_t size, int64_t mtime) {
  if (!S_ISREG(st.st_mode)) return base::Fail(kContentChanged, kNeedsRegularFileText);
  if (st.st_size != size || MtimeNanos(st) != mtime) {
    return base::Fail(kContentChanged, kChangedBeforeText);
  }
  return base::Ok();
}

}  // namespace

base::Result<int> OpenRegular(std::string_view path, struct stat* st) {
  std::string p(path);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return base::Fail(SysError("open", path, errno));
  if (::fstat(fd, st) != 0) {
    int err = errno;
    ::close(fd);
    return base::Fail(SysError("stat", path, err));
  }
  if (!S_ISREG(st->st_mode)) {
    ::close(fd);
    return base::Fail(base::Errorf("open {}: not a regular file", path));
  }
  return fd;
}

bool Readable(std::string_view path) {
  struct stat st;
  auto fd = OpenRegular(path, &st);
  if (!fd) return false;
  Fd file(*fd);
  char byte;
  return ReadFull(file.get(), &byte, 1, 0) == 1;
}

base::Result<int64_t> QuickHash(std::string_view path, int64_t size) {
  struct stat st;
  Fd file(TRY(OpenRegular(path, &st)));
  XXH64_state_t* state = XXH64_createState();
  if (state == nullptr) return base::Fail("quick hash: out of memory");
  XXH64_reset(state, 0);
  unsigned char size_bytes[8];
  uint64_t usize = static_cast<uint64_t>(size);
  for (int i = 0; i < 8; ++i) size_bytes[i] = static_cast<unsigned char>(usize >> (8 * i));
  XXH64_update(state, size_bytes, sizeof size_bytes);
  char buf[kQuickBlock];
  ssize_t n = ReadFull(file.get(), buf, kQuickBlock, 0);
  if (n < 0) {
    int err = errno;
    XXH64_freeState(state);
    return base::Fail(SysError("read", path, err));
  }
  XXH64_update(state, buf, static_cast<size_t>(n));
  if (size > kQuickBlock) {
    int64_t start = std::max(size - kQuickBlock, kQuickBlock);
    int64_t len = std::min(kQuickBlock, size - kQuickBlock);
    n = ReadFull(file.get(), buf, static_cast<size_t>(len), start);
    if (n < 0) {
      int err = errno;
      XXH64_freeState(state);
      return base::Fail(SysError("read", path, err));
    }
    XXH64_update(state, buf, static_cast<size_t>(n));
  }
  uint64_t h = XXH64_digest(state);
  XXH64_freeState(state);
  return static_cast<int64_t>(h);
}

bool SameContentVersion(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

namespace {

std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> StartSha256() {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) ctx.reset();
  return ctx;
}

std::string HexDigest(EVP_MD_CTX* ctx) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  EVP_DigestFinal_ex(ctx, digest, &digest_len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(digest_len * 2);
  for (unsigned int i = 0; i < digest_len; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 15]);
  }
  return hex;
}

// The content hash's checks around one reading of `fd`, the file opened from `path` whose status
// was `before` just ahead of opening: `space` gives the memory for each read, of at most
// kContentBlock bytes, and `take` receives what each read filled. Answers the path's status
// after the reading.
template <typename Space, typename Take>
base::Result<struct stat> ReadChecked(const base::Cancel& cancel, std::string_view path, int fd,
                                      const struct stat& before, int64_t size, int64_t mtime,
                                      const Space& space, const Take& take) {
  struct stat opened;
  if (::fstat(fd, &opened) != 0) return base::Fail(SysError("stat", path, errno));
  TRY(VersionCheck(opened, size, mtime));
  if (!SameContentVersion(before, opened)) {
    return base::Fail(kContentChanged, kReplacedBeforeText);
  }
  off_t offset = 0;
  while (true) {
    TRY(cancel.Check());
    std::span<char> into = space();
    ssize_t n = ::pread(fd, into.data(), into.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(SysError("read", path, errno));
    }
    if (n == 0) break;
    offset += n;
    take(into.first(static_cast<size_t>(n)));
  }
  std::string p(path);
  struct stat after;
  if (::lstat(p.c_str(), &after) != 0) return base::Fail(SysError("lstat", path, errno));
  // A change while reading (an append, say) also fails the version check below; name it as what
  // it is, a change during hashing, by comparing with the opened file first.
  if (!SameContentVersion(opened, after)) {
    return base::Fail(kContentChanged, kChangedDuringText);
  }
  TRY(VersionCheck(after, size, mtime));
  return after;
}

base::Result<struct stat> StatusBefore(std::string_view path, int64_t size, int64_t mtime) {
  std::string p(path);
  struct stat before;
  if (::lstat(p.c_str(), &before) != 0) return base::Fail(SysError("lstat", path, errno));
  TRY(VersionCheck(before, size, mtime));
  return before;
}

}  // namespace

base::Result<std::string> ContentHash(const base::Cancel& cancel, std::string_view path,
                                      int64_t size, int64_t mtime) {
  const struct stat before = TRY(StatusBefore(path, size, mtime));
  std::string p(path);
  int raw = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (raw < 0) {
    // A link planted at the path after the look above is refused by O_NOFOLLOW.
    if (errno == ELOOP) return base::Fail(kContentChanged, kNeedsRegularFileText);
    return base::Fail(SysError("open", path, errno));
  }
  Fd file(raw);
  auto ctx = StartSha256();
  if (!ctx) return base::Fail("content hash: cannot start SHA-256");
  // One buffer per thread: workers hash file after file, and fresh multi-megabyte memory is slow.
  thread_local std::vector<char> buf(kContentBlock);
  TRY(ReadChecked(
      cancel, path, file.get(), before, size, mtime, [&] { return std::span<char>(buf); },
      [&](std::span<const char> got) { EVP_DigestUpdate(ctx.get(), got.data(), got.size()); }));
  return HexDigest(ctx.get());
}

base::Result<Contents> ReadContents(const base::Cancel& cancel, std::string_view path, int fd,
                                    int64_t size, int64_t mtime, std::vector<char>& buffer) {
  const struct stat before = TRY(StatusBefore(path, size, mtime));
  auto ctx = StartSha256();
  if (!ctx) return base::Fail("content hash: cannot start SHA-256");
  // Grown to the file with a little room rather than doubled: a worker's buffer stays about the
  // size of the largest photo it has read, not twice that.
  if (buffer.capacity() < static_cast<size_t>(size)) {
    buffer.reserve(static_cast<size_t>(size) + static_cast<size_t>(size) / 8);
  }
  buffer.resize(static_cast<size_t>(size));
  size_t got = 0;
  bool longer = false;
  // Bytes past the size looked at go to a scratch block: the checks after the reading refuse
  // such a file anyway.
  char scratch[4096];
  Contents out;
  out.version = TRY(ReadChecked(
      cancel, path, fd, before, size, mtime,
      [&] {
        if (got == buffer.size()) return std::span<char>(scratch);
        return std::span<char>(buffer).subspan(got, std::min(kContentBlock, buffer.size() - got));
      },
      [&](std::span<const char> block) {
        if (block.data() == scratch) {
          longer = true;
          return;
        }
        EVP_DigestUpdate(ctx.get(), block.data(), block.size());
        got += block.size();
      }));
  if (longer || got != buffer.size()) return base::Fail(kContentChanged, kChangedDuringText);
  out.bytes = std::span<const char>(buffer.data(), got);
  out.digest = HexDigest(ctx.get());
  return out;
}

base::Result<std::string> ContentHashOf(const base::Cancel& cancel, std::string_view path,
                                        int64_t size, int64_t mtime, const Contents& contents) {
  std::string p(path);
  struct stat now;
  if (::lstat(p.c_str(), &now) == 0 && SameContentVersion(contents.version, now)) {
    return contents.digest;
  }
  return ContentHash(cancel, path, size, mtime);
}

}  // namespace scanner

#include "db/db.h"

namespace scanner {

base::Status StoreMoveEvidence(db::Tx& tx, int64_t photo_id, std::string_view digest, int64_t size,
                               int64_t mtime) {
  TRY(
      tx.Exec("INSERT OR REPLACE INTO photo_move_evidence(photo_id, digest, size, mtime) "
              "SELECT id, ?, size, mtime FROM photos WHERE id=? AND size=? AND mtime=?",
              digest, photo_id, size, mtime));
  return base::Ok();
}

}  // namespace scanner
