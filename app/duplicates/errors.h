// Error kinds and texts of the duplicate finder. A file refused by the content hash is skipped
// for this check only; the kinds let the check and its tests tell the reasons apart.
#pragma once

#include "base/error.h"

namespace duplicates {

// The candidate is not what the check listed, or changed while it was read.
inline constexpr base::ErrorKind kFileChanged{"file changed"};
// The candidate is not a regular file or its data is not on the disk.
inline constexpr base::ErrorKind kNotHashable{"not hashable"};

inline constexpr const char kNotRegularText[] = "not a regular file";
inline constexpr const char kNotDownloadedText[] = "not downloaded; skipped";
inline constexpr const char kChangedText[] = "file changed; rescan its folder first";
inline constexpr const char kReplacedText[] = "file replaced while checking";
inline constexpr const char kChangedWhileText[] = "file changed while checking";

}  // namespace duplicates
