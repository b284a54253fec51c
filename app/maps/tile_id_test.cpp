/*
 * Checks the conversion between tiles and ids against fixed pairs, as exact inverses over zooms 0
 * to 7, and for the Hilbert property that consecutive ids are adjacent tiles.
 */
#include "maps/tile_id.h"

#include <gtest/gtest.h>

#include <set>

namespace maps {
namespace {

TEST(MapsTileId, KnownVectors) {
  struct Case {
    std::uint8_t z;
    std::uint32_t x, y;
    std::uint64_t id;
  };
  const Case cases[] = {
      {0, 0, 0, 0},
      {1, 0, 0, 1},
      {1, 0, 1, 2},
      {1, 1, 1, 3},
      {1, 1, 0, 4},
      {2, 0, 0, 5},
      {3, 0, 0, 21},
      {12, 3423, 1763, 19078479},
      {20, 0, 0, 366503875925ull},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ZxyToId(c.z, c.x, c.y), c.id) << int(c.z) << "/" << c.x << "/" << c.y;
    EXPECT_EQ(IdToZxy(c.id), (TileKey{c.z, c.x, c.y})) << c.id;
  }
}

TEST(MapsTileId, EveryTileOfLowZoomsHasItsOwnIdInZoomOrder) {
  std::set<std::uint64_t> seen;
  for (std::uint8_t z = 0; z <= 7; ++z) {
    // The lower zooms use up (4^z - 1) / 3 ids: for zoom 3 that is 1 + 4 + 16 = 21.
    const std::uint64_t first = ((std::uint64_t{1} << (2 * z)) - 1) / 3;
    const std::uint64_t count = std::uint64_t{1} << (2 * z);
    for (std::uint32_t x = 0; x < (1u << z); ++x) {
      for (std::uint32_t y = 0; y < (1u << z); ++y) {
        std::uint64_t id = ZxyToId(z, x, y);
        ASSERT_GE(id, first);
        ASSERT_LT(id, first + count);
        // The set is kept across zooms, so a clash between two zooms fails too.
        ASSERT_TRUE(seen.insert(id).second);
        ASSERT_EQ(IdToZxy(id), (TileKey{z, x, y}));
      }
    }
  }
}

TEST(MapsTileId, NeighboursAlongTheCurveAreNeighboursOnTheMap) {
  // Stops before the step into zoom 7, where adjacency is not promised.
  for (std::uint64_t id = ZxyToId(6, 0, 0); id + 1 < ZxyToId(7, 0, 0); ++id) {
    TileKey a = IdToZxy(id), b = IdToZxy(id + 1);
    int dx = std::abs(int(a.x) - int(b.x)), dy = std::abs(int(a.y) - int(b.y));
    ASSERT_EQ(dx + dy, 1) << id;
  }
}

}  // namespace
}  // namespace maps
