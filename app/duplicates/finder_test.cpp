/*
 * Runs the finder against a database and photo files in a temp folder, and judges it by the hidden
 * ids, the visible_photos view and the rows of photo_fingerprints and duplicate_inputs. The first
 * tests call Check on their own thread. The last four use Request and Close instead, where timing
 * decides when a check starts, and Watch records those starts.
 */
#include "duplicates/finder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db/db.h"
#include "duplicates/test_support.h"

namespace duplicates {
namespace {

using namespace std::chrono_literals;
using testing::MtimeNs;
using testing::TempDir;
using testing::WriteFile;

class FinderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EXPECT_FALSE(dir_.path().empty());
    auto opened = db::DB::Open(dir_.Join("library.db"));
    ASSERT_TRUE(opened) << opened.error().message();
    db_ = std::move(*opened);
    Exec("INSERT INTO roots(id, path) VALUES(1, ?)", dir_.path());
  }

  // ASSERT_TRUE returns from Exec alone, so after a failed statement the test body goes on,
  // already marked as failed.
  template <typename... A>
  void Exec(std::string_view sql, const A&... args) {
    auto done = db_->Exec(sql, args...);
    ASSERT_TRUE(done) << sql << ": " << done.error().message();
  }
  int64_t Int(std::string_view sql) { return db_->QueryRow(sql)->Int64(0); }

  // A done photo whose file holds `content`; photos of equal content share a quick hash.
  void AddPhoto(int64_t id, const std::string& content, int64_t quick_hash = 7) {
    const std::string path = dir_.Join("p" + std::to_string(id) + ".jpg");
    WriteFile(path, content);
    // The file is written first because the row must carry its exact modification time: Hash
    // refuses a file that differs from its listing by even a nanosecond.
    Exec(
        "INSERT INTO photos(id, root_id, path, dir, size, mtime, quick_hash, status) "
        "VALUES(?, 1, ?, ?, ?, ?, ?, 'done')",
        id, path, dir_.path(), static_cast<int64_t>(content.size()), MtimeNs(path), quick_hash);
  }
  void AddUserFace(int64_t photo_id) {
    Exec(
        "INSERT INTO faces(photo_id, bbox, landmarks, det_score, quality, model, assigned_by) "
        "VALUES(?, '[0,0,1,1]', '[]', 0.9, 0.5, 'm', 'user')",
        photo_id);
  }
  void AddTag(int64_t photo_id, const std::string& name) {
    Exec("INSERT OR IGNORE INTO tags(name) VALUES(?)", name);
    Exec("INSERT INTO photo_tags(photo_id, tag_id) SELECT ?, id FROM tags WHERE name=?", photo_id,
         name);
  }
  bool Check(Finder& finder) {
    auto changed = finder.Check(base::Cancel());
    EXPECT_TRUE(changed) << changed.error().message();
    return changed.value_or(false);
  }
  std::string Hidden(Finder& finder) { return finder.Hidden().value_or("error"); }
  std::string VisibleIds() {
    auto row =
        db_->QueryRow("SELECT group_concat(id) FROM (SELECT id FROM visible_photos ORDER BY id)");
    return row ? row->Text(0) : "error";
  }

  // Declared before db_ and so destroyed after it: the database closes while its folder still
  // exists.
  TempDir dir_;
  std::unique_ptr<db::DB> db_;
};

// Each case has three identical photos and expects the two that lose. With faces {1,1,0} and tags
// {0,2,3}, photo 3 has the most tags but no face and is out; photos 1 and 2 tie at one face, and 2
// wins by its two tags, leaving "1,3" hidden.
TEST_F(FinderTest, KeepersByUserFacesThenTagsThenLowestId) {
  struct Case {
    const char* name;
    std::vector<int> user_faces;  // per photo 1..3
    std::vector<int> tags;
    std::string hidden;
  };
  const Case cases[] = {
      {"no faces or tags: lowest id", {0, 0, 0}, {0, 0, 0}, "2,3"},
      {"most user faces", {0, 2, 1}, {5, 0, 0}, "1,3"},
      {"tags break a tie of faces", {1, 1, 0}, {0, 2, 3}, "1,3"},
      {"tags alone", {0, 0, 0}, {0, 1, 2}, "1,2"},
      {"equal faces and tags: lowest id", {1, 0, 1}, {1, 0, 1}, "2,3"},
  };
  for (const Case& c : cases) {
    Exec("DELETE FROM photos");
    for (int id = 1; id <= 3; ++id) {
      AddPhoto(id, "same bytes");
      for (int f = 0; f < c.user_faces[id - 1]; ++f) AddUserFace(id);
      for (int t = 0; t < c.tags[id - 1]; ++t) AddTag(id, "t" + std::to_string(t));
    }
    auto finder = Finder::New(*db_);
    EXPECT_TRUE(Check(*finder)) << c.name;
    EXPECT_EQ(Hidden(*finder), c.hidden) << c.name;
  }
}

TEST_F(FinderTest, HidesCopiesAndNothingElseAndSkipsWorkWhenNothingChanged) {
  AddPhoto(1, "copy");
  AddPhoto(2, "copy");
  AddPhoto(3, "othr");  // same size and quick hash as the copies, other bytes
  AddPhoto(4, "unique content", 8);
  auto finder = Finder::New(*db_);
  EXPECT_TRUE(Check(*finder));
  EXPECT_EQ(Hidden(*finder), "2");
  EXPECT_EQ(VisibleIds(), "1,3,4");
  // Only photos sharing quick hash and size were read.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM photo_fingerprints"), 3);
  // Equal generations mark a complete check of the current photos, which is what lets the next one
  // return early.
  EXPECT_EQ(Int("SELECT done_generation = generation FROM duplicate_inputs"), 1);

  // Nothing changed: the check returns before reading any file, so a vanished file goes unseen.
  std::filesystem::remove(dir_.Join("p1.jpg"));
  EXPECT_FALSE(Check(*finder));
  EXPECT_EQ(Hidden(*finder), "2");
}

// Photo 2 wins the first check with one face to none. Photo 1 then leads by two to one, yet the
// standing keeper is not voted out.
TEST_F(FinderTest, AnEarlierKeeperStaysWhenTheOtherCopyGainsFaces) {
  AddPhoto(1, "same");
  AddPhoto(2, "same");
  AddUserFace(2);
  auto finder = Finder::New(*db_);
  EXPECT_TRUE(Check(*finder));
  EXPECT_EQ(Hidden(*finder), "1");

  AddUserFace(1);
  AddUserFace(1);
  AddPhoto(3, "unrelated", 9);  // raises the generation, so the next check runs
  // False here means the check ran and hid the same photos, unlike the early return when the
  // generation is unchanged.
  EXPECT_FALSE(Check(*finder));
  EXPECT_EQ(Hidden(*finder), "1");
}

TEST_F(FinderTest, EditingTheKeeperShowsItsCopiesUntilTheNextCheckPicksAnother) {
  for (int id = 1; id <= 3; ++id) AddPhoto(id, "same");
  auto finder = Finder::New(*db_);
  EXPECT_TRUE(Check(*finder));
  EXPECT_EQ(Hidden(*finder), "2,3");

  // The keeper's file is edited (same size) and its row updated by a rescan.
  const std::string keeper = dir_.Join("p1.jpg");
  WriteFile(keeper, "diff");
  // The five seconds make the time differ even if the rewrite falls within the same clock tick as
  // the first write.
  std::filesystem::last_write_time(keeper, std::filesystem::last_write_time(keeper) + 5s);
  Exec("UPDATE photos SET mtime=? WHERE id=1", MtimeNs(keeper));
  // No check has run: the updated row alone no longer matches the keeper's fingerprint, so its
  // copies show at once.
  EXPECT_EQ(Hidden(*finder), "");
  EXPECT_EQ(VisibleIds(), "1,2,3");

  EXPECT_TRUE(Check(*finder));
  EXPECT_EQ(Hidden(*finder), "3");
}

TEST_F(FinderTest, AnUnreadableCandidateLeavesTheCheckIncomplete) {
  AddPhoto(1, "same");
  AddPhoto(2, "same");
  AddPhoto(3, "same");
  std::filesystem::remove(dir_.Join("p3.jpg"));  // deleted after the scan listed it
  auto finder = Finder::New(*db_);
  EXPECT_TRUE(Check(*finder));
  EXPECT_EQ(Hidden(*finder), "2");
  EXPECT_EQ(Int("SELECT done_generation IS NULL FROM duplicate_inputs"), 1);

  // The next check tries again and, with the file back, completes.
  WriteFile(dir_.Join("p3.jpg"), "same");
  // The rewritten file has a new time, and the row must follow or Hash would refuse the file as
  // changed.
  Exec("UPDATE photos SET mtime=? WHERE id=3", MtimeNs(dir_.Join("p3.jpg")));
  EXPECT_TRUE(Check(*finder));
  EXPECT_EQ(Hidden(*finder), "2,3");
  EXPECT_EQ(Int("SELECT done_generation = generation FROM duplicate_inputs"), 1);
}

TEST_F(FinderTest, APhotoChangedAfterHashingGetsNoEvidence) {
  AddPhoto(1, "same");
  AddPhoto(2, "same");
  AddPhoto(3, "same");
  auto finder = Finder::New(*db_);
  // A rescan stores a new modification time for photo 2 and moves photo 3 while the check hashes.
  finder->SetBeforeWrite([&] {
    Exec("UPDATE photos SET mtime=mtime+1 WHERE id=2");
    Exec("UPDATE photos SET path=path||'.moved' WHERE id=3");
  });
  // Only photo 1 keeps its fingerprint, and one photo alone has no copy to hide, so nothing
  // changed.
  EXPECT_FALSE(Check(*finder));
  EXPECT_EQ(Int("SELECT group_concat(photo_id) FROM photo_fingerprints"), 1);
  EXPECT_EQ(Hidden(*finder), "");
  EXPECT_EQ(VisibleIds(), "1,2,3");
}

TEST_F(FinderTest, ACancelledCheckWritesNothing) {
  AddPhoto(1, "same");
  AddPhoto(2, "same");
  auto finder = Finder::New(*db_);
  std::stop_source stop;
  stop.request_stop();
  auto changed = finder->Check(base::Cancel(stop.get_token()));
  ASSERT_FALSE(changed);
  EXPECT_TRUE(changed.error().Is(base::kCancelled));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM photo_fingerprints"), 0);
}

TEST_F(FinderTest, ADatabaseErrorCommitsNothing) {
  AddPhoto(1, "same");
  AddPhoto(2, "same");
  // The trigger fires when a keeper is set. RAISE(ABORT) undoes only its own statement, so a count
  // of zero below shows that the fingerprints stored before it were rolled back too.
  Exec(
      "CREATE TRIGGER refuse BEFORE UPDATE OF keeper_id ON photo_fingerprints "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto finder = Finder::New(*db_);
  auto changed = finder->Check(base::Cancel());
  ASSERT_FALSE(changed);
  EXPECT_NE(changed.error().message().find("refused"), std::string::npos);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM photo_fingerprints"), 0);
  EXPECT_EQ(Int("SELECT done_generation IS NULL FROM duplicate_inputs"), 1);
}

// Watches the finder's checks: when each started, and optionally holds the first one.
struct Watch {
  using Clock = std::chrono::steady_clock;
  // Guards starts, released and changes, which the finder's callbacks share with the test; the
  // tests read starts and changes directly only after Close.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Clock::time_point> starts;
  bool hold_first = false;
  bool released = false;
  int changes = 0;

  void Started() {
    std::unique_lock lock(mu);
    starts.push_back(Clock::now());
    cv.notify_all();
    // The start is recorded and announced before this blocks, so WaitFor(1) returns while the
    // check is held; waiting gives up mu, so the test can set released.
    if (hold_first && starts.size() == 1) cv.wait(lock, [this] { return released; });
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return starts.size();
  }
  // Returns false at the limit. It is met by n or more starts, so a test that wants an exact
  // number waits on and then asks Count.
  bool WaitFor(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return starts.size() >= n; });
  }
};

// Six requests 30 ms apart leave no 150 ms of quiet between them and span about 180 ms, far below
// the 5 s longest wait, so one check covers them all.
TEST_F(FinderTest, ABurstOfRequestsStartsOneCheckAfterTheQuietPeriod) {
  AddPhoto(1, "same");
  AddPhoto(2, "same");
  auto finder = Finder::New(*db_, 150ms, 5s);
  Watch watch;
  finder->SetOnCheckStart([&] { watch.Started(); });
  finder->SetOnChange([&] {
    std::lock_guard lock(watch.mu);
    ++watch.changes;
  });
  Watch::Clock::time_point last;
  for (int i = 0; i < 6; ++i) {
    // Taken before the request, so the gap measured to the start cannot come out shorter than the
    // quiet period.
    last = Watch::Clock::now();
    finder->Request();
    std::this_thread::sleep_for(30ms);
  }
  ASSERT_TRUE(watch.WaitFor(1, 10s));
  std::this_thread::sleep_for(400ms);
  finder->Close();
  ASSERT_EQ(watch.Count(), 1u);
  EXPECT_GE(watch.starts[0] - last, 150ms);
  EXPECT_EQ(watch.changes, 1);
  EXPECT_EQ(Hidden(*finder), "2");
}

TEST_F(FinderTest, AStreamOfRequestsStartsACheckAtTheLongestWait) {
  auto finder = Finder::New(*db_, 200ms, 700ms);
  Watch watch;
  finder->SetOnCheckStart([&] { watch.Started(); });
  const auto first = Watch::Clock::now();
  auto last = first;
  // Requests every 40 ms for two seconds never leave 200 ms of quiet.
  while (Watch::Clock::now() - first < 2s) {
    last = Watch::Clock::now();
    finder->Request();
    std::this_thread::sleep_for(40ms);
  }
  finder->Close();
  ASSERT_GE(watch.Count(), 1u);
  // The longest wait counts from the first request, not from the latest.
  EXPECT_GE(watch.starts[0] - first, 700ms);
  EXPECT_LT(watch.starts[0], last);  // it did not wait for the stream to end
}

TEST_F(FinderTest, RequestsDuringACheckCauseExactlyOneMore) {
  auto finder = Finder::New(*db_, 20ms, 1s);
  Watch watch;
  watch.hold_first = true;
  finder->SetOnCheckStart([&] { watch.Started(); });
  finder->Request();
  ASSERT_TRUE(watch.WaitFor(1, 10s));
  // The first check is held, so these five arrive while it runs and must merge into a single
  // further one.
  for (int i = 0; i < 5; ++i) finder->Request();
  {
    std::lock_guard lock(watch.mu);
    watch.released = true;
  }
  watch.cv.notify_all();
  ASSERT_TRUE(watch.WaitFor(2, 10s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(watch.Count(), 2u);
  // Idle again: a new request starts a new check.
  finder->Request();
  EXPECT_TRUE(watch.WaitFor(3, 10s));
  finder->Close();
}

TEST_F(FinderTest, CloseWhileWaitingReturnsWithoutACheckAndLaterRequestsDoNothing) {
  // Two equal photos give a check something to write, so the zero fingerprints at the end mean
  // that none ran.
  AddPhoto(1, "same");
  AddPhoto(2, "same");
  auto finder = Finder::New(*db_, 60s, 120s);
  Watch watch;
  finder->SetOnCheckStart([&] { watch.Started(); });
  finder->Request();
  const auto before = Watch::Clock::now();
  finder->Close();
  EXPECT_LT(Watch::Clock::now() - before, 30s);  // far below the quiet period
  finder->Request();
  finder->Close();
  EXPECT_EQ(watch.Count(), 0u);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM photo_fingerprints"), 0);
}

}  // namespace
}  // namespace duplicates
