// A catalogued photo's own file, opened the one way everything that hands it to the page or to
// another program opens it: only inside the library folder the photo belongs to, never through a
// link below that folder (platform::OpenInside). The database says where a photo is, but a
// folder replaced by a link after the scan, or a restored library, can name any file the person
// may read.
//
// The folders a photo may be read from are its root and the roots nested in it: a nested root was
// chosen by the person too, so a link by which it is reached is followed like the root's own.
//
// Thread-safe: plain functions over the library's reader pool.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/fd.h"

namespace db {
class DB;
}

namespace app {

// Whether a photo whose row is 'missing' is still looked for on disk.
enum class MissingPhotos { kRefused, kLookedFor };

struct PhotoFile {
  std::string path;  // as catalogued
  base::Fd file;     // open for reading
};

// Opens photo `photo_id`'s file. Success: its catalogued path and the open regular file.
// Failure: the database's no-row error for an unknown photo (or a 'missing' one with kRefused);
// platform::kOutsideFolder ("<path> is not inside its library folder") when the photo's root is
// gone, its path lies outside it, or a link below the root leads to it; the file system's error
// when the file cannot be opened (platform::OpenInside).
base::Result<PhotoFile> OpenPhotoFile(db::DB& library, std::int64_t photo_id,
                                      MissingPhotos missing);

// A path the child processes we start can open to read the file `file` of this process, however
// its name has changed since it was opened ("/proc/<our pid>/fd/<n>"). Valid while `file` is open.
std::string ProcessPath(const base::Fd& file);

// Checks a library about to be restored: every photo lies inside the folder of its own root, in
// the cleaned form the library stores. Failure: "this backup names files outside its folders", or
// a database error.
base::Status CheckPhotosInsideRoots(db::DB& backup);

}  // namespace app
