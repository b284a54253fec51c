// The map operations of the application service, called through the page's bindings on a real data
// folder, with a real PMTiles archive served from a loopback server: strict arguments, markers,
// status, planning, the one registered download with its "maps:progress" events, cancelling,
// clearing, and shut-down waiting for a running download.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app.h"
#include "app_test_support.h"
#include "base/temp_dir.h"
#include "bindings.h"
#include "maps/testing/archive_writer.h"
#include "maps/tile_id.h"
#include "net/testing/server.h"

namespace app {
namespace {

using nlohmann::json;
using testing::Journal;
using namespace std::chrono_literals;

constexpr char kProgress[] = "event:maps:progress";

// Requests for tile data wait at the server until the test opens the gate.
class Gate {
 public:
  void Close() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Called on the server's threads; counts who waits.
  void Pass() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    --waiting_;
  }
  bool WaitForWaiter() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return waiting_ > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  int waiting_ = 0;
};

// Holds the download's thread in the progress event of its first stored run, after the run was
// committed and before the download looks at its cancellation again, until the test releases it.
class HoldingShell : public testing::TestShell {
 public:
  explicit HoldingShell(Journal& journal) : TestShell(journal) {}
  void Emit(std::string_view name, const nlohmann::json& data) override {
    TestShell::Emit(name, data);
    if (name != "maps:progress" || data["state"] != "downloading" || data["done"] == 0) return;
    std::unique_lock lock(mu_);
    if (!hold_) return;
    hold_ = false;
    held_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !held_; });
  }
  void HoldAtFirstRun() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  bool WaitUntilHeld() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return held_; });
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
      hold_ = false;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;  // guarded by mu_
  bool held_ = false;  // guarded by mu_
};

class MapOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The world at zooms 0-4 and the tiles of Vienna's cell up to zoom 8: enough for a plan with
    // areas and a download of several runs.
    std::map<std::uint64_t, std::string> tiles;
    for (std::uint64_t id = 0; id < 341; ++id) tiles[id] = "tile " + std::to_string(id);
    for (std::uint8_t z = 5; z <= 8; ++z) {
      for (std::uint32_t x = 0; x < 4; ++x) {
        auto [cx, cy] = maps::TileXY(z, 16.3 + x * 0.5, 48.2);
        tiles[maps::ZxyToId(z, cx, cy)] = "vienna " + std::to_string(z);
      }
    }
    maps::testing::WriterOptions o;
    o.gap_before = {{100, 70000}, {200, 70000}};
    archive_ = maps::testing::WriteArchive(tiles, o);
    for (int i = 0; i < 8; ++i) {
      data_offset_ |= std::uint64_t(static_cast<std::uint8_t>(archive_[56 + i])) << (8 * i);
    }
    server_.Serve("/world.pmtiles", archive_);
    server_.SetRule([this](const net::testing::RecordedRequest& r) {
      if (r.first && *r.first >= data_offset_) gate_.Pass();
      return net::testing::Behaviour{};
    });
    setenv("QUELMA_MAP_SOURCE", server_.Url("/world.pmtiles").c_str(), 1);
    Start();
    Exec("INSERT INTO roots(id, path) VALUES(1, '/p')");
    // Vienna, Sydney, one at (0, 0) which is no position, one without any, one hidden copy.
    AddPhoto(1, "48.2", "16.3");
    AddPhoto(2, "-33.9", "151.2");
    AddPhoto(3, "0", "0");
    AddPhoto(4, "NULL", "NULL");
    AddPhoto(5, "48.21", "16.31", "failed");
    journal_.Clear();
  }
  void TearDown() override {
    gate_.Open();
    shell_.Release();
    if (app_) app_->Shutdown();
    server_.Stop();
    unsetenv("QUELMA_MAP_SOURCE");
  }

  void Start() {
    App::Services services;
    services.grouper = std::make_unique<testing::RecordingGrouper>(journal_, current_);
    services.duplicates = std::make_unique<testing::RecordingFinder>(journal_);
    services.faces = std::make_unique<testing::RecordingFaces>(journal_);
    services.describe = std::make_unique<testing::RecordingDescribe>(journal_);
    services.full_disk_access = [] { return true; };
    services.volumes = [] { return std::vector<scanner::Volume>{}; };
    auto created = App::Create(dir_.Join("data"), std::move(services));
    ASSERT_TRUE(created) << created.error().message();
    app_ = std::move(*created);
    methods_ = Methods(*app_);
    app_->Startup(shell_);
    ASSERT_TRUE(journal_.WaitForEntry("event:faces:engine"));
  }

  void AddPhoto(int id, const std::string& lat, const std::string& lon,
                const std::string& status = "done") {
    Exec("INSERT INTO photos(id, root_id, path, dir, size, mtime, status, kind, taken_at, lat, lon) "
         "VALUES(" +
         std::to_string(id) + ", 1, '/p/" + std::to_string(id) + ".jpg', '/p', 1, 1, '" + status +
         "', 'photo', 1718452800, " + lat + ", " + lon + ")");
  }

  base::Result<json> Call(const std::string& name, json args) {
    auto method = methods_.find(name);
    EXPECT_NE(method, methods_.end()) << name;
    if (method == methods_.end()) return base::Fail("no such method");
    return method->second(args);
  }
  json Ok(const std::string& name, json args = json::array()) {
    auto result = Call(name, args);
    EXPECT_TRUE(result) << name << " " << args.dump() << ": " << result.error().message();
    return result ? *result : json();
  }
  void Exec(const std::string& sql) {
    auto done = app_->db().Exec(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().message();
  }

  // The states of the "maps:progress" events so far.
  std::vector<std::string> States() {
    std::vector<std::string> out;
    for (const auto& e : journal_.Entries()) {
      if (e.what == kProgress) out.push_back(e.data["state"]);
    }
    return out;
  }
  // Waits for a progress event of `state`, counting from event number `from`.
  bool WaitForState(const std::string& state, size_t from = 0) {
    return journal_.WaitFor([&](const auto& entries) {
      size_t seen = 0;
      for (const auto& e : entries) {
        if (e.what != kProgress) continue;
        if (seen++ >= from && e.data["state"] == state) return true;
      }
      return false;
    });
  }
  std::int64_t StoredTiles() {
    auto rows = app_->tiles().database().Query("SELECT COUNT(*) FROM tiles");
    if (!rows || !rows->Next().value_or(false)) return -1;
    return rows->Int64(0);
  }

  base::TempDir dir_;
  Journal journal_;
  HoldingShell shell_{journal_};
  std::atomic<bool> current_{true};
  std::unique_ptr<App> app_;
  std::map<std::string, Method> methods_;
  net::testing::Server server_;
  Gate gate_;
  std::string archive_;
  std::uint64_t data_offset_ = 0;
};

TEST_F(MapOpsTest, ArgumentsAreReadStrictly) {
  struct Case {
    std::string method;
    json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"MapPhotos", json::array(), "MapPhotos: expected 1 argument, got 0"},
      {"MapPhotos", {"everything"}, "MapPhotos: argument 1 must be an object"},
      {"MapPhotos", {{{"people", "anna"}}}, "MapPhotos: argument 1: "},
      {"MapPhotos", json::object(), "MapPhotos: arguments must be a list"},
      {"MapStatus", {1}, "MapStatus: expected 0 arguments, got 1"},
      {"PlanMaps", {nullptr}, "PlanMaps: expected 0 arguments, got 1"},
      {"DownloadMaps", {true}, "DownloadMaps: expected 0 arguments, got 1"},
      {"CancelMaps", {1, 2}, "CancelMaps: expected 0 arguments, got 2"},
      {"ClearMaps", {"now"}, "ClearMaps: expected 0 arguments, got 1"},
  };
  for (const Case& c : cases) {
    auto result = Call(c.method, c.args);
    ASSERT_FALSE(result) << c.method << " " << c.args.dump();
    EXPECT_TRUE(result.error().message().starts_with(c.error))
        << c.method << " " << c.args.dump() << ": " << result.error().message();
  }
  // Nothing was started by a refused call.
  EXPECT_TRUE(States().empty());
  EXPECT_EQ(server_.Requests().size(), 0u);
}

TEST_F(MapOpsTest, MarkersAreTheVisibleLocatedPhotosOfTheFilter) {
  auto ids = [](const json& markers) {
    std::set<std::int64_t> out;
    for (const json& m : markers) {
      EXPECT_EQ(m.size(), 3u);
      EXPECT_TRUE(m[0].is_number_integer()) << m.dump();
      out.insert(m[0].get<std::int64_t>());
    }
    return out;
  };
  struct Case {
    std::string name;
    json filter;
    std::set<std::int64_t> want;
  };
  const std::vector<Case> cases = {
      {"empty filter", nullptr, {1, 2}},
      {"empty object", json::object(), {1, 2}},
      {"area around Vienna", {{"area", {16.0, 48.0, 17.0, 49.0}}}, {1}},
      {"area with nobody", {{"area", {-10.0, -10.0, -9.0, -9.0}}}, {}},
  };
  for (const Case& c : cases) {
    json markers = Ok("MapPhotos", {c.filter});
    ASSERT_TRUE(markers.is_array()) << c.name;
    EXPECT_EQ(ids(markers), c.want) << c.name;
  }
  json one = Ok("MapPhotos", {{{"area", {16.0, 48.0, 17.0, 49.0}}}});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_DOUBLE_EQ(one[0][1].get<double>(), 48.2);
  EXPECT_DOUBLE_EQ(one[0][2].get<double>(), 16.3);
}

TEST_F(MapOpsTest, AFreshStatusIsEmptyAndAPlanCoversEveryLocatedPhoto) {
  json status = Ok("MapStatus");
  EXPECT_EQ(status, json({{"tiles", 0},
                          {"bytes", 0},
                          {"areas", json::array()},
                          {"source", ""},
                          {"running", false},
                          {"last", {{"state", ""}, {"tiles", 0}, {"done", 0}, {"bytes", 0}}},
                          {"maxzoom", 13}}));

  json plan = Ok("PlanMaps");
  // Vienna and Sydney: the photo at (0, 0), the failed and the unlocated photo are no positions.
  EXPECT_EQ(plan["located"], 2);
  ASSERT_EQ(plan["areas"].size(), 2u);
  EXPECT_EQ(plan["areas"][1], json({{"w", 15}, {"s", 47}, {"e", 18}, {"n", 50}}));
  EXPECT_EQ(plan["have"], 0);
  EXPECT_GT(plan["tiles"].get<int>(), 341);
  EXPECT_EQ(plan["source"], server_.Url("/world.pmtiles"));
  // Planning fetched no tile data and stored nothing.
  for (const auto& r : server_.Requests()) EXPECT_LT(r.first.value_or(0), data_offset_);
  EXPECT_EQ(StoredTiles(), 0);
  EXPECT_TRUE(States().empty());
}

TEST_F(MapOpsTest, PlanningAndDownloadingFailWithTheSourcesError) {
  server_.SetRule([](const net::testing::RecordedRequest&) {
    net::testing::Behaviour b;
    b.status = 500;
    b.reason = "Internal Server Error";
    return b;
  });
  auto plan = Call("PlanMaps", json::array());
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().message(), "map source: 500 Internal Server Error");

  // The download starts (the page learns its end from the events) and ends failed.
  Ok("DownloadMaps");
  ASSERT_TRUE(WaitForState("failed"));
  EXPECT_EQ(States(), (std::vector<std::string>{"planning", "failed"}));
  for (const auto& e : journal_.Entries()) {
    if (e.what == kProgress && e.data["state"] == "failed") {
      EXPECT_EQ(e.data["error"], "map source: 500 Internal Server Error");
    }
  }
  // Ended and unregistered: the status says so and a new download may start.
  ASSERT_TRUE(journal_.WaitFor([&](const auto&) { return !Ok("MapStatus")["running"].get<bool>(); }));
}

TEST_F(MapOpsTest, ASecondDownloadWhileOneRunsStartsNothing) {
  gate_.Close();
  Ok("DownloadMaps");
  ASSERT_TRUE(gate_.WaitForWaiter());
  Ok("DownloadMaps");
  Ok("DownloadMaps");
  EXPECT_TRUE(Ok("MapStatus")["running"].get<bool>());
  gate_.Open();
  ASSERT_TRUE(WaitForState("done"));
  // One series of events: no second "planning" began.
  std::vector<std::string> states = States();
  EXPECT_EQ(std::count(states.begin(), states.end(), "planning"), 1);
  EXPECT_EQ(states.back(), "done");

  json status = Ok("MapStatus");
  EXPECT_EQ(status["tiles"].get<std::int64_t>(), StoredTiles());
  EXPECT_EQ(status["areas"].size(), 2u);
  EXPECT_EQ(status["source"], server_.Url("/world.pmtiles"));
  EXPECT_EQ(status["last"]["state"], "done");

  // The registration was cleared at the end: a new download runs and finds nothing missing.
  ASSERT_TRUE(journal_.WaitFor([&](const auto&) { return !Ok("MapStatus")["running"].get<bool>(); }));
  size_t before = States().size();
  Ok("DownloadMaps");
  ASSERT_TRUE(WaitForState("done", before));
  std::vector<std::string> all = States();
  std::vector<std::string> again(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  EXPECT_EQ(again, (std::vector<std::string>{"planning", "downloading", "done"}));
}

TEST_F(MapOpsTest, CancelStopsTheDownloadAndALaterOneFetchesTheRest) {
  // Cancelling with nothing registered does nothing and reports nothing.
  Ok("CancelMaps");
  EXPECT_TRUE(States().empty());

  shell_.HoldAtFirstRun();
  Ok("DownloadMaps");
  ASSERT_TRUE(shell_.WaitUntilHeld());
  // Clearing is refused while the download runs.
  auto cleared = Call("ClearMaps", json::array());
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().message(), "a map download is running");

  Ok("CancelMaps");
  shell_.Release();
  // The first run is stored; the next one is not begun.
  ASSERT_TRUE(WaitForState("cancelled"));
  ASSERT_TRUE(journal_.WaitFor([&](const auto&) { return !Ok("MapStatus")["running"].get<bool>(); }));
  std::int64_t partial = StoredTiles();
  EXPECT_GT(partial, 0);

  size_t before = States().size();
  Ok("DownloadMaps");
  ASSERT_TRUE(WaitForState("done", before));
  std::int64_t all = StoredTiles();
  EXPECT_GT(all, partial);
  // The second download fetched only what the first had not stored.
  for (const auto& e : journal_.Entries()) {
    if (e.what == kProgress && e.data["state"] == "done") {
      EXPECT_EQ(e.data["done"].get<std::int64_t>(), all - partial);
    }
  }

  // Clearing empties the store once nothing runs.
  ASSERT_TRUE(journal_.WaitFor([&](const auto&) { return !Ok("MapStatus")["running"].get<bool>(); }));
  Ok("ClearMaps");
  EXPECT_EQ(StoredTiles(), 0);
  EXPECT_EQ(Ok("MapStatus")["areas"], json::array());
}

TEST_F(MapOpsTest, CancellingAndStartingAtOnceLeavesTheNewDownloadRunning) {
  shell_.HoldAtFirstRun();
  Ok("DownloadMaps");
  ASSERT_TRUE(shell_.WaitUntilHeld());
  Ok("CancelMaps");
  Ok("DownloadMaps");
  shell_.Release();
  // The first ends cancelled; the second waits for it, then runs to its end.
  ASSERT_TRUE(WaitForState("done"));
  std::vector<std::string> states = States();
  EXPECT_EQ(std::count(states.begin(), states.end(), "cancelled"), 1);
  EXPECT_EQ(std::count(states.begin(), states.end(), "planning"), 2);
  EXPECT_EQ(states.back(), "done");
  // Once it ended, nothing is registered: another press starts a download again.
  ASSERT_TRUE(journal_.WaitFor([&](const auto&) { return !Ok("MapStatus")["running"].get<bool>(); }));
  size_t before = States().size();
  Ok("DownloadMaps");
  ASSERT_TRUE(WaitForState("done", before));
}

TEST_F(MapOpsTest, ACancelDuringARequestEndsTheDownloadFailedWithTheRequestsError) {
  gate_.Close();
  Ok("DownloadMaps");
  ASSERT_TRUE(gate_.WaitForWaiter());
  Ok("CancelMaps");
  ASSERT_TRUE(WaitForState("failed"));
  gate_.Open();
  for (const auto& e : journal_.Entries()) {
    if (e.what == kProgress && e.data["state"] == "failed") {
      EXPECT_NE(e.data["error"].get<std::string>().find("context canceled"), std::string::npos)
          << e.data.dump();
    }
  }
  ASSERT_TRUE(journal_.WaitFor([&](const auto&) { return !Ok("MapStatus")["running"].get<bool>(); }));
  EXPECT_EQ(StoredTiles(), 0);
}

TEST_F(MapOpsTest, ShutdownCancelsARunningDownloadAndWaitsForItsEnd) {
  gate_.Close();
  Ok("DownloadMaps");
  ASSERT_TRUE(gate_.WaitForWaiter());
  // The request held at the server is interrupted by the cancellation; shut-down returns only
  // after the download reported its end.
  app_->Shutdown();
  std::vector<std::string> states = States();
  ASSERT_FALSE(states.empty());
  EXPECT_TRUE(states.back() == "cancelled" || states.back() == "failed") << states.back();
  gate_.Open();
  // The store is closed and the calls are refused.
  auto status = Call("MapStatus", json::array());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "the application is shutting down");

  // The next start keeps what was stored and plans again from there.
  app_.reset();
  journal_.Clear();
  Start();
  json plan = Ok("PlanMaps");
  EXPECT_EQ(plan["have"].get<std::int64_t>(), StoredTiles());
}

}  // namespace
}  // namespace app
