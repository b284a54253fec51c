/*
 * Turns photo positions into a list of map tiles sorted by id. WantedTiles reduces the positions
 * to one-degree cells, has Areas grow and join them into boxes, and passes the world, those boxes
 * and the bare cells to AddBox, each with its own zooms. AddBox finds a box's corner tiles with
 * TileXY and fills one shared set, so overlapping boxes add no duplicates.
 */
#include "maps/plan.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace maps {

void to_json(nlohmann::json& j, const Area& a) {
  j = nlohmann::json{{"w", a.w}, {"s", a.s}, {"e", a.e}, {"n", a.n}};
}

void from_json(const nlohmann::json& j, Area& a) {
  j.at("w").get_to(a.w);
  j.at("s").get_to(a.s);
  j.at("e").get_to(a.e);
  j.at("n").get_to(a.n);
}

std::pair<std::uint32_t, std::uint32_t> TileXY(std::uint8_t z, double lon, double lat) {
  const double n = std::ldexp(1.0, z);
  const double phi = lat * std::numbers::pi / 180.0;
  double x = std::floor((lon + 180.0) / 360.0 * n);
  double y = std::floor((1.0 - std::log(std::tan(phi) + 1.0 / std::cos(phi)) / std::numbers::pi) /
                        2.0 * n);
  // Clamps before the cast, because converting a double outside the range of uint32_t is
  // undefined. Longitude 180 at zoom 2 gives x = 4, which becomes column 3.
  auto clamp = [n](double v) {
    if (!(v >= 0)) return std::uint32_t{0};  // also NaN
    if (v > n - 1) return static_cast<std::uint32_t>(n - 1);
    return static_cast<std::uint32_t>(v);
  };
  return {clamp(x), clamp(y)};
}

void AddBox(std::set<TileKey>& tiles, const Area& box, std::uint8_t min_zoom,
            std::uint8_t max_zoom) {
  for (int z = min_zoom; z <= max_zoom; ++z) {
    auto zz = static_cast<std::uint8_t>(z);
    // Rows count from north to south, so the north-west corner gives the smallest column and row.
    auto [x0, y0] = TileXY(zz, box.w, box.n);
    auto [x1, y1] = TileXY(zz, box.e - 1e-9, box.s + 1e-9);
    for (std::uint32_t x = x0; x <= x1; ++x) {
      for (std::uint32_t y = y0; y <= y1; ++y) tiles.insert(TileKey{zz, x, y});
    }
  }
}

std::vector<Area> Areas(const std::set<Cell>& cells) {
  std::set<Cell> grown;
  for (const Cell& c : cells) {
    for (int dlon = -1; dlon <= 1; ++dlon) {
      for (int dlat = -1; dlat <= 1; ++dlat) grown.insert(Cell{c.lon + dlon, c.lat + dlat});
    }
  }
  std::vector<Cell> sorted(grown.begin(), grown.end());
  // Cell's own order compares longitude first; sorting by latitude here sets the order in which
  // the areas come out.
  std::sort(sorted.begin(), sorted.end(), [](const Cell& a, const Cell& b) {
    return a.lat != b.lat ? a.lat < b.lat : a.lon < b.lon;
  });
  std::set<Cell> visited;
  std::vector<Area> out;
  for (const Cell& start : sorted) {
    if (visited.contains(start)) continue;
    int min_lon = start.lon, max_lon = start.lon, min_lat = start.lat, max_lat = start.lat;
    std::vector<Cell> stack{start};
    visited.insert(start);
    while (!stack.empty()) {
      Cell c = stack.back();
      stack.pop_back();
      min_lon = std::min(min_lon, c.lon);
      max_lon = std::max(max_lon, c.lon);
      min_lat = std::min(min_lat, c.lat);
      max_lat = std::max(max_lat, c.lat);
      const Cell next[] = {
          {c.lon + 1, c.lat}, {c.lon - 1, c.lat}, {c.lon, c.lat + 1}, {c.lon, c.lat - 1}};
      for (const Cell& n : next) {
        // Marking a cell when it is pushed, not when it is popped, keeps it from entering the
        // stack twice.
        if (grown.contains(n) && visited.insert(n).second) stack.push_back(n);
      }
    }
    // The box may also cover cells that a bent group does not hold. Adding 1 turns a south-west
    // corner into the far edge: cells 9 to 11 end at 12.
    out.push_back(Area{std::max(-180.0, static_cast<double>(min_lon)),
                       std::max(-85.0, static_cast<double>(min_lat)),
                       std::min(180.0, static_cast<double>(max_lon) + 1),
                       std::min(85.0, static_cast<double>(max_lat) + 1)});
  }
  return out;
}

Wanted WantedTiles(std::span<const Point> points) {
  std::set<Cell> cells;
  for (const Point& p : points) {
    // Negated so that NaN, which fails every comparison, is skipped too.
    if (!(p.lat >= -85 && p.lat <= 85 && p.lon >= -180 && p.lon <= 180)) continue;
    if (p.lat == 0 && p.lon == 0) continue;
    // A plain cast would put -0.5 in cell 0; floor puts it in cell -1.
    cells.insert(Cell{static_cast<int>(std::floor(p.lon)), static_cast<int>(std::floor(p.lat))});
  }
  Wanted w;
  w.areas = Areas(cells);
  std::set<TileKey> tiles;
  AddBox(tiles, Area{-180, -85, 180, 85}, 0, kWorldMaxZoom);
  for (const Area& a : w.areas) AddBox(tiles, a, kAreaMinZoom, kAreaMaxZoom);
  for (const Cell& c : cells) {
    AddBox(tiles,
           Area{static_cast<double>(c.lon), static_cast<double>(c.lat),
                static_cast<double>(c.lon) + 1, static_cast<double>(c.lat) + 1},
           kCellMinZoom, kCellMaxZoom);
  }
  // Computes each id once, rather than again in every comparison of the sort.
  std::vector<std::pair<std::uint64_t, TileKey>> by_id;
  by_id.reserve(tiles.size());
  for (const TileKey& k : tiles) by_id.emplace_back(ZxyToId(k), k);
  std::sort(by_id.begin(), by_id.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  w.tiles.reserve(by_id.size());
  for (const auto& [id, k] : by_id) w.tiles.push_back(k);
  return w;
}

}  // namespace maps
