// Feeds bytes from a hostile server to the header and directory decoders. The first byte picks
// the directory compression; the rest is read as a header and as a directory. Decoded directories
// must encode back to the same entries, and lookups must stay inside them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "maps/directory.h"
#include "maps/tile_id.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t compression = static_cast<std::uint8_t>(data[0] % 4);
  std::span<const std::uint8_t> rest(data + 1, size - 1);

  (void)maps::ParseHeader(rest);

  auto entries = maps::DecodeEntries(rest, compression);
  if (!entries) return 0;
  bool encodable = true;
  for (const maps::Entry& e : *entries) {
    if (e.offset == UINT64_MAX) encodable = false;
  }
  if (encodable) {
    auto again = maps::DecodeEntries(maps::EncodeEntries(*entries), maps::kCompressionNone);
    if (!again || *again != *entries) std::abort();
  }
  for (std::size_t i = 0; i < entries->size() && i < 64; ++i) {
    for (std::uint64_t id : {(*entries)[i].tile_id, (*entries)[i].tile_id + 1}) {
      auto found = maps::FindEntry(*entries, id);
      if (found && found->tile_id > id) std::abort();
    }
  }
  if (size >= 9) {
    std::uint64_t id = 0;
    for (int i = 0; i < 8; ++i) id = (id << 8) | data[1 + i];
    maps::TileKey k = maps::IdToZxy(id);
    if (k.z <= maps::kMaxZoom && maps::ZxyToId(k) != id) std::abort();
  }
  return 0;
}
