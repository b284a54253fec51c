// maps::Archive: a remote PMTiles v3 archive read with HTTP range requests.
//
// Opening reads the header and the root directory; Locate finds a tile's bytes by its id,
// fetching the leaf directories it passes through. Each leaf directory is fetched at most once per
// Archive, also when several threads need it at the same moment (they wait for the one fetch), and
// a leaf that failed keeps its error for the Archive's life. An Archive lives for one planning or
// download pass.
//
// Thread-safe: Get, Locate and Leaf may run on many threads at once; the header and the root are
// constant after Open, the leaf cache is guarded by mu_. The Archive borrows the client, which
// must outlive it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "maps/directory.h"
#include "net/client.h"

namespace maps {

// Where a tile's bytes are, within the tile-data section.
struct TileSpan {
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
};

// Directories searched for one tile at most: the root and three levels of leaves.
inline constexpr int kMaxDirectoryDepth = 4;

class Archive {
 public:
  // Reads the header (at most 127 bytes) and the root directory. Failure: the header errors of
  // ParseHeader (a file shorter than a header, an empty one included, is "map source is not a
  // PMTiles v3 archive"), the errors of Get and DecodeEntries for the root, a root larger than
  // kMaxDirectoryBytes.
  static base::Result<std::unique_ptr<Archive>> Open(const base::Cancel& cancel,
                                                     const net::Client& client, std::string url);

  // Exactly `length` bytes from `offset` of the archive. Failure: transport errors as
  // RequestError words them; RangeStatusError when the answer is not 206; "map source returned
  // <n> bytes, want <length>" when the body is shorter or longer. A length of 0 answers no bytes
  // without a request.
  base::Result<std::string> Get(const base::Cancel& cancel, std::uint64_t offset,
                                std::uint64_t length) const;

  // As Get, handing the bytes to `sink` as they arrive (on the calling thread) instead of
  // keeping them: together at most `length` bytes, whatever the answer turns out to be. Only a
  // success says they were the wanted range; after a failure they are to be thrown away.
  base::Status Read(const base::Cancel& cancel, std::uint64_t offset, std::uint64_t length,
                    const std::function<void(std::span<const char>)>& sink) const;

  // Where tile `tile_id` is: nothing (no error) when the archive does not hold it. Failure:
  // "map source directories nest too deep" past kMaxDirectoryDepth directories, a tile longer
  // than kMaxTileBytes, and the errors of Leaf.
  base::Result<std::optional<TileSpan>> Locate(const base::Cancel& cancel, std::uint64_t tile_id);

  // The entries of the leaf directory at `offset` (within the leaf-directory section), fetched
  // and decoded once. Failure: a leaf longer than kMaxDirectoryBytes, and the errors of Get and
  // DecodeEntries; the same error again for later calls.
  base::Result<std::shared_ptr<const std::vector<Entry>>> Leaf(const base::Cancel& cancel,
                                                               std::uint64_t offset,
                                                               std::uint64_t length);

  const Header& header() const { return header_; }
  const std::vector<Entry>& root() const { return root_; }
  const std::string& url() const { return url_; }

 private:
  struct LeafSlot {
    std::mutex fetch;   // held for the one fetch; later callers wait on it
    bool done = false;  // guarded by fetch
    std::shared_ptr<const std::vector<Entry>> entries;  // guarded by fetch
    std::optional<base::Error> error;                   // guarded by fetch
  };

  Archive(const net::Client& client, std::string url) : client_(client), url_(std::move(url)) {}

  const net::Client& client_;
  const std::string url_;
  Header header_;            // constant after Open
  std::vector<Entry> root_;  // constant after Open

  std::mutex mu_;
  std::map<std::uint64_t, std::shared_ptr<LeafSlot>> leaves_;  // guarded by mu_
};

// "Quelma (<product page>; offline photo organizer, one-time map download)".
const std::string& UserAgent();

// A failed request to `url` as the person should read it: a host that cannot be reached becomes
// "no internet connection (could not reach <host>): <the client's error>", same kind; any other
// error is returned as it is.
base::Error RequestError(const base::Error& error, std::string_view url);

// The error for a range request answered with anything but 206: "the map server does not answer
// range requests (map source: 200 OK)" for a server that sent the whole file, otherwise
// "map source: <status line>".
base::Error RangeStatusError(int status, std::string_view status_line);

}  // namespace maps
