// Error kinds of the database module.
//
// Statement failures carry SQLite's own message ("UNIQUE constraint failed: tags.name") unchanged;
// the kind tells callers what happened without parsing it. Kinds shared with every module come from
// base: base::kNoRows ("no rows in result set") when QueryRow finds nothing, base::kClosed
// ("database is closed") for any use after Close, base::kCancelled / base::kDeadlineExceeded when
// the caller's base::Cancel fired.
#pragma once

#include "base/error.h"

namespace db {

// SQLite reported SQLITE_BUSY or SQLITE_LOCKED: another process held the file past the busy
// timeout.
inline constexpr base::ErrorKind kBusy{"database busy"};
// A UNIQUE or PRIMARY KEY constraint failed (a duplicate name, path or key).
inline constexpr base::ErrorKind kUnique{"unique constraint"};
// Any other constraint failed: NOT NULL, CHECK, FOREIGN KEY.
inline constexpr base::ErrorKind kConstraint{"constraint"};
// A write reached a read-only connection (a reader, or a file opened read-only).
inline constexpr base::ErrorKind kReadOnly{"read-only database"};
// SQLITE_FULL: the file system holding the database (or a file it writes, as VACUUM INTO's
// target) has no room left.
inline constexpr base::ErrorKind kFull{"database or disk is full"};
// The calling thread already holds the writer (a Tx or unfinished Rows): waiting for it again
// would never end, so the call fails at once instead.
inline constexpr base::ErrorKind kWriterHeld{"writer held by this thread"};

}  // namespace db
