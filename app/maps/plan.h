// Extract planning: which tiles the offline map needs for a set of photo positions.
//
// The extract is the whole world at zooms 0-4, the surroundings of the photos (areas grown from
// one-degree cells) at zooms 5-10, and the one-degree cells that hold photos at zooms 11-13.
// Pure functions; thread-safe.
#pragma once

#include <compare>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "maps/tile_id.h"

namespace maps {

struct Point {
  double lat = 0;
  double lon = 0;
};

// A box in degrees: west and east longitude, south and north latitude.
struct Area {
  double w = 0;
  double s = 0;
  double e = 0;
  double n = 0;
  friend bool operator==(const Area&, const Area&) = default;
};
void to_json(nlohmann::json& j, const Area& a);
void from_json(const nlohmann::json& j, Area& a);

// A one-degree square named by its south-west corner.
struct Cell {
  int lon = 0;
  int lat = 0;
  friend auto operator<=>(const Cell&, const Cell&) = default;
};

// The tiles of a plan and the areas of its middle zooms.
struct Wanted {
  std::vector<TileKey> tiles;  // each once, sorted by tile id
  std::vector<Area> areas;
};

inline constexpr std::uint8_t kWorldMaxZoom = 4;
inline constexpr std::uint8_t kAreaMinZoom = 5;
inline constexpr std::uint8_t kAreaMaxZoom = 10;
inline constexpr std::uint8_t kCellMinZoom = 11;
inline constexpr std::uint8_t kCellMaxZoom = 13;

// The wanted tiles for the positions. Positions outside latitude -85..85 or longitude -180..180,
// and (0, 0) exactly, are left out.
Wanted WantedTiles(std::span<const Point> points);

// The areas of a set of cells: each cell grown to its 3x3 neighbourhood, joined with its east,
// west, north and south neighbours, clipped to -180..180 and -85..85; in the order of each area's
// southernmost, then westernmost cell.
std::vector<Area> Areas(const std::set<Cell>& cells);

// The column and row of the Web Mercator tile holding (lon, lat) at zoom z, clamped to the grid.
std::pair<std::uint32_t, std::uint32_t> TileXY(std::uint8_t z, double lon, double lat);

// Adds every tile touching the box at each zoom from min_zoom to max_zoom (both included). The far
// edges are nudged inward by 1e-9 degree so that a box ending on a tile border takes no extra row
// or column.
void AddBox(std::set<TileKey>& tiles, const Area& box, std::uint8_t min_zoom,
            std::uint8_t max_zoom);

}  // namespace maps
