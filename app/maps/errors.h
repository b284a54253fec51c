// Error kinds and fixed texts of the offline maps.
//
// The texts are the ones the person sees in the download banner and the error log; the kinds let
// the application tell a refused archive from a transport failure or a busy store.
#pragma once

#include "base/error.h"

namespace maps {

// The remote file is not a PMTiles v3 archive of vector tiles, or its directories are corrupt or
// larger than anything a real archive holds.
inline constexpr base::ErrorKind kBadArchive{"bad map archive"};
// A range request was answered with the wrong status or the wrong number of bytes.
inline constexpr base::ErrorKind kBadAnswer{"bad map answer"};
// A download is under way: a second one, or clearing, has to wait.
inline constexpr base::ErrorKind kBusy{"map download running"};
// The builds list could not be read or names nothing usable.
inline constexpr base::ErrorKind kBuilds{"map builds list"};

inline constexpr const char* kNotPmtiles = "map source is not a PMTiles v3 archive";
inline constexpr const char* kNestTooDeep = "map source directories nest too deep";
inline constexpr const char* kDownloadRunning = "a map download is already running";
inline constexpr const char* kClearWhileRunning = "a map download is running";
inline constexpr const char* kNoBuilds = "no map builds listed";

}  // namespace maps
