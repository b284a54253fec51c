// Tile ids of PMTiles v3: every tile of every zoom numbered once, zoom by zoom, and within a zoom
// along a Hilbert curve, so that tiles close on the map are close in the archive. Pure functions.
#pragma once

#include <compare>
#include <cstdint>

namespace maps {

// The deepest zoom whose ids fit in 64 bits with room to spare.
inline constexpr std::uint8_t kMaxZoom = 31;

struct TileKey {
  std::uint8_t z = 0;
  std::uint32_t x = 0;  // column, 0 at the west
  std::uint32_t y = 0;  // row, 0 at the north (XYZ numbering)

  friend bool operator==(const TileKey&, const TileKey&) = default;
  friend auto operator<=>(const TileKey&, const TileKey&) = default;
};

// The id of tile (z, x, y): (4^z - 1) / 3 tiles of the lower zooms plus the position of (x, y)
// on the Hilbert curve of order z. Needs z <= kMaxZoom and x, y < 2^z (programming errors
// otherwise).
std::uint64_t ZxyToId(std::uint8_t z, std::uint32_t x, std::uint32_t y);
inline std::uint64_t ZxyToId(const TileKey& k) { return ZxyToId(k.z, k.x, k.y); }

// The tile of an id; ids past zoom kMaxZoom give zoom kMaxZoom + 1 and x = y = 0.
TileKey IdToZxy(std::uint64_t id);

}  // namespace maps
