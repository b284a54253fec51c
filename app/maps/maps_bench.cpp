// Map download from the loopback test server: a plan of 10,000 generated tiles downloaded into a
// fresh maps.db (planning, range requests in runs, one transaction per run), beside curl's own
// command-line tool fetching the same byte ranges one after another over one connection.
//
//   maps_bench SCRATCH_DIR [ROUNDS]
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "maps/store.h"
#include "maps/testing/archive_writer.h"
#include "net/testing/server.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "maps_bench: %s\n", what.c_str());
  std::exit(1);
}

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Photos in a dozen one-degree squares across Europe: more than 10,000 wanted tiles.
std::vector<maps::Point> Photos() {
  std::vector<maps::Point> out;
  const double places[][2] = {{48.2, 16.3}, {52.5, 13.4}, {41.9, 12.5}, {40.4, -3.7},
                              {59.3, 18.1}, {50.1, 14.4}, {47.5, 19.0}, {45.8, 15.9},
                              {38.7, -9.1}, {53.3, -6.3}, {60.2, 24.9}, {37.9, 23.7}};
  for (const auto& p : places) {
    for (int i = 0; i < 50; ++i) out.push_back({p[0] + i * 0.01, p[1] + i * 0.01});
  }
  return out;
}

int RunCurl(const std::string& config) {
  pid_t pid = fork();
  if (pid == 0) {
    execlp("curl", "curl", "--silent", "--show-error", "--fail", "--config", config.c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) Die("usage: maps_bench SCRATCH_DIR [ROUNDS]");
  const std::filesystem::path scratch = argv[1];
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  std::filesystem::create_directories(scratch);

  // The archive: the first 10,000 wanted tiles, 300 B to 16 KiB each (vector tiles of a city),
  // with unwanted tiles of other places between them as a real planet archive has.
  const std::vector<maps::Point> photos = Photos();
  maps::Wanted wanted = maps::WantedTiles(photos);
  if (wanted.tiles.size() < 10000) Die("the photos want fewer than 10,000 tiles");
  std::mt19937_64 rng(42);
  std::uniform_int_distribution<int> size(300, 16384);
  std::map<std::uint64_t, std::string> tiles;
  for (std::size_t i = 0; i < 10000; ++i) {
    std::uint64_t id = maps::ZxyToId(wanted.tiles[i]);
    std::string bytes(static_cast<std::size_t>(size(rng)), '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    tiles[id] = std::move(bytes);
    if (i % 7 == 0) tiles[id + 1] = std::string(static_cast<std::size_t>(size(rng)), 'u');
  }
  maps::testing::WriterOptions options{.internal_compression = maps::kCompressionGzip,
                                       .leaf_size = 2048};
  net::testing::Server server;
  server.Serve("/bench.pmtiles", maps::testing::WriteArchive(tiles, options));
  const std::string url = server.Url("/bench.pmtiles");
  std::uint64_t data_offset = 0;
  {
    net::Client probe(maps::StoreOptions::DefaultClient());
    auto archive = maps::Archive::Open(base::Cancel(), probe, url);
    if (!archive) Die(archive.error().message());
    data_offset = (*archive)->header().data_offset;
  }
  setenv("QUELMA_MAP_SOURCE", url.c_str(), 1);

  net::Client client(maps::StoreOptions::DefaultClient());
  double ours = 1e300, fetch_only = 1e300, reference = 1e300;
  std::int64_t tile_count = 0, tile_bytes = 0, requests = 0;
  std::uint64_t range_bytes = 0;
  for (int round = 0; round < rounds; ++round) {
    const std::filesystem::path db = scratch / "maps.db";
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::filesystem::remove(db.string() + suffix);
    }
    auto store = maps::Store::Open(db.string());
    if (!store) Die(store.error().message());
    // The plan of the empty store, for fetching the same runs without storing them below.
    auto plan = (*store)->MakePlan(base::Cancel(), photos);
    if (!plan) Die(plan.error().message());
    server.ClearLog();
    maps::Progress last;
    (*store)->SetOnProgress([&](const maps::Progress& p) { last = p; });
    Clock::time_point start = Clock::now();
    if (auto st = (*store)->Download(base::Cancel(), photos); !st) Die(st.error().message());
    ours = std::min(ours, Seconds(start));
    tile_count = last.done;
    tile_bytes = last.bytes;
    (void)(*store)->Close();
    server.ClearLog();
    // Our HTTP layer alone: the same runs fetched through the archive reader, nothing stored.
    {
      auto archive = maps::Archive::Open(base::Cancel(), client, url);
      if (!archive) Die(archive.error().message());
      start = Clock::now();
      for (const maps::Run& run : maps::CutRuns(plan->tiles)) {
        auto bytes = (*archive)->Get(base::Cancel(), (*archive)->header().data_offset + run.start,
                                     run.end - run.start);
        if (!bytes) Die(bytes.error().message());
      }
      fetch_only = std::min(fetch_only, Seconds(start));
    }

    // The same tile ranges, fetched by curl one after another.
    const std::string config = (scratch / "ranges.curl").string();
    {
      std::ofstream out(config);
      bool first = true;
      requests = 0;
      range_bytes = 0;
      for (const auto& r : server.Requests("/bench.pmtiles")) {
        if (!r.first || !r.last || *r.first < data_offset) continue;  // header and directories
        if (!first) out << "next\n";
        first = false;
        out << "url = \"" << url << "\"\nrange = \"" << *r.first << "-" << *r.last
            << "\"\noutput = \"/dev/null\"\n";
        ++requests;
        range_bytes += *r.last - *r.first + 1;
      }
    }
    start = Clock::now();
    if (RunCurl(config) != 0) Die("curl failed");
    reference = std::min(reference, Seconds(start));
  }

  const double mb = static_cast<double>(tile_bytes) / 1e6;
  std::printf("map download of %lld tiles (%.1f MB) from the loopback server, best of %d\n",
              static_cast<long long>(tile_count), mb, rounds);
  std::printf("  %-34s %9.0f tiles/s %8.1f MB/s  (%.3f s)\n", "quelma plan + fetch + store",
              tile_count / ours, mb / ours, ours);
  std::printf("  %-34s %9.0f tiles/s %8.1f MB/s  (%.3f s)\n", "quelma range requests only",
              tile_count / fetch_only, static_cast<double>(range_bytes) / 1e6 / fetch_only,
              fetch_only);
  std::printf("  %-34s %9.0f tiles/s %8.1f MB/s  (%.3f s, %lld ranges, %.1f MB)\n",
              "curl, same ranges in sequence", tile_count / reference,
              static_cast<double>(range_bytes) / 1e6 / reference, reference,
              static_cast<long long>(requests), static_cast<double>(range_bytes) / 1e6);
  std::printf("  ratio, whole download against curl %.2fx; range requests against curl %.2fx\n",
              reference / ours, reference / fetch_only);
  return 0;
}
