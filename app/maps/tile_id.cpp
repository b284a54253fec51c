#include "maps/tile_id.h"

#include <cassert>
#include <utility>

namespace maps {
namespace {

// One step of the Hilbert curve: reflect and swap within the current quadrant size `n`. Values
// keep their higher bits; only the bits below `n` matter for the next steps.
void Rotate(std::uint64_t n, std::uint64_t& x, std::uint64_t& y, std::uint64_t rx,
            std::uint64_t ry) {
  if (ry == 0) {
    if (rx != 0) {
      x = n - 1 - x;
      y = n - 1 - y;
    }
    std::swap(x, y);
  }
}

std::uint64_t TilesBelow(std::uint8_t z) { return ((std::uint64_t{1} << (2 * z)) - 1) / 3; }

}  // namespace

std::uint64_t ZxyToId(std::uint8_t z, std::uint32_t x, std::uint32_t y) {
  assert(z <= kMaxZoom);
  std::uint64_t acc = TilesBelow(z);
  if (z == 0) return acc;
  std::uint64_t tx = x, ty = y;
  for (std::uint64_t s = std::uint64_t{1} << (z - 1); s > 0; s >>= 1) {
    std::uint64_t rx = (tx & s) != 0 ? 1 : 0;
    std::uint64_t ry = (ty & s) != 0 ? 1 : 0;
    acc += s * s * ((3 * rx) ^ ry);
    Rotate(s, tx, ty, rx, ry);
  }
  return acc;
}

TileKey IdToZxy(std::uint64_t id) {
  std::uint64_t acc = 0;
  for (std::uint8_t z = 0; z <= kMaxZoom; ++z) {
    std::uint64_t count = std::uint64_t{1} << (2 * z);
    if (id - acc < count) {
      std::uint64_t t = id - acc;
      std::uint64_t tx = 0, ty = 0;
      for (std::uint64_t s = 1; s < (std::uint64_t{1} << z); s *= 2) {
        std::uint64_t rx = 1 & (t / 2);
        std::uint64_t ry = 1 & (t ^ rx);
        Rotate(s, tx, ty, rx, ry);
        tx += s * rx;
        ty += s * ry;
        t /= 4;
      }
      return TileKey{z, static_cast<std::uint32_t>(tx), static_cast<std::uint32_t>(ty)};
    }
    acc += count;
  }
  return TileKey{kMaxZoom + 1, 0, 0};
}

}  // namespace maps
