// maps::Store: the offline map in maps.db, and the one-time download that fills it.
//
// maps.db holds the downloaded vector tiles keyed by (z, x, y), exactly as the remote archive
// stores them, and three settings: `source` (the build the tiles came from), `areas` (the JSON
// list of covered areas) and `maxzoom` (the deepest zoom the download stored). Store owns the file
// from Open to Close. Planning asks the remote archive which missing tiles exist; Download fetches
// them in runs of adjacent byte ranges, one transaction per run, reporting progress after each run.
// Tiles only accumulate: a later download fetches only what is still missing. Each run's bytes are
// stored while its request still receives them, and a thread of the store's own copies the
// write-ahead log into the file, so a download waits neither for the whole run nor for the disk.
//
// Thread-safe: Tile, Status, PlanFor and Clear may run on any thread while a Download runs on its
// own; only one Download runs at a time. mu_ guards running_, progress_ and on_progress_; the
// progress callback is always called without it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "db/db.h"
#include "maps/archive.h"
#include "maps/errors.h"
#include "maps/plan.h"
#include "net/client.h"

namespace maps {

// A download's progress: state "planning", "downloading", "done", "failed" or "cancelled".
struct Progress {
  std::string state;
  std::int64_t tiles = 0;  // tiles to fetch in this download
  std::int64_t done = 0;   // tiles stored so far
  std::int64_t bytes = 0;  // bytes of the tiles stored so far
  std::string error;       // a failed download's error text; not in the JSON when empty
  friend bool operator==(const Progress&, const Progress&) = default;
};
void to_json(nlohmann::json& j, const Progress& p);

struct Status {
  std::int64_t tiles = 0;
  std::int64_t bytes = 0;
  std::vector<Area> areas;  // [] when unset or unreadable
  std::string source;
  // The deepest zoom the stored map has tiles for (JSON "maxzoom"): the map enlarges the tiles of
  // this zoom for closer views instead of asking for tiles that were never there. A store written
  // before the setting existed, or holding no valid value, says the planner's deepest zoom.
  int max_zoom = kCellMaxZoom;
  bool running = false;
  Progress last;  // the last progress since start-up; empty before the first download
};
void to_json(nlohmann::json& j, const Status& s);

// What a download would fetch.
struct Plan {
  std::vector<Area> areas;
  std::int64_t tiles = 0;  // wanted, not stored, held by the archive
  std::int64_t bytes = 0;  // their length in the archive
  std::int64_t have = 0;   // wanted and already stored
  std::string source;
  std::int64_t located = 0;  // positions given, before any was left out
};
void to_json(nlohmann::json& j, const Plan& p);

// A tile to fetch: its key and where it is in the archive's tile-data section.
struct Located {
  TileKey key;
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
};

// A plan with what the download needs to carry it out.
struct PlanResult {
  Plan plan;
  std::vector<Located> tiles;  // in tile-id order
  std::unique_ptr<Archive> archive;
};

// A piece of the archive fetched with one request, and the tiles cut out of it.
struct Run {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // one past the last byte
  std::vector<Located> tiles;
};

// Tiles join a run while they start at most kRunGap bytes after its end and end at most
// kRunSpan bytes after its start.
inline constexpr std::uint64_t kRunGap = 65536;
inline constexpr std::uint64_t kRunSpan = 8u << 20;

// Cuts tiles into runs: sorted by offset, then joined as the constants above say. A tile longer
// than kRunSpan forms a run of its own.
std::vector<Run> CutRuns(std::vector<Located> tiles);

struct StoreOptions {
  // The public builds list and the address its keys are file names under.
  std::string builds_url = "https://build-metadata.protomaps.dev/builds.json";
  std::string builds_base = "https://build.protomaps.com/";
  // Every request, body included, ends within 60 seconds.
  net::ClientOptions client = DefaultClient();
  // Workers that look tiles up in the archive's directories.
  int lookup_workers = 8;

  static net::ClientOptions DefaultClient();
};

class Store {
 public:
  using ProgressCallback = std::function<void(const Progress&)>;

  // Opens (creating when missing) maps.db at `path` and its two tables. Failure: the database's
  // open error, or the error of creating the tables (the file is closed again).
  static base::Result<std::unique_ptr<Store>> Open(const std::string& path,
                                                   StoreOptions options = {});
  ~Store();

  // Closes the database, once a checkpoint under way has ended (closing copies what is left of
  // the log); later calls fail with base::kClosed.
  base::Status Close();

  // The stored bytes of tile (z, x, y); nothing when it is not stored; a database error.
  base::Result<std::optional<std::vector<std::uint8_t>>> Tile(std::uint8_t z, std::uint32_t x,
                                                              std::uint32_t y);

  // Counts, settings and the download state. Failure: the count query's error. Unreadable
  // settings give an empty source, an empty area list and the planner's deepest zoom, never an
  // error.
  base::Result<maps::Status> Status();

  // Deletes every tile and both settings and gives the space back to the file system. Failure:
  // "a map download is running" (nothing deleted), or the database's error.
  base::Status Clear();

  // The plan for the positions (for showing it before a download).
  base::Result<Plan> PlanFor(const base::Cancel& cancel, std::span<const Point> points);
  // The plan with the tiles to fetch and the open archive.
  base::Result<PlanResult> MakePlan(const base::Cancel& cancel, std::span<const Point> points);

  // The archive's URL and the source's name: QUELMA_MAP_SOURCE when set and not empty, else the
  // greatest key of the builds list under the builds' base address. Failure: transport errors as
  // RequestError words them; "map builds list: <status line or decoding error>"; "no map builds
  // listed".
  struct Source {
    std::string url;
    std::string name;
  };
  base::Result<Source> ChooseSource(const base::Cancel& cancel);

  // Plans and downloads the missing tiles, reporting progress; returns when it has ended.
  // A download started while a cancelled one is still winding down waits for it to end and then
  // runs, so that cancelling and starting again at once leaves the new download running.
  // Failure: "a map download is already running" (at once, nothing reported); the planning,
  // request or database error (state "failed"); the Cancel's error (state "cancelled"). Tiles of
  // runs stored before a failure stay stored.
  base::Status Download(const base::Cancel& cancel, std::span<const Point> points);

  // Called with every progress record of a download, on the download's thread.
  void SetOnProgress(ProgressCallback callback);

  // The `meta` value of `key`; empty when missing or unreadable.
  std::string Meta(const std::string& key);

  db::DB& database() { return *db_; }

 private:
  Store(std::unique_ptr<db::DB> db, StoreOptions options);
  void Report(const Progress& p);
  base::Status RunDownload(const base::Cancel& cancel, std::span<const Point> points,
                           Progress& progress);

  // Asks the checkpointer to copy the log into the file; returns at once. A request for kTruncate
  // is not weakened by a later kPassive one.
  void RequestCheckpoint(db::CheckpointMode mode);
  // The checkpointer's loop, until `stop`.
  void Checkpoints(std::stop_token stop);

  std::unique_ptr<db::DB> db_;  // locks itself
  const StoreOptions options_;
  net::Client client_;  // thread-safe

  std::mutex mu_;
  std::condition_variable_any ended_;  // signalled when a download ends
  bool running_ = false;               // guarded by mu_
  base::Cancel running_cancel_;        // guarded by mu_: the running download's Cancel
  Progress progress_;                  // guarded by mu_
  ProgressCallback on_progress_;       // guarded by mu_

  std::mutex checkpoint_mu_;
  std::condition_variable_any checkpoint_wanted_cv_;
  std::optional<db::CheckpointMode> checkpoint_wanted_;  // guarded by checkpoint_mu_
  std::jthread checkpointer_;  // stopped and joined by Close, before the database closes
};

// Opens the tile store at `path` with the standard options (see Store::Open).
inline base::Result<std::unique_ptr<Store>> Open(const std::string& path) {
  return Store::Open(path);
}

// True when `key` may stand as a file name under the builds' base address: letters, digits and
// "._-" only, not starting with '.', at most 200 characters. Anything else could change the host
// or the path of the address it is appended to.
bool ValidBuildKey(std::string_view key);

}  // namespace maps
