// Error kinds of the scanner. Texts are the sentences the page shows; the kinds let callers and
// tests tell the scanner's own refusals apart from errors passed up from below.
#pragma once

#include "base/error.h"

namespace scanner {

// Scanner.Resume of a job that is not paused ("that scan is not paused").
inline constexpr base::ErrorKind kNotPaused{"not paused"};
// WithStablePreviews while a job runs.
inline constexpr base::ErrorKind kBusy{"scan running"};
// A path given as a root that is not a folder ("%s is not a folder").
inline constexpr base::ErrorKind kNotFolder{"not a folder"};
// The job's folder cannot be reached ("%s is not reachable: %w").
inline constexpr base::ErrorKind kUnreachable{"not reachable"};
// A walk that could not inspect some paths ("scan incomplete: ...").
inline constexpr base::ErrorKind kIncomplete{"scan incomplete"};
// The content hash refused a file: not a downloaded regular file, or not the version the caller
// saw.
inline constexpr base::ErrorKind kContentChanged{"content changed"};

inline constexpr const char kNotPausedText[] = "that scan is not paused";
inline constexpr const char kBusyText[] =
    "pause the active scan or wait for it to finish before backing up";
inline constexpr const char kInCloudText[] = "in iCloud, not downloaded";
inline constexpr const char kNeedsRegularFileText[] =
    "content hash requires a downloaded regular file";
inline constexpr const char kChangedBeforeText[] = "file changed before content hashing";
inline constexpr const char kReplacedBeforeText[] = "file replaced before content hashing";
inline constexpr const char kChangedDuringText[] = "file changed during content hashing";

}  // namespace scanner
