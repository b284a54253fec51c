/*
 * Digests a file between checks that it stays the listed one. FileTest judges the path's status,
 * then the open descriptor's, then the path's again; device and inode tie the three looks to one
 * file. The descriptor is read in a loop that also watches the cancel, and the hex digits are
 * built only once the last look has passed.
 */
#include "duplicates/hash.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "duplicates/errors.h"
#include "platform/platform.h"

namespace duplicates {
namespace {

constexpr size_t kReadSize = 262144;

int64_t MtimeNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// The same test on the path's status and on the open file's.
base::Status FileTest(const struct stat& st, const Candidate& candidate) {
  // The type comes first, so a link is refused as such and not for a size or time of its own.
  if (!S_ISREG(st.st_mode)) return base::Fail(kNotHashable, kNotRegularText);
  if (platform::Dataless(st)) return base::Fail(kNotHashable, kNotDownloadedText);
  if (st.st_size != candidate.size || MtimeNs(st) != candidate.mtime) {
    return base::Fail(kFileChanged, kChangedText);
  }
  return base::Ok();
}

base::Error SystemError(std::string_view what, const std::string& path, int err) {
  const base::ErrorKind& kind = err == ENOENT ? base::kNotFound : base::kGeneric;
  return base::Error(kind, fmt::format("{} {}: {}", what, path, std::strerror(err)));
}

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

base::Result<std::string> Hash(const base::Cancel& cancel, const Candidate& candidate) {
  struct stat before;
  if (::lstat(candidate.path.c_str(), &before) != 0) {
    return base::Fail(SystemError("lstat", candidate.path, errno));
  }
  TRY(FileTest(before, candidate));

  // Not following a link, and not blocking on a FIFO swapped in since the look above.
  const int fd = ::open(candidate.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::Fail(SystemError("open", candidate.path, errno));
  FdCloser closer{fd};
  struct stat opened;
  if (::fstat(fd, &opened) != 0) return base::Fail(SystemError("stat", candidate.path, errno));
  TRY(FileTest(opened, candidate));
  // Another file may have the same size and time; only its identity shows that open reached the
  // file seen before.
  if (opened.st_dev != before.st_dev || opened.st_ino != before.st_ino) {
    return base::Fail(kFileChanged, kReplacedText);
  }

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return base::Fail("sha-256 is not available");
  }
  std::vector<unsigned char> buffer(kReadSize);
  for (;;) {
    // Also passed after an interrupted read and before the first, so even an empty file meets the
    // cancel.
    TRY(cancel.Check());
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(SystemError("read", candidate.path, errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(n));
  }

  struct stat after;
  // The path is looked at again, not the descriptor, to notice a file renamed into its place. The
  // change time catches an edit whose modification time was set back afterwards.
  if (::lstat(candidate.path.c_str(), &after) != 0 || !FileTest(after, candidate) ||
      after.st_dev != opened.st_dev || after.st_ino != opened.st_ino ||
      !platform::SameCtime(after, opened)) {
    return base::Fail(kFileChanged, kChangedWhileText);
  }

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  // High half first: 0xba becomes "ba", and 32 bytes give 64 digits.
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

}  // namespace duplicates
