// The ZIP side of a library backup: a writer of stored entries and a checking reader, both on
// libzip, with one piece of our own where libzip falls short of what a backup needs: libzip's consistency mode (ZIP_CHECKCONS) refuses the data-descriptor archives of Info-ZIP
//   (zip -fd keeps the sizes in the local header, libzip wants them zero), which a backup reader
//   must accept; so archives are opened without it, and the checks that keep a hostile archive
//   small are ours: the caller refuses an entry whose stored size differs from its size or whose
//   bytes could not fit in the archive file before anything is written, and Extract stops at the
//   size the directory gives. The CRC-32 of every entry is still libzip's.
//
// Every entry is stored (method 0), dated with the time the archive was written (a DOS date of
// zero reads as month 0 in every unzip tool), without file mode (made by DOS, external attributes
// 0), and libzip switches to the ZIP64 records by itself past 4 GiB or 65,535 entries.
//
// Neither class is thread-safe; each has one owner.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

struct zip;

namespace backup {

// Called with the bytes just copied into the archive.
using CopiedFn = std::function<void(std::int64_t bytes)>;

class ZipWriter {
 public:
  // Starts a new archive at `path`, replacing what is there (libzip writes to a temporary file
  // beside it and renames it onto `path` at Close, keeping the permissions of an existing file).
  // Every entry is dated `time` (local time, as ZIP dates are). Failure: "create zip <path>:
  // <cause>".
  static base::Result<ZipWriter> Create(const std::string& path, std::time_t time);
  ZipWriter(ZipWriter&&) noexcept;
  ZipWriter& operator=(ZipWriter&&) = delete;
  ~ZipWriter();  // discards an archive that was not closed

  // Adds a stored entry `name` with the `size` bytes of the file `source`. The file is read when
  // the archive is closed; `copied` hears of every chunk as it goes in.
  base::Status Add(const std::string& name, const std::string& source, std::int64_t size,
                   CopiedFn copied);
  // Writes everything with the comment. Failure: libzip's reason ("write zip: <cause>").
  base::Status Close(std::string_view comment);

 private:
  ZipWriter(zip* archive, std::time_t time);
  struct Source;
  zip* archive_ = nullptr;
  std::time_t time_ = 0;
  std::vector<std::unique_ptr<Source>> sources_;  // alive until Close
};

struct ZipEntry {
  std::string name;  // as stored, no character set conversion
  std::uint16_t method = 0;
  std::uint64_t size = 0;
  std::uint64_t stored_size = 0;
};

class ZipReader {
 public:
  // Opens the archive and reads its central directory (with the ZIP64 records). Failure: libzip's
  // reason, lower case ("not a zip archive", "zip archive inconsistent", ...), or the file
  // system's.
  static base::Result<ZipReader> Open(const std::string& path);
  ZipReader(ZipReader&&) noexcept;
  ZipReader& operator=(ZipReader&&) = delete;
  ~ZipReader();

  const std::string& comment() const { return comment_; }
  // The entries in directory order.
  const std::vector<ZipEntry>& entries() const { return entries_; }
  std::uint64_t file_size() const { return file_size_; }

  // Copies entry `index` into the open descriptor `fd`; the CRC-32 is checked when the end of
  // the data is read. Failure: libzip's reason ("crc error", "zip archive inconsistent") or the
  // write's.
  base::Status Extract(std::size_t index, int fd);

 private:
  ZipReader(zip* archive) : archive_(archive) {}
  zip* archive_ = nullptr;
  std::string comment_;
  std::vector<ZipEntry> entries_;
  std::uint64_t file_size_ = 0;
  // One copy buffer for every entry: a fresh large buffer per entry costs more than its copy.
  static constexpr std::size_t kBufferSize = 1 << 20;
  std::unique_ptr<char[]> buffer_;
};

}  // namespace backup
