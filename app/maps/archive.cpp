/*
 * Reads a remote map archive piece by piece, turning HTTP answers into checked byte ranges,
 * directories and tile positions. Open fetches the header and then the root directory, where
 * Locate starts its search; an entry there either names a tile or sends Locate on to Leaf, which
 * fetches and caches the next directory. Directories come through Get, which collects what Read
 * streams, so their status and length checks sit in Read; only the header has a request of its
 * own. Offsets and lengths come from the archive itself, hence the wrap-around and size checks
 * before they are used.
 */
#include "maps/archive.h"

#include <fmt/format.h>

#include <algorithm>
#include <span>

namespace maps {
namespace {

constexpr const char* kProductPage = "https://quelma.app";

// A view, not a copy: the string must stay alive and unchanged while the span is in use.
std::span<const std::uint8_t> AsBytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

base::Result<std::uint64_t> Add(std::uint64_t a, std::uint64_t b) {
  // Tested before adding, because unsigned sums wrap silently: 2^64 - 10 plus 20 would come out as
  // 10, a plausible offset.
  if (a > UINT64_MAX - b) return base::Fail(kBadArchive, "map source offsets wrap around");
  return a + b;
}

}  // namespace

base::Error RequestError(const base::Error& error, std::string_view url) {
  if (!error.Is(net::kUnreachable)) return error;
  return error.Wrap(fmt::format("no internet connection (could not reach {})", net::HostOf(url)));
}

base::Error RangeStatusError(int status, std::string_view status_line) {
  // A 200 to a range request is the whole file: the server ignores ranges, and the map can only
  // be cut out of an archive piece by piece.
  if (status == 200) {
    return base::Errorf(
        kBadAnswer, "the map server does not answer range requests (map source: {})", status_line);
  }
  return base::Errorf(kBadAnswer, "map source: {}", status_line);
}

const std::string& UserAgent() {
  static const std::string agent =
      fmt::format("Quelma ({}; offline photo organizer, one-time map download)", kProductPage);
  return agent;
}

base::Status Archive::Read(const base::Cancel& cancel, std::uint64_t offset, std::uint64_t length,
                           const std::function<void(std::span<const char>)>& sink) const {
  // An empty span needs no request, and "bytes=a-(a-1)" would be no valid range at all.
  if (length == 0) return base::Ok();
  // The range's end is inclusive: offset 100 and length 10 ask for 100 to 109. Zero has returned
  // above, so length - 1 cannot wrap.
  std::uint64_t last = TRY(Add(offset, length - 1));
  net::Request request;
  request.url = url_;
  request.range = net::ByteRange{offset, last};
  // One byte more than wanted shows a body that is too long without reading all of it.
  request.max_body = static_cast<std::size_t>(length) + 1;
  // Bytes handed to the sink so far. It never passes length, so length - passed below cannot wrap.
  std::uint64_t passed = 0;
  request.on_body = [&](std::span<const char> bytes) {
    // The extra byte is only counted: the sink never sees more than it asked for.
    auto take = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), length - passed));
    if (take > 0) sink(bytes.first(take));
    passed += take;
    return base::Ok();
  };
  auto answered = client_.Get(cancel, request);
  if (!answered) return base::Fail(RequestError(answered.error(), url_));
  const net::Response& response = *answered;
  if (response.status != 206) {
    return base::Fail(RangeStatusError(response.status, response.status_line));
  }
  // The sink has had its bytes by now; this check decides whether the caller may keep them. A body
  // that is too long shows up as length + 1.
  if (response.body_bytes != length) {
    return base::Fail(base::Errorf(kBadAnswer, "map source returned {} bytes, want {}",
                                   response.body_bytes, length));
  }
  return base::Ok();
}

base::Result<std::string> Archive::Get(const base::Cancel& cancel, std::uint64_t offset,
                                       std::uint64_t length) const {
  std::string body;
  TRY(Read(cancel, offset, length,
           [&](std::span<const char> bytes) { body.append(bytes.data(), bytes.size()); }));
  return body;
}

base::Result<std::unique_ptr<Archive>> Archive::Open(const base::Cancel& cancel,
                                                     const net::Client& client, std::string url) {
  // Plain new, because the constructor is private and std::make_unique could not call it.
  std::unique_ptr<Archive> a(new Archive(client, std::move(url)));
  // The header read alone accepts a short answer (or none, for an empty file): a file shorter
  // than a header is simply not an archive.
  net::Request request;
  request.url = a->url_;
  request.range = net::ByteRange{0, kHeaderSize - 1};
  request.max_body = kHeaderSize + 1;
  auto answered = client.Get(cancel, request);
  if (!answered) return base::Fail(RequestError(answered.error(), a->url_));
  const net::Response& response = *answered;
  // 416 says that the range starts past the end of the file; for a range from byte 0 that means an
  // empty file.
  if (response.status == 416) return base::Fail(kBadArchive, kNotPmtiles);
  if (response.status != 206) {
    return base::Fail(RangeStatusError(response.status, response.status_line));
  }
  if (response.body.size() > kHeaderSize) {
    return base::Fail(base::Errorf(kBadAnswer, "map source returned {} bytes, want {}",
                                   response.body.size(), kHeaderSize));
  }
  a->header_ = TRY(ParseHeader(AsBytes(response.body)));
  const Header& h = a->header_;
  // Checked before the fetch, since Get holds the whole directory in memory.
  if (h.root_length > kMaxDirectoryBytes) {
    return base::Fail(base::Errorf(
        kBadArchive, "map source root directory of {} bytes is too large", h.root_length));
  }
  std::string root = TRY(a->Get(cancel, h.root_offset, h.root_length));
  a->root_ = TRY(DecodeEntries(AsBytes(root), h.internal_compression));
  return a;
}

base::Result<std::shared_ptr<const std::vector<Entry>>> Archive::Leaf(const base::Cancel& cancel,
                                                                      std::uint64_t offset,
                                                                      std::uint64_t length) {
  std::shared_ptr<LeafSlot> slot;
  {
    // mu_ covers only finding or making the slot, so a slow fetch does not block lookups of other
    // leaves.
    std::lock_guard lock(mu_);
    auto& s = leaves_[offset];
    if (!s) s = std::make_shared<LeafSlot>();
    slot = s;
  }
  // Callers after the same leaf queue here; the first one fetches, the others find done set.
  std::lock_guard fetch(slot->fetch);
  if (!slot->done) {
    // Set whatever the outcome will be, so that an error is kept and given again instead of being
    // retried.
    slot->done = true;
    // TRY returns from the function around it. Inside this lambda a failure ends only the lambda,
    // and the error can still be stored in the slot.
    auto fetched = [&]() -> base::Result<std::shared_ptr<const std::vector<Entry>>> {
      if (length > kMaxDirectoryBytes) {
        return base::Fail(base::Errorf(
            kBadArchive, "map source leaf directory of {} bytes is too large", length));
      }
      std::uint64_t at = TRY(Add(header_.leaf_offset, offset));
      std::string bytes = TRY(Get(cancel, at, length));
      std::vector<Entry> entries = TRY(DecodeEntries(AsBytes(bytes), header_.internal_compression));
      return std::make_shared<const std::vector<Entry>>(std::move(entries));
    }();
    if (fetched) {
      slot->entries = *fetched;
    } else {
      slot->error = fetched.error();
    }
  }
  if (slot->error) return base::Fail(*slot->error);
  return slot->entries;
}

base::Result<std::optional<TileSpan>> Archive::Locate(const base::Cancel& cancel,
                                                      std::uint64_t tile_id) {
  std::shared_ptr<const std::vector<Entry>> leaf;  // keeps the directory being searched alive
  std::span<const Entry> dir = root_;
  // Depth 0 searches the root, depths 1 to 3 the leaves below it.
  for (int depth = 0; depth < kMaxDirectoryDepth; ++depth) {
    std::optional<Entry> e = FindEntry(dir, tile_id);
    if (!e) return std::optional<TileSpan>();
    // A run length above 0 marks a tile shared by that many ids in a row; 0 marks a pointer to a
    // leaf directory.
    if (e->run_length > 0) {
      if (e->length > kMaxTileBytes) {
        return base::Fail(
            base::Errorf(kBadArchive, "map source tile {} claims {} bytes", tile_id, e->length));
      }
      // The tile's last byte must be addressable from the start of the archive.
      if (e->offset > UINT64_MAX - header_.data_offset ||
          e->length > UINT64_MAX - header_.data_offset - e->offset) {
        return base::Fail(kBadArchive, "map source offsets wrap around");
      }
      // The offset stays relative to the tile-data section: callers add data_offset before passing
      // it to Get.
      return std::optional<TileSpan>(TileSpan{e->offset, e->length});
    }
    // Stops before fetching a leaf that would not be searched any more.
    if (depth == kMaxDirectoryDepth - 1) break;
    leaf = TRY(Leaf(cancel, e->offset, e->length));
    // dir is only a view into the leaf, so it has to move along whenever leaf is replaced.
    dir = *leaf;
  }
  return base::Fail(kBadArchive, kNestTooDeep);
}

}  // namespace maps
