#include "maps/store.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unordered_set>

#include "base/json.h"
#include "base/log.h"

namespace maps {
namespace {

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS tiles (z INTEGER NOT NULL, x INTEGER NOT NULL, "
    "y INTEGER NOT NULL, data BLOB NOT NULL, PRIMARY KEY (z, x, y)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);";

constexpr std::size_t kBuildsListLimit = 4u << 20;

// A download writes through the log, and the log only starts over from its beginning once the
// writer has copied it into the file itself (what the checkpointer copies meanwhile leaves it as
// long as it was). The writer does so when the log has grown to this many bytes: often enough to
// bound the log, rarely enough that a download seldom waits for the disk.
constexpr std::int64_t kLogLimit = 256 << 20;

// The bytes of one run as its request receives them: the request's thread appends, the
// download's thread reads what has arrived. The buffer holds the longest run of the download and
// serves every run in turn, so memory stays at one run and appending never moves bytes that are
// being read.
class RunBytes {
 public:
  explicit RunBytes(std::uint64_t capacity)
      : buffer_(std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(capacity))),
        capacity_(capacity) {}

  // Empties the buffer for the next run's request.
  void Start() {
    appended_ = 0;
    std::lock_guard lock(mu_);
    received_ = 0;
    result_.reset();
  }

  // The request's thread: the next bytes of the run (never more than the run, see Archive::Read).
  // They are copied before the reader learns of them, so the copy needs no lock.
  void Append(std::span<const char> bytes) {
    if (bytes.size() > capacity_ - appended_) return;  // Read keeps to the run's length
    std::memcpy(buffer_.get() + appended_, bytes.data(), bytes.size());
    appended_ += bytes.size();
    bool wake;
    {
      std::lock_guard lock(mu_);
      received_ = appended_;
      wake = received_ >= wanted_;
    }
    if (wake) arrived_.notify_one();
  }

  // The request's thread: the request has ended with `result`.
  void Finish(base::Status result) {
    {
      std::lock_guard lock(mu_);
      result_ = std::move(result);
    }
    arrived_.notify_one();
  }

  // Waits until the first `n` bytes have arrived (true) or the request has ended short of them
  // (false).
  bool WaitFor(std::uint64_t n) {
    std::unique_lock lock(mu_);
    wanted_ = n;
    arrived_.wait(lock, [&] { return received_ >= n || result_.has_value(); });
    wanted_ = UINT64_MAX;
    return received_ >= n;
  }

  // Waits for the end of the request and answers its result.
  base::Status Wait() {
    std::unique_lock lock(mu_);
    arrived_.wait(lock, [&] { return result_.has_value(); });
    return *result_;
  }

  // The bytes received; the first n are stable once WaitFor(n) has answered true.
  const char* data() const { return buffer_.get(); }

 private:
  const std::unique_ptr<char[]> buffer_;  // bytes below received_ are written once, then read
  const std::uint64_t capacity_;
  std::uint64_t appended_ = 0;  // the request's thread only (Start comes before the thread)
  std::mutex mu_;
  std::condition_variable arrived_;
  std::uint64_t received_ = 0;          // guarded by mu_
  std::uint64_t wanted_ = UINT64_MAX;   // guarded by mu_: what the reader waits for
  std::optional<base::Status> result_;  // guarded by mu_: set when the request has ended
};

}  // namespace

void to_json(nlohmann::json& j, const Progress& p) {
  j = nlohmann::json{{"state", p.state}, {"tiles", p.tiles}, {"done", p.done}, {"bytes", p.bytes}};
  if (!p.error.empty()) j["error"] = p.error;
}

void to_json(nlohmann::json& j, const Status& s) {
  j = nlohmann::json{
      {"tiles", s.tiles},     {"bytes", s.bytes},     {"areas", base::JsonArray(s.areas)},
      {"source", s.source},   {"running", s.running}, {"last", s.last},
      {"maxzoom", s.max_zoom}};
}

void to_json(nlohmann::json& j, const Plan& p) {
  j = nlohmann::json{{"areas", base::JsonArray(p.areas)},
                     {"tiles", p.tiles},
                     {"bytes", p.bytes},
                     {"have", p.have},
                     {"source", p.source},
                     {"located", p.located}};
}

net::ClientOptions StoreOptions::DefaultClient() {
  net::ClientOptions o;
  o.request_timeout = std::chrono::seconds(60);
  o.user_agent = UserAgent();
  return o;
}

bool ValidBuildKey(std::string_view key) {
  if (key.empty() || key.size() > 200 || key.front() == '.') return false;
  for (char c : key) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::vector<Run> CutRuns(std::vector<Located> tiles) {
  std::stable_sort(tiles.begin(), tiles.end(),
                   [](const Located& a, const Located& b) { return a.offset < b.offset; });
  std::vector<Run> runs;
  for (const Located& t : tiles) {
    const std::uint64_t end = t.offset + t.length;
    if (!runs.empty()) {
      Run& r = runs.back();
      // Sorted by offset, so t.offset >= r.start; written without sums that could wrap.
      const bool near = t.offset <= r.end || t.offset - r.end <= kRunGap;
      if (near && end - r.start <= kRunSpan) {
        r.end = std::max(r.end, end);
        r.tiles.push_back(t);
        continue;
      }
    }
    runs.push_back(Run{t.offset, end, {t}});
  }
  return runs;
}

Store::Store(std::unique_ptr<db::DB> db, StoreOptions options)
    : db_(std::move(db)), options_(std::move(options)), client_(options_.client) {}

Store::~Store() { (void)Close(); }

base::Result<std::unique_ptr<Store>> Store::Open(const std::string& path, StoreOptions options) {
  std::unique_ptr<db::DB> db = TRY(db::DB::OpenFile(path));
  auto prepared = [&]() -> base::Status {
    TRY(db->ExecScript(kSchema));
    const db::Row page = TRY(db->QueryRow("PRAGMA page_size"));
    const std::int64_t pages = kLogLimit / std::max<std::int64_t>(page.Int64(0), 512);
    TRY(db->QueryRow(fmt::format("PRAGMA wal_autocheckpoint({})", pages)));
    // A whole run's pages stay in the writer's cache until its commit, instead of going out to
    // the log and being read back while the run is stored.
    TRY(db->ExecScript(fmt::format("PRAGMA cache_size(-{})", kRunSpan / 1024)));
    return base::Ok();
  }();
  if (!prepared) {
    (void)db->Close();
    return base::Fail(prepared.error());
  }
  std::unique_ptr<Store> store(new Store(std::move(db), std::move(options)));
  store->checkpointer_ =
      std::jthread([s = store.get()](std::stop_token stop) { s->Checkpoints(stop); });
  return store;
}

base::Status Store::Close() {
  checkpointer_.request_stop();
  if (checkpointer_.joinable()) checkpointer_.join();
  return db_->Close();
}

void Store::RequestCheckpoint(db::CheckpointMode mode) {
  {
    std::lock_guard lock(checkpoint_mu_);
    if (checkpoint_wanted_ != db::CheckpointMode::kTruncate) checkpoint_wanted_ = mode;
  }
  checkpoint_wanted_cv_.notify_one();
}

void Store::Checkpoints(std::stop_token stop) {
  std::unique_lock lock(checkpoint_mu_);
  while (
      checkpoint_wanted_cv_.wait(lock, stop, [this] { return checkpoint_wanted_.has_value(); })) {
    const db::CheckpointMode mode = *checkpoint_wanted_;
    checkpoint_wanted_.reset();
    lock.unlock();
    // Busy: another checkpoint (clearing's, or the writer's own when the log grew long) is doing
    // the same work, or a reader stayed long. What is left is copied by the next one, or when the
    // file closes.
    if (auto done = db_->Checkpoint(mode); !done && !done.error().Is(db::kBusy)) {
      base::Log("maps", "copying the log of {} into the file: {}", db_->path(),
                done.error().message());
    }
    lock.lock();
  }
}

base::Result<std::optional<std::vector<std::uint8_t>>> Store::Tile(std::uint8_t z, std::uint32_t x,
                                                                   std::uint32_t y) {
  auto row = db_->QueryRow("SELECT data FROM tiles WHERE z=? AND x=? AND y=?", z, x, y);
  if (!row) {
    if (row.error().Is(base::kNoRows)) return std::optional<std::vector<std::uint8_t>>();
    return base::Fail(row.error());
  }
  return std::optional<std::vector<std::uint8_t>>(row->Bytes(0));
}

std::string Store::Meta(const std::string& key) {
  auto row = db_->QueryRow("SELECT value FROM meta WHERE key=?", key);
  if (!row) return "";
  return row->Text(0);
}

base::Result<maps::Status> Store::Status() {
  maps::Status s;
  auto row = db_->QueryRow("SELECT COUNT(*), COALESCE(SUM(LENGTH(data)), 0) FROM tiles");
  if (!row) return base::Fail(row.error());
  s.tiles = row->Int64(0);
  s.bytes = row->Int64(1);
  s.source = Meta("source");
  if (auto parsed = base::ParseJson(Meta("areas")); parsed && parsed->is_array()) {
    if (auto areas = base::FromJson<std::vector<Area>>(*parsed)) s.areas = std::move(*areas);
  }
  const std::string zoom = Meta("maxzoom");
  int z = -1;
  auto [end, err] = std::from_chars(zoom.data(), zoom.data() + zoom.size(), z);
  if (err == std::errc() && end == zoom.data() + zoom.size() && z >= 0 && z <= kCellMaxZoom) {
    s.max_zoom = z;
  }
  std::lock_guard lock(mu_);
  s.running = running_;
  s.last = progress_;
  return s;
}

base::Status Store::Clear() {
  std::lock_guard lock(mu_);
  if (running_) return base::Fail(kBusy, kClearWhileRunning);
  TRY(db_->Exec("DELETE FROM tiles; DELETE FROM meta;"));
  TRY(db_->Exec("VACUUM"));
  // In WAL mode the vacuumed pages sit in the log until a checkpoint copies them back; truncating
  // both is what makes the files on disk really shrink.
  TRY(db_->QueryRow("PRAGMA wal_checkpoint(TRUNCATE)"));
  return base::Ok();
}

void Store::SetOnProgress(ProgressCallback callback) {
  std::lock_guard lock(mu_);
  on_progress_ = std::move(callback);
}

void Store::Report(const Progress& p) {
  ProgressCallback callback;
  {
    std::lock_guard lock(mu_);
    progress_ = p;
    callback = on_progress_;
  }
  if (callback) callback(p);
}

base::Result<Store::Source> Store::ChooseSource(const base::Cancel& cancel) {
  if (const char* env = std::getenv("QUELMA_MAP_SOURCE"); env != nullptr && *env != '\0') {
    return Source{env, env};
  }
  net::Request request;
  request.url = options_.builds_url;
  request.max_body = kBuildsListLimit;
  auto answered = client_.Get(cancel, request);
  if (!answered) return base::Fail(RequestError(answered.error(), request.url));
  const net::Response& response = *answered;
  if (response.status != 200) {
    return base::Fail(base::Errorf(kBuilds, "map builds list: {}", response.status_line));
  }
  if (response.body_cut) {
    return base::Fail(
        base::Errorf(kBuilds, "map builds list: longer than {} bytes", kBuildsListLimit));
  }
  auto parsed = base::ParseJson(response.body);
  if (!parsed) return base::Fail(parsed.error().Wrap("map builds list").As(kBuilds));
  if (!parsed->is_array()) {
    return base::Fail(kBuilds, "map builds list: not a JSON array");
  }
  std::vector<std::string> keys;
  for (const auto& item : *parsed) {
    // Other fields and records without a text key are not ours to judge; a key that could change
    // the host or path of the address it becomes part of is skipped.
    if (!item.is_object()) continue;
    auto it = item.find("key");
    if (it == item.end() || !it->is_string()) continue;
    std::string key = it->get<std::string>();
    if (!ValidBuildKey(key)) {
      base::Log("maps", "skipping map build with an unusable key \"{}\"", base::ValidUtf8(key));
      continue;
    }
    keys.push_back(std::move(key));
  }
  if (keys.empty()) return base::Fail(kBuilds, kNoBuilds);
  std::sort(keys.begin(), keys.end());
  return Source{options_.builds_base + keys.back(), keys.back()};
}

base::Result<PlanResult> Store::MakePlan(const base::Cancel& cancel,
                                         std::span<const Point> points) {
  PlanResult result;
  Wanted wanted = WantedTiles(points);
  result.plan.areas = wanted.areas;
  result.plan.located = static_cast<std::int64_t>(points.size());

  std::unordered_set<std::uint64_t> stored;
  {
    auto rows = TRY(db_->QueryContext(cancel, "SELECT z, x, y FROM tiles"));
    while (TRY(rows.Next())) {
      std::int64_t z = rows.Int64(0), x = rows.Int64(1), y = rows.Int64(2);
      if (z < 0 || z > kMaxZoom || x < 0 || y < 0 || (x >> z) != 0 || (y >> z) != 0) continue;
      stored.insert(ZxyToId(static_cast<std::uint8_t>(z), static_cast<std::uint32_t>(x),
                            static_cast<std::uint32_t>(y)));
    }
  }

  Source source = TRY(ChooseSource(cancel));
  result.plan.source = source.name;
  result.archive = TRY(Archive::Open(cancel, client_, source.url));
  const std::uint8_t max_zoom = result.archive->header().max_zoom;

  std::vector<TileKey> to_locate;
  for (const TileKey& k : wanted.tiles) {
    if (stored.contains(ZxyToId(k))) {
      ++result.plan.have;
    } else if (k.z <= max_zoom) {
      to_locate.push_back(k);
    }
  }

  // Lookups need leaf directories from the network: several run at once, each leaf fetched once.
  std::vector<std::optional<TileSpan>> found(to_locate.size());
  std::atomic<std::size_t> next{0};
  std::mutex error_mu;
  std::optional<base::Error> first_error;
  {
    std::vector<std::jthread> workers;
    const int count = std::max(1, options_.lookup_workers);
    for (int w = 0; w < count; ++w) {
      workers.emplace_back([&] {
        for (std::size_t i = next++; i < to_locate.size(); i = next++) {
          auto where = result.archive->Locate(cancel, ZxyToId(to_locate[i]));
          if (where) {
            found[i] = *where;
          } else {
            std::lock_guard lock(error_mu);
            if (!first_error) first_error = where.error();
          }
        }
      });
    }
  }
  if (first_error) return base::Fail(*first_error);

  for (std::size_t i = 0; i < to_locate.size(); ++i) {
    if (!found[i]) continue;
    result.tiles.push_back(Located{to_locate[i], found[i]->offset, found[i]->length});
    result.plan.bytes += found[i]->length;
  }
  result.plan.tiles = static_cast<std::int64_t>(result.tiles.size());
  return result;
}

base::Result<Plan> Store::PlanFor(const base::Cancel& cancel, std::span<const Point> points) {
  PlanResult r = TRY(MakePlan(cancel, points));
  return std::move(r.plan);
}

base::Status Store::Download(const base::Cancel& cancel, std::span<const Point> points) {
  {
    std::unique_lock lock(mu_);
    if (running_) {
      // A download that was cancelled is only winding down: the new one waits for its end
      // instead of being refused.
      if (!running_cancel_.Done()) return base::Fail(kBusy, kDownloadRunning);
      TRY(base::WaitUntil(ended_, lock, cancel, [this] { return !running_; }));
    }
    running_ = true;
    running_cancel_ = cancel;
  }
  Progress progress;
  base::Status st = RunDownload(cancel, points, progress);
  // Meanwhile the checkpointer copied what it could without holding the writer up; now the log
  // is emptied into the file.
  RequestCheckpoint(db::CheckpointMode::kTruncate);
  {
    std::lock_guard lock(mu_);
    running_ = false;
    running_cancel_ = base::Cancel();
  }
  ended_.notify_all();
  return st;
}

base::Status Store::RunDownload(const base::Cancel& cancel, std::span<const Point> points,
                                Progress& progress) {
  auto fail = [&](const base::Error& e) {
    progress.state = "failed";
    progress.error = e.message();
    Report(progress);
    return base::Fail(e);
  };
  progress = Progress{"planning"};
  Report(progress);
  auto planned = MakePlan(cancel, points);
  if (!planned) return fail(planned.error());
  PlanResult& plan = *planned;

  progress = Progress{"downloading", plan.plan.tiles};
  Report(progress);

  const std::uint64_t data_offset = plan.archive->header().data_offset;
  std::vector<Run> runs = CutRuns(std::move(plan.tiles));
  std::uint64_t longest = 0;
  for (const Run& run : runs) longest = std::max(longest, run.end - run.start);
  RunBytes incoming(longest);
  for (const Run& run : runs) {
    if (base::Status st = cancel.Check(); !st) {
      progress.state = "cancelled";
      Report(progress);
      return st;
    }
    if (run.start > UINT64_MAX - data_offset) {
      return fail(base::Error(kBadArchive, "map source offsets wrap around"));
    }
    // The request runs on a thread of its own while this one stores the tiles whose bytes have
    // arrived, so receiving and writing overlap. Its answer is only known at the end: the
    // transaction commits only when the request succeeded, and a request's error is reported
    // before any error of the writes, as when the writes only began after the whole run.
    incoming.Start();
    std::jthread request([&] {
      incoming.Finish(plan.archive->Read(cancel, data_offset + run.start, run.end - run.start,
                                         [&](std::span<const char> b) { incoming.Append(b); }));
    });
    std::int64_t done = progress.done, stored_bytes = progress.bytes;
    // A transaction left without its commit rolls back.
    base::Status written = [&]() -> base::Status {
      db::Tx tx = TRY(db_->Begin());
      for (const Located& t : run.tiles) {
        const std::uint64_t from = t.offset - run.start;
        if (!incoming.WaitFor(from + t.length)) return incoming.Wait();
        auto data = std::span<const std::uint8_t>(
            reinterpret_cast<const std::uint8_t*>(incoming.data()) + from, t.length);
        TRY(tx.Exec("INSERT OR REPLACE INTO tiles(z, x, y, data) VALUES(?,?,?,?)", t.key.z, t.key.x,
                    t.key.y, data));
        ++done;
        stored_bytes += t.length;
      }
      TRY(incoming.Wait());
      return tx.Commit();
    }();
    request.join();
    if (base::Status fetched = incoming.Wait(); !fetched) return fail(fetched.error());
    if (!written) return fail(written.error());
    progress.done = done;
    progress.bytes = stored_bytes;
    RequestCheckpoint(db::CheckpointMode::kPassive);
    Report(progress);
  }

  // Without these settings the stored map has no known source or areas: a failure to write
  // them is the download's failure, not a quiet "done".
  const char* upsert =
      "INSERT INTO meta(key, value) VALUES(?, ?) ON CONFLICT(key) DO UPDATE SET "
      "value=excluded.value";
  if (auto ok = db_->Exec(upsert, "source", plan.plan.source); !ok) return fail(ok.error());
  std::string areas = base::DumpJson(base::JsonArray(plan.plan.areas));
  if (auto ok = db_->Exec(upsert, "areas", areas); !ok) return fail(ok.error());
  // The planner asks for nothing deeper than the archive holds, so that is as deep as this map
  // goes; an archive deeper than the plan was cut at the plan's deepest zoom.
  const int deepest = std::min<int>(plan.archive->header().max_zoom, kCellMaxZoom);
  if (auto ok = db_->Exec(upsert, "maxzoom", std::to_string(deepest)); !ok) {
    return fail(ok.error());
  }

  progress.state = "done";
  Report(progress);
  return base::Ok();
}

}  // namespace maps
