/*
 * Checks the planner from the finished tile list down to single tile coordinates. The WantedTiles
 * tests compare tile counts, column and row ranges and areas with hand-worked values or with boxes
 * built through AddBox; the rest call AddBox, TileXY and the JSON conversion directly.
 */
#include "maps/plan.h"

#include <gtest/gtest.h>

#include <map>

namespace maps {
namespace {

std::map<int, int> CountByZoom(const std::vector<TileKey>& tiles) {
  std::map<int, int> out;
  for (const TileKey& k : tiles) ++out[k.z];
  return out;
}

// The range of columns and rows of one zoom.
struct Extent {
  std::uint32_t x0 = UINT32_MAX, x1 = 0, y0 = UINT32_MAX, y1 = 0;
};
Extent ExtentAt(const std::vector<TileKey>& tiles, int z) {
  // The starting values are inverted so that the first matching tile replaces them; a zoom without
  // tiles leaves x0 above x1.
  Extent e;
  for (const TileKey& k : tiles) {
    if (k.z != z) continue;
    e.x0 = std::min(e.x0, k.x);
    e.x1 = std::max(e.x1, k.x);
    e.y0 = std::min(e.y0, k.y);
    e.y1 = std::max(e.y1, k.y);
  }
  return e;
}

TEST(MapsPlan, NoPhotosWantTheWorldAtLowZoomsOnly) {
  Wanted w = WantedTiles({});
  // 1 + 4 + 16 + 64 + 256 = 341, the full grids of zooms 0 to 4.
  EXPECT_EQ(w.tiles.size(), 341u);
  EXPECT_TRUE(w.areas.empty());
  EXPECT_EQ(CountByZoom(w.tiles), (std::map<int, int>{{0, 1}, {1, 4}, {2, 16}, {3, 64}, {4, 256}}));
  for (std::size_t i = 1; i < w.tiles.size(); ++i) {
    // Strictly rising ids prove both the order and that no tile appears twice.
    ASSERT_LT(ZxyToId(w.tiles[i - 1]), ZxyToId(w.tiles[i]));
  }
}

TEST(MapsPlan, OnePhotoGivesOneAreaAndItsOwnSquareAtStreetLevel) {
  const Point p[] = {{48.2, 16.3}};
  Wanted w = WantedTiles(p);
  ASSERT_EQ(w.areas.size(), 1u);
  // The photo lies in cell (16, 48); growing it by one gives cells 15 to 17 and 47 to 49, whose
  // far edges are 18 and 50.
  EXPECT_EQ(w.areas[0], (Area{15, 47, 18, 50}));
  for (int z = 11; z <= 13; ++z) {
    Extent e = ExtentAt(w.tiles, z);
    // TileXY takes longitude first, while Point lists latitude first.
    auto [x0, y0] = TileXY(static_cast<std::uint8_t>(z), 16, 49);
    auto [x1, y1] = TileXY(static_cast<std::uint8_t>(z), 17 - 1e-9, 48 + 1e-9);
    EXPECT_EQ(e.x0, x0) << z;
    EXPECT_EQ(e.x1, x1) << z;
    EXPECT_EQ(e.y0, y0) << z;
    EXPECT_EQ(e.y1, y1) << z;
  }
  // Counted tile for tile: the world, the area at 5-10, the square at 11-13.
  std::set<TileKey> expect;
  AddBox(expect, Area{-180, -85, 180, 85}, 0, 4);
  AddBox(expect, Area{15, 47, 18, 50}, 5, 10);
  AddBox(expect, Area{16, 48, 17, 49}, 11, 13);
  EXPECT_EQ(w.tiles.size(), expect.size());
  // Does not rely on AddBox: at zoom 13 a degree of longitude is 8192 / 360 = 22.8 columns, here
  // touching 4460 to 4482, which is 23. Rows are stretched by about 1.5 at this latitude, hence
  // 35.
  EXPECT_EQ(CountByZoom(w.tiles)[13], 23 * 35);
}

TEST(MapsPlan, AreasJoinWhenGrownSquaresTouch) {
  struct Case {
    const char* name;
    std::vector<Point> points;
    std::vector<Area> areas;
  };
  // Points are latitude, longitude; areas are west, south, east, north. Cells 10 and 13 grow to
  // 9-11 and 12-14, which are neighbours and join; with 15 the second group starts at 14 and a gap
  // remains.
  const Case cases[] = {
      {"three degrees apart", {{48.5, 10.5}, {48.5, 13.5}}, {{9, 47, 15, 50}}},
      {"five degrees apart", {{48.5, 10.5}, {48.5, 15.5}}, {{9, 47, 12, 50}, {14, 47, 17, 50}}},
      {"south before north", {{60.5, 10.5}, {40.5, 10.5}}, {{9, 39, 12, 42}, {9, 59, 12, 62}}},
      {"corners alone do not join",
       {{10.5, 10.5}, {13.5, 13.5}},
       {{9, 9, 12, 12}, {12, 12, 15, 15}}},
      {"east edge stops at 180", {{10.5, 179.5}}, {{178, 9, 180, 12}}},
      {"west edge stops at -180", {{10.5, -179.5}}, {{-180, 9, -178, 12}}},
      {"north edge stops at 85", {{84.5, 10.5}}, {{9, 83, 12, 85}}},
      {"the same cell twice", {{1.1, 1.1}, {1.9, 1.9}}, {{0, 0, 3, 3}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WantedTiles(c.points).areas, c.areas) << c.name;
  }
}

TEST(MapsPlan, PositionsOutsideTheMapOrAtZeroZeroAreLeftOut) {
  const std::vector<Point> out = {{0, 0},      {86, 10},   {-85.5, 10},
                                  {10, 180.5}, {10, -181}, {std::nan(""), 10}};
  Wanted w = WantedTiles(out);
  EXPECT_TRUE(w.areas.empty());
  EXPECT_EQ(w.tiles.size(), 341u);
  // The bounds themselves count.
  const std::vector<Point> edges = {{85, 180}, {-85, -180}};
  // The two corners give cells (180, 85) and (-180, -85), whose grown boxes are clipped to the map
  // and stay apart.
  EXPECT_EQ(WantedTiles(edges).areas.size(), 2u);
}

TEST(MapsPlan, ABoxEndingOnATileBorderTakesNoExtraColumnOrRow) {
  // At zoom 1 the border between columns and rows is longitude 0 and latitude 0.
  std::set<TileKey> tiles;
  // Unnudged, longitude 0 would compute to column 1 and latitude 0 to row 1.
  AddBox(tiles, Area{-90, 10, 0, 45}, 1, 1);
  EXPECT_EQ(tiles, (std::set<TileKey>{{1, 0, 0}}));
  tiles.clear();
  // 0.0001 degree is far more than the 1e-9 nudge, so column 1 is really touched.
  AddBox(tiles, Area{-90, 0, 0.0001, 45}, 1, 1);
  EXPECT_EQ(tiles, (std::set<TileKey>{{1, 0, 0}, {1, 1, 0}}));
}

TEST(MapsPlan, TileOfAPosition) {
  struct Case {
    std::uint8_t z;
    double lon, lat;
    std::uint32_t x, y;
  };
  const Case cases[] = {
      {0, 0, 0, 0, 0},
      {1, -1, 1, 0, 0},
      {1, 1, -1, 1, 1},
      {2, 180, -85, 3, 3},
      {2, -180, 85, 0, 0},
      {12, 120.9, 31.2, 3423, 1674},
      {13, 16.3, 48.2, 4466, 2840},
  };
  for (const Case& c : cases) {
    auto [x, y] = TileXY(c.z, c.lon, c.lat);
    EXPECT_EQ(x, c.x) << int(c.z) << " " << c.lon << " " << c.lat;
    EXPECT_EQ(y, c.y) << int(c.z) << " " << c.lon << " " << c.lat;
  }
}

TEST(MapsPlan, AreasRoundTripThroughJson) {
  nlohmann::json j = std::vector<Area>{{15, 47, 18, 50}};
  // The keys come out alphabetically because nlohmann::json keeps objects in a sorted map by
  // default.
  EXPECT_EQ(j.dump(), R"([{"e":18.0,"n":50.0,"s":47.0,"w":15.0}])");
  EXPECT_EQ(j.get<std::vector<Area>>(), (std::vector<Area>{{15, 47, 18, 50}}));
}

}  // namespace
}  // namespace maps
