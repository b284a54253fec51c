// app::Middleware: the asset routes that serve library media to the page.
//
// It sees every request of the page's own scheme and of the loopback media server first, answers
// the five media routes itself and hands everything else back (nullopt) to the shell's embedded
// page files:
//
//   /thumb/<photo id>   the thumbnail <data>/thumbs/<id>.jpg
//   /face/<face id>     the face crop <data>/faces/<id>.jpg
//   /full/<photo id>    the photo's own file, unless its row is 'missing', and only inside its
//                       library folder (OpenPhotoFile: no link below the folder leads to it)
//   /play/<photo id>    the playable copy of a video, once it has been prepared, while the
//                       video itself is still there inside its folder
//   /maptile/z/x/y[.pbf]  one vector tile of the offline map (inflated when stored gzipped)
//
// Ids follow the usual decimal rules (optional sign, no spaces, 64 bits); 0, negative and
// malformed ids answer "404 page not found". Files are answered with Last-Modified, conditional
// (If-Modified-Since: 304) and single-range (206, 416) handling and Cache-Control "no-cache", and
// streamed from disk: the response carries the open file, never its whole content.
//
// Thread-safe: Handle runs on the shell's worker threads, concurrently; the object is constant
// after construction and borrows the library database (reads go to its reader pool).
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "photo_file.h"
#include "shell/http.h"

namespace db {
class DB;
}
namespace maps {
class Store;
}

namespace app {

// The stored bytes of tile z/x/y, nullopt when the store has none, or the store's error.
using TileLookup = std::function<base::Result<std::optional<std::string>>(int z, std::uint32_t x,
                                                                          std::uint32_t y)>;
// The tile lookup over the offline map's tile store, which it borrows (the store must outlive it).
TileLookup TilesFrom(maps::Store& store);

// The path of the prepared playable copy of a video, or an error when there is none or the video
// itself can no longer be read inside its folder.
using PlaybackLookup = std::function<base::Result<std::string>(std::int64_t photo_id)>;

class Middleware {
 public:
  struct Options {
    std::string data_dir;       // the data folder; thumbs/ and faces/ live in it
    db::DB* library = nullptr;  // borrowed; null answers 404 for /full/
    TileLookup tiles;           // empty until the tile store exists: /maptile/ answers 404
    PlaybackLookup playback;    // empty until playable copies exist: /play/ answers 404
    // A stored tile inflating to more than this is refused with 500 (a gzip bomb).
    std::size_t max_tile_bytes = 16u << 20;
  };

  explicit Middleware(Options options);

  // The answer of a media route, or nullopt for the embedded page files.
  std::optional<shell::Response> Handle(const shell::Request& request) const;

 private:
  shell::Response ServeTile(std::string_view rest) const;
  // The file a media route serves, open; nullopt answers 404.
  std::optional<PhotoFile> OpenFile(std::string_view prefix, std::int64_t id) const;

  Options options_;
};

// Decimal integers as the routes read them: an optional '+' or '-', then at least one digit and
// nothing else; nullopt for anything else and for values outside 64 bits.
std::optional<std::int64_t> ParseInt64(std::string_view text);
// Unsigned decimal of at most `bits` bits: digits only.
std::optional<std::uint64_t> ParseUint(std::string_view text, int bits);

// The content type registered for a file-name extension (".mov"), tried as written and then in
// lower case; empty when none is known.
std::string ContentTypeByExtension(std::string_view extension);
// The content type told by the first bytes of a file.
std::string SniffContentType(std::string_view head);

// "Mon, 02 Jan 2006 15:04:05 GMT", independent of the locale.
std::string HttpDate(std::time_t t);
// The three date forms HTTP allows; nullopt when the text is none of them.
std::optional<std::time_t> ParseHttpDate(std::string_view text);

// Answers `request` with the open regular file `file` (its name for the content type, its
// modification time and size), honouring If-Modified-Since and a single Range.
shell::Response ServeContent(const shell::Request& request, shell::FileDescriptor file,
                             std::string_view name, std::time_t modified, std::int64_t size);

// The plain "404 page not found" answer.
shell::Response NotFound();

}  // namespace app
