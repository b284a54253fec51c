/*
 * Runs Store downloads against a local HTTP server with a small generated archive, and checks the
 * progress records, the byte ranges requested and the tiles left in the database. Gaps in the
 * archive split a full download into three requests, so a test can break or cancel the second one
 * and expect exactly the first run's 100 tiles to be kept. The archive's address travels through
 * an environment variable, which is process-wide, so these tests must not run side by side in one
 * process. Tests with a background download wait on Recorder for a known point before they act.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "base/temp_dir.h"
#include "maps/store.h"
#include "maps/testing/archive_writer.h"
#include "net/testing/server.h"

namespace maps {
namespace {

using namespace std::chrono_literals;
using net::testing::Behaviour;
using net::testing::RecordedRequest;

// Bytes of one tile, different per id.
std::string TileBytes(std::uint64_t id) {
  // Id 27 gives 1027 bytes that start with "27" and go on with 'B'. Ids 0-99 come to 100 * 1000 +
  // 2 * 1225 = 102450 bytes, and so do ids 100-199; that is the run size in the error texts below.
  std::string s(1000 + id % 50, static_cast<char>('A' + id % 26));
  s.replace(0, std::to_string(id).size(), std::to_string(id));
  return s;
}

// Collects progress records; lets a test wait for one.
class Recorder {
 public:
  // May run on a download's thread while the test thread reads, so the records are only touched
  // under the mutex.
  void operator()(const Progress& p) {
    std::lock_guard lock(mu_);
    records_.push_back(p);
    cv_.notify_all();
  }
  std::vector<Progress> records() {
    std::lock_guard lock(mu_);
    return records_;
  }
  std::vector<std::string> states() {
    // records() takes the lock itself and the mutex is not recursive, so it must not be held here.
    std::vector<std::string> out;
    for (const Progress& p : records()) out.push_back(p.state);
    return out;
  }
  template <typename Pred>
  bool WaitFor(Pred pred) {
    // Looks through the records so far rather than just the latest, so one that came before the
    // wait began still counts. `pred` runs with the mutex held and must not call back into the
    // recorder. Gives up with false after ten seconds.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] {
      for (const Progress& p : records_) {
        if (pred(p)) return true;
      }
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Progress> records_;
};

// Serves the archive and points the store at it. A store from OpenStore is held by the test body,
// so it is gone before the server, the directory and the recorder that its callback uses.
class MapsDownloadTest : public ::testing::Test {
 protected:
  MapsDownloadTest() {
    // The world at zooms 0-4, with two wide gaps in the tile data that split it into three runs:
    // ids 0-99, 100-199 and 200-340.
    for (std::uint64_t id = 0; id < 341; ++id) tiles_[id] = TileBytes(id);
    // Leaves of 64 entries split the 341 tiles into six, so planning has to follow leaf pointers.
    testing::WriterOptions o{.internal_compression = kCompressionGzip, .leaf_size = 64};
    o.gap_before = {{100, 70000}, {200, 70000}};
    archive_ = testing::WriteArchive(tiles_, o);
    server_.Serve("/world.pmtiles", archive_);
    setenv("QUELMA_MAP_SOURCE", server_.Url("/world.pmtiles").c_str(), 1);
    // The header says where the tile data starts; requests from there on are tile requests.
    std::uint64_t data_offset = 0;
    // Bytes 56 to 63 are the header's little-endian data_offset. The cast to uint8_t comes first
    // because a negative char would otherwise fill the upper bits with ones.
    for (int i = 0; i < 8; ++i) {
      data_offset |= std::uint64_t(static_cast<std::uint8_t>(archive_[56 + i])) << (8 * i);
    }
    data_offset_ = data_offset;
  }
  ~MapsDownloadTest() override { unsetenv("QUELMA_MAP_SOURCE"); }

  std::unique_ptr<Store> OpenStore(std::chrono::milliseconds timeout = 5s) {
    StoreOptions o;
    o.builds_url = server_.Url("/builds.json");
    o.client.request_timeout = timeout;
    auto s = Store::Open(dir_.Join("maps.db"), o);
    // EXPECT and a null return, as ASSERT macros only work in functions that return void. Opening
    // twice in one test would use the same database file.
    EXPECT_TRUE(s) << s.error().message();
    if (!s) return nullptr;
    (*s)->SetOnProgress([this](const Progress& p) { recorder_(p); });
    return std::move(*s);
  }
  std::vector<RecordedRequest> TileRequests() {
    std::vector<RecordedRequest> out;
    for (const auto& r : server_.Requests("/world.pmtiles")) {
      if (r.first && *r.first >= data_offset_) out.push_back(r);
    }
    return out;
  }
  // Every stored tile holds exactly its bytes from the archive; answers how many are stored.
  int CheckStored(Store& store) {
    // Asks for the 341 world tiles only. A tile that is absent is no failure here, it is just not
    // counted, so the caller has to compare the number.
    int count = 0;
    for (const auto& [id, bytes] : tiles_) {
      TileKey k = IdToZxy(id);
      auto t = store.Tile(k.z, k.x, k.y);
      EXPECT_TRUE(t);
      if (!t || !t->has_value()) continue;
      EXPECT_EQ(std::string((*t)->begin(), (*t)->end()), bytes) << id;
      ++count;
    }
    return count;
  }
  // Behaviour for tile requests from the second run on.
  void FaultFromSecondRun(Behaviour how) {
    // The first run is 102450 bytes and a gap of 70000 follows, so the second starts at
    // data_offset_ + 172450. The threshold of data_offset_ + 170000 lies in the gap: the first run
    // is left alone, the second and third get the fault.
    const std::uint64_t second = data_offset_ + 100 * 1000 + 70000;
    server_.SetRule([how, second](const RecordedRequest& r) {
      return r.first && *r.first >= second ? how : Behaviour{};
    });
  }

  base::TempDir dir_;
  net::testing::Server server_;
  std::map<std::uint64_t, std::string> tiles_;
  std::string archive_;
  std::uint64_t data_offset_ = 0;
  Recorder recorder_;
};

TEST_F(MapsDownloadTest, DownloadsInRunsAndReportsEachRun) {
  auto store = OpenStore();
  ASSERT_TRUE(store->Download(base::Cancel(), {}));
  auto records = recorder_.records();
  std::int64_t all_bytes = 0;
  for (const auto& [id, b] : tiles_) all_bytes += static_cast<std::int64_t>(b.size());
  std::int64_t first_run = 0, second_run = 0;
  for (std::uint64_t id = 0; id < 100; ++id)
    first_run += static_cast<std::int64_t>(tiles_[id].size());
  for (std::uint64_t id = 100; id < 200; ++id)
    second_run += static_cast<std::int64_t>(tiles_[id].size());
  // The fields are state, total, done, bytes and error; those left out keep their defaults. The
  // counts move only when a whole run is stored: 0, 100, 200, 341.
  const std::vector<Progress> want = {
      {"planning"},
      {"downloading", 341},
      {"downloading", 341, 100, first_run},
      {"downloading", 341, 200, first_run + second_run},
      {"downloading", 341, 341, all_bytes},
      {"done", 341, 341, all_bytes},
  };
  EXPECT_EQ(records, want);
  auto requests = TileRequests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(*requests[0].first, data_offset_);
  // Byte ranges are inclusive, hence the -1. The second request starts behind the gap, so the
  // 70000 unwanted bytes are not fetched.
  EXPECT_EQ(*requests[0].last, data_offset_ + first_run - 1);
  EXPECT_EQ(*requests[1].first, data_offset_ + first_run + 70000);
  EXPECT_EQ(CheckStored(*store), 341);
  // Planning fetched each leaf directory once, with eight lookup workers sharing the archive.
  std::set<std::string> leaf_ranges;
  int directory_requests = 0;
  for (const auto& r : server_.Requests("/world.pmtiles")) {
    if (r.first && *r.first >= data_offset_) continue;
    ++directory_requests;
    EXPECT_TRUE(leaf_ranges.insert(r.range).second) << r.range;
  }
  EXPECT_EQ(directory_requests, 2 + 6);  // header, root, and the leaves of 341 tiles by 64
  auto status = store->Status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->tiles, 341);
  EXPECT_EQ(status->bytes, all_bytes);
  EXPECT_EQ(status->source, server_.Url("/world.pmtiles"));
  EXPECT_EQ(store->Meta("areas"), "[]");
  EXPECT_FALSE(status->running);
  EXPECT_EQ(status->last, want.back());
}

TEST_F(MapsDownloadTest, EverythingStoredGoesStraightToDone) {
  auto store = OpenStore();
  ASSERT_TRUE(store->Download(base::Cancel(), {}));
  // Cleared so that TileRequests() below sees the second download alone.
  server_.ClearLog();
  Recorder again;
  store->SetOnProgress([&](const Progress& p) { again(p); });
  ASSERT_TRUE(store->Download(base::Cancel(), {}));
  EXPECT_EQ(again.records(),
            (std::vector<Progress>{{"planning"}, {"downloading", 0}, {"done", 0}}));
  EXPECT_TRUE(TileRequests().empty());
  auto plan = store->PlanFor(base::Cancel(), {});
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->have, 341);
  EXPECT_EQ(plan->tiles, 0);
}

TEST_F(MapsDownloadTest, CancelledBetweenRunsAndResumedWithoutFetchingARangeTwice) {
  auto store = OpenStore();
  std::stop_source stop;
  store->SetOnProgress([&](const Progress& p) {
    recorder_(p);
    // The stop comes from inside the progress callback, after the first run is reported and before
    // the second is requested. The download therefore ends on a run boundary, as "cancelled" and
    // without an error text.
    if (p.state == "downloading" && p.done > 0) stop.request_stop();
  });
  auto st = store->Download(base::Cancel(stop.get_token()), {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::kCancelled));
  auto records = recorder_.records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().state, "cancelled");
  EXPECT_EQ(records.back().done, 100);
  EXPECT_TRUE(records.back().error.empty());
  EXPECT_EQ(CheckStored(*store), 100);
  // An empty source marks a map whose download has not finished: tiles are in, the settings are
  // not.
  EXPECT_EQ(store->Meta("source"), "");

  store->SetOnProgress([this](const Progress& p) { recorder_(p); });
  ASSERT_TRUE(store->Download(base::Cancel(), {}));
  // The byte count is copied from the record itself, so this compares only the state, the counts
  // and the error. 241 is 341 minus the 100 tiles kept.
  EXPECT_EQ(recorder_.records().back(),
            (Progress{"done", 241, 241, recorder_.records().back().bytes}));
  EXPECT_EQ(CheckStored(*store), 341);
  auto requests = TileRequests();
  // The log still holds both downloads: one request from the first and two from the second.
  ASSERT_EQ(requests.size(), 3u);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    for (std::size_t j = i + 1; j < requests.size(); ++j) {
      // Two inclusive ranges overlap when each starts no later than the other ends.
      bool overlap =
          *requests[i].first <= *requests[j].last && *requests[j].first <= *requests[i].last;
      EXPECT_FALSE(overlap) << requests[i].range << " and " << requests[j].range;
    }
  }
}

TEST_F(MapsDownloadTest, ServerFaultsFailTheDownloadAndKeepTheStoreConsistent) {
  struct Case {
    const char* name;
    Behaviour how;
    std::string error;  // exact text, or the start of it with `prefix`
    bool prefix;
  };
  // The faults begin with the second run, so the sizes in the texts are that run's 102450 bytes.
  // Ten bytes short gives 102440, while ten too many are reported as 102451, a single byte over.
  // Rows with `prefix` set compare only the start of the text.
  const Case cases[] = {
      {"ignores ranges",
       {.ignore_range = true},
       "the map server does not answer range requests (map source: 200 OK)",
       false},
      {"answers an error",
       {.status = 503, .reason = "Service Unavailable"},
       "map source: 503 Service Unavailable",
       false},
      {"short body", {.short_by = 10}, "map source returned 102440 bytes, want 102450", false},
      {"long body", {.long_by = 10}, "map source returned 102451 bytes, want 102450", false},
      {"truncated transfer", {.cut_after = 5000}, "GET ", true},
      {"stalls past the time limit", {.stall = 3s}, "GET ", true},
      {"drops the connection", {.drop = true}, "GET ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory per case keeps the 100 tiles of the case before out of the counts.
    base::TempDir dir;
    StoreOptions o;
    // One second, so that the 3 s stall runs into the time limit.
    o.client.request_timeout = 1s;
    auto store = Store::Open(dir.Join("maps.db"), o);
    ASSERT_TRUE(store);
    Recorder rec;
    (*store)->SetOnProgress([&](const Progress& p) { rec(p); });
    FaultFromSecondRun(c.how);
    auto st = (*store)->Download(base::Cancel(), {});
    ASSERT_FALSE(st);
    auto last = rec.records().back();
    EXPECT_EQ(last.state, "failed");
    EXPECT_EQ(last.error, st.error().message());
    if (c.prefix) {
      EXPECT_TRUE(last.error.starts_with(c.error)) << last.error;
    } else {
      EXPECT_EQ(last.error, c.error);
    }
    EXPECT_EQ(last.done, 100);
    EXPECT_EQ(CheckStored(**store), 100);
    EXPECT_EQ((*store)->Meta("source"), "");
    auto status = (*store)->Status();
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->running);
    EXPECT_EQ(status->tiles, 100);
  }
}

TEST_F(MapsDownloadTest, ADatabaseErrorInARunStoresNoneOfThatRun) {
  auto store = OpenStore();
  // Tile 150 is in the middle of the second run. RAISE(ABORT) undoes only the refused INSERT, not
  // the transaction around it, so the count of 100 below shows that the store itself keeps the
  // rest of the run out.
  TileKey k = IdToZxy(150);
  ASSERT_TRUE(store->database().ExecScript(fmt::format(
      "CREATE TRIGGER refuse BEFORE INSERT ON tiles WHEN NEW.z={} AND NEW.x={} AND NEW.y={} "
      "BEGIN SELECT RAISE(ABORT, 'tile refused'); END",
      k.z, k.x, k.y)));
  auto st = store->Download(base::Cancel(), {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "tile refused");
  auto last = recorder_.records().back();
  EXPECT_EQ(last.state, "failed");
  EXPECT_EQ(last.error, "tile refused");
  EXPECT_EQ(last.done, 100);
  EXPECT_EQ(CheckStored(*store), 100);
}

TEST_F(MapsDownloadTest, AWriteFailureAnywhereInARunKeepsTheEarlierRunsAndResumesExactly) {
  std::int64_t all_bytes = 0;
  for (const auto& [id, b] : tiles_) all_bytes += static_cast<std::int64_t>(b.size());
  struct Case {
    const char* name;
    std::uint64_t refused;  // the tile whose insert fails
    Behaviour fault;        // what the server does from the second run on
    std::string error;
    std::int64_t done;  // tiles of the runs before the failing one
  };
  // The runs start at ids 0, 100 and 200, so a refusal at 100 or 199 leaves 100 tiles and one at
  // 340 leaves 200.
  const Case cases[] = {
      {"first tile of a run", 100, {}, "tile refused", 100},
      {"last tile of a run", 199, {}, "tile refused", 100},
      {"last tile of the download", 340, {}, "tile refused", 200},
      // The request's own failure is the one reported, as when writing only began after it.
      {"request of the same run fails too",
       150,
       {.short_by = 10},
       "map source returned 102440 bytes, want 102450",
       100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::TempDir dir;
    auto opened = Store::Open(dir.Join("maps.db"));
    ASSERT_TRUE(opened);
    Store& store = **opened;
    Recorder rec;
    store.SetOnProgress([&](const Progress& p) { rec(p); });
    const TileKey k = IdToZxy(c.refused);
    ASSERT_TRUE(store.database().ExecScript(fmt::format(
        "CREATE TRIGGER refuse BEFORE INSERT ON tiles WHEN NEW.z={} AND NEW.x={} AND NEW.y={} "
        "BEGIN SELECT RAISE(ABORT, 'tile refused'); END",
        k.z, k.x, k.y)));
    // In rows without a fault this installs a rule that answers normally throughout.
    FaultFromSecondRun(c.fault);
    auto st = store.Download(base::Cancel(), {});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    const Progress last = rec.records().back();
    EXPECT_EQ(last.state, "failed");
    EXPECT_EQ(last.error, c.error);
    EXPECT_EQ(last.done, c.done);
    EXPECT_EQ(CheckStored(store), c.done);

    // With the trigger and the fault gone, the same store has to fetch just the rest: 241 tiles,
    // or 141 after the refusal at 340.
    ASSERT_TRUE(store.database().ExecScript("DROP TRIGGER refuse"));
    server_.SetRule({});
    ASSERT_TRUE(store.Download(base::Cancel(), {}));
    EXPECT_EQ(rec.records().back().state, "done");
    EXPECT_EQ(rec.records().back().done, 341 - c.done);
    EXPECT_EQ(CheckStored(store), 341);
    auto status = store.Status();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->tiles, 341);
    EXPECT_EQ(status->bytes, all_bytes);
  }
}

TEST_F(MapsDownloadTest, CancelledWhileARunArrivesKeepsWhatWasReportedAndResumesExactly) {
  auto store = OpenStore();
  // The second run's answer stops half-way: its first tiles have arrived and gone into its
  // transaction when the cancel comes.
  FaultFromSecondRun({.stall = 5s});
  std::stop_source stop;
  base::Status first = base::Ok();
  // Declared after the store, `stop` and `first`, so its destructor joins before they go away,
  // even when an ASSERT returns early. `first` may be read only after the join.
  std::jthread download([&] { first = store->Download(base::Cancel(stop.get_token()), {}); });
  ASSERT_TRUE(recorder_.WaitFor([](const Progress& p) { return p.done == 100; }));
  // Waits up to 5 s until the server has logged the second run's request. A cancel before that
  // could fall between two runs and end as "cancelled" rather than "failed".
  for (int i = 0; i < 1000 && TileRequests().size() < 2; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(TileRequests().size(), 2u);
  stop.request_stop();
  download.join();
  ASSERT_FALSE(first);
  const Progress last = recorder_.records().back();
  EXPECT_EQ(last.state, "failed");
  EXPECT_TRUE(last.error.starts_with("GET ")) << last.error;
  EXPECT_EQ(last.done, 100);
  // Every tile reported stored is stored, and none of the interrupted run.
  EXPECT_EQ(CheckStored(*store), 100);
  auto status = store->Status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->tiles, 100);
  // What had already arrived of the second run must not show in either number.
  EXPECT_EQ(status->bytes, last.bytes);

  server_.SetRule({});
  server_.ClearLog();
  ASSERT_TRUE(store->Download(base::Cancel(), {}));
  EXPECT_EQ(recorder_.records().back().state, "done");
  EXPECT_EQ(recorder_.records().back().done, 241);
  EXPECT_EQ(CheckStored(*store), 341);
  // The resumed download asks for the second and third runs only.
  auto requests = TileRequests();
  ASSERT_EQ(requests.size(), 2u);
  // The first run starts exactly at data_offset_, so a later start means that it was not fetched
  // again.
  EXPECT_GT(*requests[0].first, data_offset_);
}

TEST_F(MapsDownloadTest, AFailedWriteOfTheSettingsIsAFailure) {
  auto store = OpenStore();
  // There is no WHEN clause, so the first insert into meta fails, which is after the three runs
  // are stored.
  ASSERT_TRUE(store->database().ExecScript(
      "CREATE TRIGGER refuse BEFORE INSERT ON meta BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
  auto st = store->Download(base::Cancel(), {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "disk full");
  EXPECT_EQ(recorder_.records().back(),
            (Progress{"failed", 341, 341, recorder_.records().back().bytes, "disk full"}));
  // The tiles themselves are kept; a later download only writes the settings.
  ASSERT_TRUE(store->database().ExecScript("DROP TRIGGER refuse"));
  server_.ClearLog();
  ASSERT_TRUE(store->Download(base::Cancel(), {}));
  // No tile was requested, yet the source is set afterwards: the settings are written even when
  // nothing is left to download.
  EXPECT_TRUE(TileRequests().empty());
  EXPECT_EQ(store->Meta("source"), server_.Url("/world.pmtiles"));
}

TEST_F(MapsDownloadTest, PlanningErrorsFailWithTheirText) {
  // Tile type 2 is refused by ParseHeader, so the failure comes while planning and the counts are
  // still 0.
  server_.Serve("/raster.pmtiles", testing::WriteArchive({{0, "png"}}, {.tile_type = 2}));
  setenv("QUELMA_MAP_SOURCE", server_.Url("/raster.pmtiles").c_str(), 1);
  auto store = OpenStore();
  auto st = store->Download(base::Cancel(), {});
  ASSERT_FALSE(st);
  EXPECT_EQ(
      recorder_.records(),
      (std::vector<Progress>{
          {"planning"}, {"failed", 0, 0, 0, "map source holds tile type 2, want vector tiles"}}));
}

TEST_F(MapsDownloadTest, ServersThatCannotServeTheMapAreSaidInWords) {
  // Nothing listens on this port any more: connections to it are refused.
  net::testing::Server gone;
  const std::string refused = gone.Url("/world.pmtiles");
  gone.Stop();
  server_.Serve("/ranges-ignored.pmtiles", archive_);
  server_.SetRule([](const RecordedRequest& r) {
    return Behaviour{.ignore_range = r.path == "/ranges-ignored.pmtiles"};
  });
  struct Case {
    const char* name;
    std::string source;      // QUELMA_MAP_SOURCE; empty reads the builds list
    std::string builds_url;  // where the builds list is
    std::string error;       // the start of the error
    std::string detail;      // the technical detail that follows it
  };
  // The .invalid top-level domain is reserved and never resolves, so those rows fail the same way
  // with or without a network.
  const Case cases[] = {
      {"unresolvable archive host", "https://nowhere.invalid/world.pmtiles", "",
       "no internet connection (could not reach nowhere.invalid): ",
       "GET https://nowhere.invalid/world.pmtiles: "},
      {"refused connection", refused, "",
       "no internet connection (could not reach 127.0.0.1): ", "GET " + refused + ": "},
      {"unresolvable builds list", "", "https://nowhere.invalid/builds.json",
       "no internet connection (could not reach nowhere.invalid): ",
       "GET https://nowhere.invalid/builds.json: "},
      {"ranges ignored", server_.Url("/ranges-ignored.pmtiles"), "",
       "the map server does not answer range requests (map source: 200 OK)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.source.empty()) {
      unsetenv("QUELMA_MAP_SOURCE");
    } else {
      setenv("QUELMA_MAP_SOURCE", c.source.c_str(), 1);
    }
    base::TempDir dir;
    StoreOptions o;
    if (!c.builds_url.empty()) o.builds_url = c.builds_url;
    auto store = Store::Open(dir.Join("maps.db"), o);
    ASSERT_TRUE(store);
    Recorder rec;
    (*store)->SetOnProgress([&](const Progress& p) { rec(p); });
    auto st = (*store)->Download(base::Cancel(), {});
    ASSERT_FALSE(st);
    // There must be no "downloading" record: the failure comes before the tiles are counted.
    EXPECT_EQ(rec.states(), (std::vector<std::string>{"planning", "failed"}));
    // The cause and its detail, and nothing past them unless the detail leaves room for the
    // network library's own words.
    auto says_the_cause = [&](const std::string& message) {
      EXPECT_TRUE(message.starts_with(c.error + c.detail)) << message;
      if (c.detail.empty()) {
        EXPECT_EQ(message, c.error);
      }
    };
    const std::string text = rec.records().back().error;
    EXPECT_EQ(text, st.error().message());
    says_the_cause(text);
    // Planning alone says the same. Past the cause, the network library's own words may differ
    // from one attempt to the next (how many milliseconds it tried).
    auto plan = (*store)->PlanFor(base::Cancel(), {});
    ASSERT_FALSE(plan);
    says_the_cause(plan.error().message());
  }
}

TEST_F(MapsDownloadTest, ASecondDownloadIsRefusedAtOnceAndClearingWaits) {
  auto store = OpenStore();
  // The two-second stall holds the first download inside its second run, so that the calls below
  // find it running.
  FaultFromSecondRun({.stall = 2s});
  std::stop_source stop;
  std::jthread first([&] { (void)store->Download(base::Cancel(stop.get_token()), {}); });
  ASSERT_TRUE(recorder_.WaitFor([](const Progress& p) { return p.done == 100; }));
  const std::size_t reported = recorder_.records().size();
  auto second = store->Download(base::Cancel(), {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "a map download is already running");
  // Clear does not block while a download runs: it returns an error, and the caller has to try
  // again after the download has ended, as is done at the end.
  auto clear = store->Clear();
  ASSERT_FALSE(clear);
  EXPECT_EQ(clear.error().message(), "a map download is running");
  // Refused calls must not report progress, or a listener would take it for the state of the
  // running download.
  EXPECT_EQ(recorder_.records().size(), reported);
  auto status = store->Status();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->running);
  EXPECT_EQ(status->tiles, 100);
  // Cancel while the second run's request is under way.
  for (int i = 0; i < 1000 && TileRequests().size() < 2; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(TileRequests().size(), 2u);
  stop.request_stop();
  first.join();
  // The cancel interrupted a request: the download ends as failed, with that request's error.
  EXPECT_EQ(recorder_.records().back().state, "failed");
  EXPECT_TRUE(store->Clear());
  EXPECT_EQ(CheckStored(*store), 0);
}

TEST_F(MapsDownloadTest, CancellingAndStartingAgainAtOnceKeepsTheNewDownload) {
  auto store = OpenStore();
  FaultFromSecondRun({.stall = 1s});
  std::stop_source old_stop;
  std::jthread old_download([&] { (void)store->Download(base::Cancel(old_stop.get_token()), {}); });
  ASSERT_TRUE(recorder_.WaitFor([](const Progress& p) { return p.done == 100; }));
  // The stop has to come before the second Download call. A download that was told to stop no
  // longer gets the new one refused, unlike the running one in the test above.
  old_stop.request_stop();
  // Lifts the stall for the new download; the old one may still sit in its stalled request.
  server_.SetRule({});
  // The old download is still winding down when the new one starts.
  auto st = store->Download(base::Cancel(), {});
  ASSERT_TRUE(st) << st.error().message();
  // Joined before the checks, so that a late record of the old download would show up as the last
  // one and fail them.
  old_download.join();
  EXPECT_EQ(recorder_.records().back().state, "done");
  EXPECT_EQ(CheckStored(*store), 341);
  auto status = store->Status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->last.state, "done");
}

TEST_F(MapsDownloadTest, PlanCountsWhatIsStoredAndWhatTheArchiveHolds) {
  // An archive for one photo in Vienna, up to zoom 12 only; some wanted tiles are absent.
  const Point vienna[] = {{48.2, 16.3}};
  Wanted w = WantedTiles(vienna);
  std::map<std::uint64_t, std::string> tiles;
  std::int64_t in_archive = 0, bytes = 0;
  for (const TileKey& k : w.tiles) {
    if (k.z > 12) continue;
    std::uint64_t id = ZxyToId(k);
    if (id % 10 == 3) continue;  // left out of the archive
    tiles[id] = TileBytes(id);
    ++in_archive;
    bytes += static_cast<std::int64_t>(tiles[id].size());
  }
  tiles[ZxyToId(12, 0, 0)] = "far away";  // held but not wanted
  server_.Serve("/vienna.pmtiles", testing::WriteArchive(tiles, {.leaf_size = 200}));
  setenv("QUELMA_MAP_SOURCE", server_.Url("/vienna.pmtiles").c_str(), 1);
  auto store = OpenStore();
  // Two wanted tiles already stored, one of them at zoom 13.
  TileKey stored13 = w.tiles.back();
  ASSERT_EQ(stored13.z, 13);
  // The archive stops at zoom 12, so the zoom 13 tile counts in `have` but takes nothing off the
  // tiles to fetch.
  ASSERT_TRUE(store->database().Exec("INSERT INTO tiles VALUES (0, 0, 0, ?), (?, ?, ?, 'x')",
                                     TileBytes(0), stored13.z, stored13.x, stored13.y));
  auto plan = store->PlanFor(base::Cancel(), vienna);
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->have, 2);
  // Tile 0 is in the archive (0 % 10 is not 3) and already stored, so it alone is taken off, and
  // its 1000 bytes with it.
  EXPECT_EQ(plan->tiles, in_archive - 1);
  EXPECT_EQ(plan->bytes, bytes - static_cast<std::int64_t>(TileBytes(0).size()));
  EXPECT_EQ(plan->located, 1);
  EXPECT_EQ(plan->source, server_.Url("/vienna.pmtiles"));
  // The box spans longitude 15 to 18 and latitude 47 to 50 around the photo. Areas put longitude
  // first, while Point puts latitude first.
  EXPECT_EQ(plan->areas, (std::vector<Area>{{15, 47, 18, 50}}));
  EXPECT_EQ(nlohmann::json(*plan)["areas"].size(), 1u);
}

TEST_F(MapsDownloadTest, TheArchivesDeepestZoomIsKeptWithTheMap) {
  // Archives cut at different depths for one photo in Vienna; the plan itself goes to zoom 13.
  struct Case {
    const char* name;
    std::uint8_t archive_zoom;
    int kept;
  };
  // The zoom kept is the smaller of the archive's depth and the plan's 13.
  const Case cases[] = {
      {"shallower than the plan", 8, 8},
      {"as deep as the plan", 13, 13},
      {"deeper than the plan", 15, 13},
  };
  const Point vienna[] = {{48.2, 16.3}};
  const Wanted w = WantedTiles(vienna);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::uint64_t, std::string> tiles;
    for (const TileKey& k : w.tiles) {
      if (k.z <= c.archive_zoom) tiles[ZxyToId(k)] = TileBytes(ZxyToId(k));
    }
    // The header's deepest zoom is that of the last tile.
    auto [x, y] = TileXY(c.archive_zoom, 16.3, 48.2);
    // At archive zoom 15 this tile is deeper than the plan, so it only raises the header's maximum
    // and is not wanted itself.
    tiles[ZxyToId(c.archive_zoom, x, y)] = "deepest";
    const std::string path = fmt::format("/zoom{}.pmtiles", c.archive_zoom);
    server_.Serve(path, testing::WriteArchive(tiles, {.leaf_size = 100}));
    setenv("QUELMA_MAP_SOURCE", server_.Url(path).c_str(), 1);

    base::TempDir dir;
    auto store = Store::Open(dir.Join("maps.db"));
    ASSERT_TRUE(store);
    auto st = (*store)->Download(base::Cancel(), vienna);
    ASSERT_TRUE(st) << st.error().message();
    auto status = (*store)->Status();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->max_zoom, c.kept);
    EXPECT_EQ((*store)->Meta("maxzoom"), std::to_string(c.kept));
    auto deepest = (*store)->database().QueryRow("SELECT MAX(z) FROM tiles");
    ASSERT_TRUE(deepest);
    // For the archive with zoom 15 this must give 13, which shows that its deepest tile was not
    // stored.
    EXPECT_EQ(deepest->Int64(0), std::min<int>(c.archive_zoom, kCellMaxZoom));
  }
}

TEST_F(MapsDownloadTest, AnEmptyTileIsStoredWithoutARequest) {
  // A range with inclusive ends cannot name zero bytes, as its last byte would come before its
  // first. The loop below therefore checks the ends of each logged request.
  server_.Serve("/empty-tile.pmtiles", testing::WriteArchive({{0, ""}}));
  setenv("QUELMA_MAP_SOURCE", server_.Url("/empty-tile.pmtiles").c_str(), 1);
  auto store = OpenStore();
  auto st = store->Download(base::Cancel(), {});
  ASSERT_TRUE(st) << st.error().message();
  for (const auto& r : server_.Requests()) {
    ASSERT_TRUE(r.first && r.last) << r.range;
    EXPECT_LE(*r.first, *r.last) << r.range;
  }
  auto tile = store->Tile(0, 0, 0);
  // The outer value says that the lookup worked, the inner one that a tile is stored. An empty
  // tile must stay distinct from an absent one.
  ASSERT_TRUE(tile && tile->has_value());
  EXPECT_TRUE((*tile)->empty());
  EXPECT_EQ(recorder_.records().back(), (Progress{"done", 1, 1, 0}));
}

TEST_F(MapsDownloadTest, ALookupErrorFailsThePlan) {
  auto store = OpenStore();
  // Every leaf request fails; the root is read fine.
  const std::uint64_t leaves_end = data_offset_;
  server_.SetRule([leaves_end](const RecordedRequest& r) {
    Behaviour b;
    // The window opens 200 bytes past the 127-byte header and closes where the tile data begins,
    // so requests for the header and the root, which start lower, get a normal answer.
    if (r.first && *r.first > 127 + 200 && *r.first < leaves_end) {
      b.status = 500;
      b.reason = "Leaf Trouble";
    }
    return b;
  });
  auto plan = store->PlanFor(base::Cancel(), {});
  ASSERT_FALSE(plan);
  // The plan has to fail as a whole: tiles under a leaf that could not be read must not be counted
  // as absent from the archive.
  EXPECT_EQ(plan.error().message(), "map source: 500 Leaf Trouble");
}

}  // namespace
}  // namespace maps
