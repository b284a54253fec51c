// A PMTiles v3 writer for tests and benchmarks: archives with chosen directory compression, leaf
// size, nesting depth, run-length entries and deduplicated tile contents. Not part of the program.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "maps/directory.h"

namespace maps::testing {

struct WriterOptions {
  std::uint8_t internal_compression = kCompressionNone;  // 1 none, 2 gzip
  std::uint8_t tile_compression = 2;
  std::uint8_t tile_type = kTileTypeVector;
  // Entries per leaf directory; 0 puts every entry in the root.
  std::size_t leaf_size = 0;
  // Levels of leaves when leaf_size > 0: each level groups the one below in leaves of leaf_size,
  // even when one group is all there is, so that a depth can be forced.
  int depth = 1;
  // Consecutive ids with identical bytes become one entry with a run length.
  bool run_length = true;
  // Identical bytes are stored once and shared.
  bool dedupe = true;
  // Filler bytes written into the tile-data section just before the bytes of these ids, to
  // place tiles far apart.
  std::map<std::uint64_t, std::size_t> gap_before;
};

// The archive bytes for `tiles` (tile id -> bytes). The header's zooms are those of the lowest
// and highest id.
std::string WriteArchive(const std::map<std::uint64_t, std::string>& tiles,
                         const WriterOptions& options = {});

}  // namespace maps::testing
