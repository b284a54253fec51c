// places_bench: what App.PlanMaps costs for 100,000 located photos spread over the world (the
// located-photos query, the wanted tiles and areas, and the lookups of every missing tile in a
// PMTiles archive served from a loopback server), beside the located-photos query alone on the
// same library in the same run. It also leaves that library behind for the places screen's
// first-paint measurement.
//
//   places_bench LIBRARY_OUT [ROUNDS]
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>

#include "base/json.h"
#include "base/temp_dir.h"
#include "service/bindings.h"
#include "library/timeline.h"
#include "maps/plan.h"
#include "maps/testing/archive_writer.h"
#include "maps/tile_id.h"
#include "net/testing/server.h"
#include "service/app.h"

namespace {

using Clock = std::chrono::steady_clock;

double BestMs(int rounds, const std::function<void()>& work) {
  work();
  double best = 1e300;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    work();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return best;
}

[[noreturn]] void Die(const std::string& what) {
  fmt::print(stderr, "places_bench: {}\n", what);
  std::exit(1);
}

// 100,000 positions around 150 places on every continent, most photos within a few kilometres of
// where their trip went, as phone libraries are.
std::vector<maps::Point> Positions(int count) {
  std::mt19937_64 random(42);
  std::uniform_real_distribution<double> lat(-50, 65), lon(-170, 175);
  std::vector<maps::Point> places(150);
  for (auto& p : places) p = {lat(random), lon(random)};
  std::normal_distribution<double> near(0, 0.15);
  std::uniform_int_distribution<size_t> pick(0, places.size() - 1);
  std::vector<maps::Point> out(count);
  for (auto& p : out) {
    const maps::Point& at = places[pick(random)];
    p = {std::clamp(at.lat + near(random), -84.0, 84.0), std::clamp(at.lon + near(random), -179.9, 179.9)};
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) Die("usage: places_bench LIBRARY_OUT [ROUNDS]");
  const std::string library_out = argv[1];
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const int count = 100000;
  const auto points = Positions(count);

  // An archive holding every tile these photos want, each with bytes of its own.
  maps::Wanted wanted = maps::WantedTiles(points);
  std::map<std::uint64_t, std::string> tiles;
  for (const auto& key : wanted.tiles) {
    tiles[maps::ZxyToId(key)] = fmt::format("tile {}/{}/{}", key.z, key.x, key.y);
  }
  maps::testing::WriterOptions options;
  options.internal_compression = maps::kCompressionGzip;
  options.leaf_size = 4096;
  net::testing::Server server;
  server.Serve("/world.pmtiles", maps::testing::WriteArchive(tiles, options));
  setenv("QUELMA_MAP_SOURCE", server.Url("/world.pmtiles").c_str(), 1);

  base::TempDir dir;
  auto app = app::App::Create(dir.Join("data"));
  if (!app) Die(app.error().message());
  auto& db = (*app)->db();
  {
    auto tx = db.Begin();
    if (!tx) Die(tx.error().message());
    if (!tx->Exec("INSERT INTO roots(id, path) VALUES(1, '/bench')")) Die("root");
    for (int i = 0; i < count; ++i) {
      auto ok = tx->Exec(
          "INSERT INTO photos(id, root_id, path, dir, size, mtime, status, kind, taken_at, lat, "
          "lon) VALUES(?, 1, ?, '/bench', 1000, 1, 'done', 'photo', ?, ?, ?)",
          i + 1, fmt::format("/bench/{}.jpg", i + 1), 1600000000 + i * 600, points[i].lat,
          points[i].lon);
      if (!ok) Die(ok.error().message());
    }
    if (auto done = tx->Commit(); !done) Die(done.error().message());
  }

  maps::Plan plan;
  const double planned = BestMs(rounds, [&] {
    auto p = (*app)->PlanMaps();
    if (!p) Die(p.error().message());
    plan = *p;
  });
  size_t located = 0;
  const double query = BestMs(rounds, [&] {
    auto l = library::Located(db, library::Filter{});
    if (!l) Die(l.error().message());
    located = l->size();
  });
  // What the places screen waits for: the bound call with its JSON text, as the shell sends it.
  auto methods = app::Methods(**app);
  size_t text_size = 0;
  const double call = BestMs(rounds, [&] {
    auto markers = methods.at("MapPhotos")(nlohmann::json::array({nullptr}));
    if (!markers) Die(markers.error().message());
    text_size = base::DumpJson(*markers).size();
  });
  fmt::print(
      "MapPhotos through the bindings with its JSON text ({:.1f} MB): {:.0f} ms   reference "
      "located-photos query alone: {:.0f} ms\n",
      text_size / 1e6, call, query);
  fmt::print(
      "App.PlanMaps, {} located photos: {:.0f} ms ({} tiles to fetch, {} areas, archive on "
      "loopback)   reference located-photos query alone: {:.0f} ms ({} photos)   (best of {})\n",
      count, planned, plan.tiles, plan.areas.size(), query, located, rounds);

  (*app)->Shutdown();
  std::filesystem::copy_file(dir.Join("data/library.db"), library_out,
                             std::filesystem::copy_options::overwrite_existing);
  return 0;
}
