// The content digest of a duplicate candidate: SHA-256 of the whole file, but only of the file
// the check listed. The file must still be the regular file of the listed size and modification
// time, must not be swapped for another between the look and the open, and must not change while
// it is read; otherwise the digest is refused, so no evidence is ever stored for content the
// library has not seen.
//
// Stateless; safe from many threads at once.
#pragma once

#include <cstdint>
#include <string>

#include "base/cancel.h"
#include "base/error.h"

namespace duplicates {

// What the check listed for a photo.
struct Candidate {
  std::int64_t id = 0;
  std::string path;
  std::int64_t size = 0;
  std::int64_t mtime = 0;  // Unix nanoseconds
};

// The 64 lower-case hexadecimal digits of the file's SHA-256. Failure: "not a regular file",
// "not downloaded; skipped" (kNotHashable); "file changed; rescan its folder first", "file
// replaced while checking", "file changed while checking" (kFileChanged); the open or read error
// of the file system; the cancel's error (checked before every read of 256 KiB).
base::Result<std::string> Hash(const base::Cancel& cancel, const Candidate& candidate);

}  // namespace duplicates
