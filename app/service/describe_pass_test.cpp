// The services App drives, built on the real library modules: the describe pass and the
// duplicate finder, used only through App's interfaces.
#include "describe_pass.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/temp_dir.h"
#include "db/db.h"
#include "duplicate_finder.h"

namespace app {
namespace {

// Gives each test a database in a temporary folder of its own, with root row 1 that the photo rows
// from AddFile refer to. db_ is declared after dir_, so it is destroyed first, while the folder
// still exists.
class LibraryServices : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    auto opened = db::DB::Open(dir_.Join("library.db"));
    ASSERT_TRUE(opened) << opened.error().message();
    db_ = std::move(*opened);
    ASSERT_TRUE(db_->Exec("INSERT INTO roots(id, path) VALUES(1, ?)", dir_.path()));
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a fatal failure in SetUp, and db_ is still null if
    // opening the database was what failed.
    if (db_) (void)db_->Close();
  }
  // A done photo row for a file holding `content`; returns its path.
  std::string AddFile(int64_t id, const std::string& name, const std::string& content,
                      const char* kind = "photo") {
    const std::string path = dir_.Join(name);
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before stat reads its times.
    std::ofstream(path, std::ios::binary) << content;
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    // Nanoseconds since the epoch: 2 s and 5 ns give 2000000005. The taken_at column below gets
    // the whole seconds alone.
    const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    // Every row gets the same quick_hash, 5, whatever its content, so rows added here always agree
    // on that column.
    auto done = db_->Exec(
        "INSERT INTO photos(id, root_id, path, dir, size, mtime, quick_hash, taken_at, status, "
        "kind) VALUES(?, 1, ?, ?, ?, ?, 5, ?, 'done', ?)",
        id, path, dir_.path(), static_cast<int64_t>(content.size()), mtime, st.st_mtim.tv_sec, kind);
    EXPECT_TRUE(done) << done.error().message();
    return path;
  }

  base::TempDir dir_;
  std::unique_ptr<db::DB> db_;
};

TEST_F(LibraryServices, DescribePassFixesNameDatesAndDescribesRows) {
  AddFile(1, "IMG-20190704-WA0001.mp4", "video bytes", "video");
  auto pass = NewDescribePass(*db_, 2);

  auto dated = pass->DateFromNames(base::Cancel());
  ASSERT_TRUE(dated) << dated.error().message();
  EXPECT_EQ(*dated, 1);

  std::vector<std::pair<int64_t, int64_t>> reports;
  auto described = pass->DescribeExisting(base::Cancel(), [&](int64_t done, int64_t total) {
    reports.push_back({done, total});
  });
  ASSERT_TRUE(described) << described.error().message();
  // The result is 0 although progress reaches 1 of 1 and the row ends up marked content_checked,
  // so it does not count the rows visited.
  EXPECT_EQ(*described, 0);
  EXPECT_EQ(reports, (std::vector<std::pair<int64_t, int64_t>>{{0, 1}, {1, 1}}));
  EXPECT_EQ(db_->QueryRow("SELECT content_checked FROM photos WHERE id=1")->Int64(0), 1);
}

TEST_F(LibraryServices, DuplicateFinderHidesACopyAndAnnouncesIt) {
  AddFile(1, "a.jpg", "same bytes");
  AddFile(2, "b.jpg", "same bytes");
  auto finder = NewDuplicateFinder(*db_);
  std::mutex mu;
  std::condition_variable cv;
  int changes = 0;
  finder->SetOnChange([&] {
    // The waiting test reads changes under the same mutex, so a callback on another thread cannot
    // slip in between its check of the counter and its sleep.
    std::lock_guard lock(mu);
    ++changes;
    cv.notify_all();
  });
  finder->Request();
  {
    std::unique_lock lock(mu);
    // The finder waits two quiet seconds before its check.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return changes > 0; }));
  }
  finder->Close();
  finder->Request();  // ignored after Close
  // The text is "1" only when row 2 is hidden and row 1 is kept; with neither hidden it would hold
  // both ids.
  EXPECT_EQ(db_->QueryRow("SELECT group_concat(id) FROM visible_photos")->Text(0), "1");
}

}  // namespace
}  // namespace app
