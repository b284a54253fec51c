// map_test_server: serves a PMTiles archive of the tiles in a folder on a loopback port, for the
// end-to-end journeys that download maps. The tiles are files <folder>/<z>/<x>/<y>.mvt holding
// vector tiles; they go into one archive (gzip directories, leaves of 64 entries) made by the
// project's own writer. Prints the archive's address on one line, then serves until its
// standard input closes. A line "slow MS" on standard input makes every request for more than
// 16 KiB (tile data: the directories are smaller) wait MS milliseconds before its answer, so that
// a journey can stop a download under way; "slow 0" ends that.
//
//   map_test_server FOLDER
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "maps/testing/archive_writer.h"
#include "maps/tile_id.h"
#include "net/testing/server.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: map_test_server FOLDER\n");
    return 2;
  }
  namespace fs = std::filesystem;
  std::map<std::uint64_t, std::string> tiles;
  for (const auto& entry : fs::recursive_directory_iterator(argv[1])) {
    if (!entry.is_regular_file() || entry.path().extension() != ".mvt") continue;
    const fs::path rel = fs::relative(entry.path(), argv[1]);
    auto part = rel.begin();
    const int z = std::stoi(part++->string());
    const unsigned x = static_cast<unsigned>(std::stoul(part++->string()));
    const unsigned y = static_cast<unsigned>(std::stoul(part->stem().string()));
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    tiles[maps::ZxyToId(static_cast<std::uint8_t>(z), x, y)] = bytes.str();
  }
  if (tiles.empty()) {
    std::fprintf(stderr, "map_test_server: no tiles in %s\n", argv[1]);
    return 1;
  }
  maps::testing::WriterOptions options;
  options.internal_compression = maps::kCompressionGzip;
  options.tile_compression = 1;
  options.leaf_size = 64;
  net::testing::Server server;
  server.Serve("/world.pmtiles", maps::testing::WriteArchive(tiles, options));
  std::atomic<int> slow_ms{0};
  server.SetRule([&slow_ms](const net::testing::RecordedRequest& r) {
    net::testing::Behaviour b;
    if (r.first && r.last && *r.last - *r.first >= 16 * 1024) {
      b.delay_headers = std::chrono::milliseconds(slow_ms.load());
    }
    return b;
  });
  std::cout << server.Url("/world.pmtiles") << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.rfind("slow ", 0) == 0) slow_ms = std::atoi(line.c_str() + 5);
  }
  server.Stop();
  return 0;
}
