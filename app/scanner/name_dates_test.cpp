/*
 * Checks the reading of dates from names, the order of sources for a capture time, and the
 * correction of stored rows. The NameDate tests pass a fixed current time, while TakenAt and
 * DateFromNames use the real clock and therefore get names from years well past. Expected values
 * come from Local, which uses the same time zone as the code under test, so the results do not
 * depend on where the tests run. The database tests each start with a new library and add just the
 * rows they need.
 */
#include "scanner/name_dates.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db/db.h"
#include "imageio/test_support.h"

namespace scanner {
namespace {

using std::chrono::sys_seconds;

// Unix seconds of a wall-clock time in the local time zone.
int64_t Local(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // As in NameDate, mktime decides on daylight saving time; a fixed value here could put the
  // expected times an hour off.
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

// A fixed "now" keeps the future rule independent of the day the test runs.
const auto kNow =
    std::chrono::system_clock::time_point(std::chrono::seconds(Local(2024, 6, 1, 12, 0, 0)));

TEST(NameDate, PatternsRangesAndRules) {
  struct Case {
    std::string name;
    std::optional<int64_t> want;
  };
  // The limit for future dates is kNow plus 48 hours, 3 June 2024 at 12:00:00, so 11:59:59 passes
  // and 12:00:01 does not. The year 2901 passes the range checks and is refused by that limit; it
  // lies beyond what 64-bit nanoseconds since 1970 can hold, hence the comparison in seconds.
  const Case cases[] = {
      // Messaging names without a time of day: noon.
      {"IMG-20190704-WA0001.jpg", Local(2019, 7, 4, 12, 0, 0)},
      {"VID-20190704-WA12.mp4", Local(2019, 7, 4, 12, 0, 0)},
      {"PTT-20200101-WA0000.opus", Local(2020, 1, 1, 12, 0, 0)},
      {"IMG-20190704-WA.jpg", std::nullopt},  // needs digits after WA
      {"DOC-20190704-WA0001.jpg", std::nullopt},
      {"WhatsApp Image 2021-03-04 at 21.15.22.jpeg", Local(2021, 3, 4, 21, 15, 22)},
      {"WhatsApp Video 2021-03-04 at 9.15.22.mp4", Local(2021, 3, 4, 9, 15, 22)},
      {"WhatsApp Image 2021-03-04 at 9.15.22 PM.jpeg", Local(2021, 3, 4, 9, 15, 22)},  // no AM/PM
      {"WhatsApp Image 2021-03-04 at 24.00.00.jpeg", std::nullopt},
      // Screenshot names, 24-hour or with AM/PM.
      {"Screenshot 2020-11-05 at 12.03.09 AM.png", Local(2020, 11, 5, 0, 3, 9)},
      {"Screenshot 2020-11-05 at 12.03.09 PM.png", Local(2020, 11, 5, 12, 3, 9)},
      {"Screenshot 2020-11-05 at 1.03.09 PM.png", Local(2020, 11, 5, 13, 3, 9)},
      {"Screenshot 2020-11-05 at 1.03.09PM.png", Local(2020, 11, 5, 13, 3, 9)},
      {"Screenshot 2020-11-05 at 12.03.09\u202FPM.png", Local(2020, 11, 5, 12, 3, 9)},
      {"Screen Shot 2020-11-05 at 13.03.09.png", Local(2020, 11, 5, 13, 3, 9)},
      {"Screen Shot 2020-11-05 at 13.03.09 PM.png", std::nullopt},
      {"Screen Shot 2020-11-05 at 0.03.09 AM.png", std::nullopt},
      {"screenshot 2020-11-05 at 13.03.09.png", std::nullopt},  // patterns keep their case
      // The Linux desktops' screenshot names: GNOME's (24-hour, dashes in the time) and KDE's.
      {"Screenshot from 2023-03-05 10-22-11.png", Local(2023, 3, 5, 10, 22, 11)},
      {"Screenshot from 2023-03-05 9-22-11.png", Local(2023, 3, 5, 9, 22, 11)},
      {"Screenshot from 2023-03-05 10-22-11-2.png", Local(2023, 3, 5, 10, 22, 11)},
      {"Screenshot from 2023-03-05 24-00-00.png", std::nullopt},
      {"Screenshot from 2023-02-30 10-22-11.png", std::nullopt},
      {"Screenshot from 1989-12-31 10-22-11.png", std::nullopt},
      {"Screenshot from 2024-06-05 10-22-11.png", std::nullopt},  // days after now
      {"Screenshot from 2023-03-05 10:22:11.png", std::nullopt},
      {"screenshot from 2023-03-05 10-22-11.png", std::nullopt},
      {"Screenshot_20230305_102211.png", Local(2023, 3, 5, 10, 22, 11)},
      {"Screenshot_20230305_246011.png", std::nullopt},
      // Camera-style names.
      {"PXL_20230115_093012345.jpg", Local(2023, 1, 15, 9, 30, 12)},
      {"IMG_20230115_093012.jpg", Local(2023, 1, 15, 9, 30, 12)},
      {"Screenshot_20230115-093012_Chrome.jpg", Local(2023, 1, 15, 9, 30, 12)},
      {"20230115_093012.jpg", Local(2023, 1, 15, 9, 30, 12)},
      {"20230115 093012.jpg", std::nullopt},
      {"DSC_20230115_093012.jpg", std::nullopt},  // the pattern is anchored at the start
      // Impossible dates and times.
      {"20230231_101010.jpg", std::nullopt},  // 31 February
      {"20230431_101010.jpg", std::nullopt},  // 31 April
      {"20240229_101010.jpg", Local(2024, 2, 29, 10, 10, 10)},
      {"20230229_101010.jpg", std::nullopt},
      {"20231301_101010.jpg", std::nullopt},
      {"20230100_101010.jpg", std::nullopt},
      {"20230101_236000.jpg", std::nullopt},
      {"20230101_235960.jpg", std::nullopt},
      {"19891231_235959.jpg", std::nullopt},  // before 1990
      {"19900101_000000.jpg", Local(1990, 1, 1, 0, 0, 0)},
      // The future: up to 48 hours after now is allowed.
      {"20240603_115959.jpg", Local(2024, 6, 3, 11, 59, 59)},
      {"20240603_120001.jpg", std::nullopt},
      {"20250101_000000.jpg", std::nullopt},
      {"IMG-29010704-WA0001.jpg", std::nullopt},  // past the clock's range
      // Only the base name counts.
      {"/photos/20230115_093012/holiday.jpg", std::nullopt},
      {"/photos/2019/IMG-20190704-WA0001.jpg", Local(2019, 7, 4, 12, 0, 0)},
      {"", std::nullopt},
      {"holiday.jpg", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = NameDate(c.name, kNow);
    // Stays empty when NameDate gives nothing, so a missing date and a wrong one are both caught
    // by the same comparison.
    std::optional<int64_t> seconds;
    if (got) seconds = got->time_since_epoch().count();
    EXPECT_EQ(seconds, c.want) << c.name;
  }
}

// The messaging pattern has no end anchor, so it matches the start of this name and reads month
// 13. The failed range check returns from NameDate at once instead of going on to the next
// pattern.
TEST(NameDate, FirstMatchingPatternDecidesEvenWhenItsDateIsImpossible) {
  // Matches the messaging pattern with an impossible month; the camera pattern is not tried.
  EXPECT_FALSE(NameDate("IMG-20191304-WA0001_20190101_101010.jpg", kNow));
}

// The three sources give clearly different times, so each result shows which one was used. An
// impossible date in the name, 31 February, counts as no date and falls through to the
// modification time.
TEST(TakenAt, MetadataThenNameThenModificationTime) {
  const sys_seconds exif{std::chrono::seconds(1600000000)};
  const int64_t mtime_ns = 1500000000123456789;
  EXPECT_EQ(TakenAt("/p/20200101_101010.jpg", exif, mtime_ns), 1600000000);
  EXPECT_EQ(TakenAt("/p/20200101_101010.jpg", std::nullopt, mtime_ns),
            Local(2020, 1, 1, 10, 10, 10));
  EXPECT_EQ(TakenAt("/p/holiday.jpg", std::nullopt, mtime_ns), 1500000000);
  EXPECT_EQ(TakenAt("/p/20200231_101010.jpg", std::nullopt, mtime_ns), 1500000000);
  EXPECT_EQ(TakenAt("/p/holiday.jpg", std::nullopt, -1), -1);  // rounded down
}

// GoogleTest builds a new fixture for each test, so no rows carry over. db_ is declared after dir_
// and is therefore destroyed first, before the directory that holds its file.
class DateFromNamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::DB::Open(dir_.Join("library.db"));
    ASSERT_TRUE(opened) << opened.error().message();
    db_ = std::move(*opened);
    // AddRow gives every photo root_id 1, so this root has to be there first.
    ASSERT_TRUE(db_->Exec("INSERT INTO roots(id, path) VALUES(1, '/p')"));
  }
  // Takes `mtime_ns` in nanoseconds but `taken_at` in whole seconds, as the table stores them. A
  // row counts as dated by its modification time when `taken_at` equals `mtime_ns` / 1000000000.
  void AddRow(int64_t id, const std::string& path, int64_t mtime_ns, int64_t taken_at,
              const char* status = "done") {
    auto done = db_->Exec(
        "INSERT INTO photos(id, root_id, path, dir, size, mtime, taken_at, status) "
        "VALUES(?, 1, ?, '/p', 1, ?, ?, ?)",
        id, path, mtime_ns, taken_at, status);
    ASSERT_TRUE(done) << done.error().message();
  }
  // The id must belong to a row added before, because the query result is read directly.
  int64_t TakenAtOf(int64_t id) {
    return db_->QueryRow("SELECT taken_at FROM photos WHERE id=?", id)->Int64(0);
  }

  imageio::fixtures::TempDir dir_;
  std::unique_ptr<db::DB> db_;
};

TEST_F(DateFromNamesTest, FixesOnlyPhotosDatedByTheirModificationTime) {
  // Integer division drops the fraction: 1700000000999999999 / 1000000000 is 1700000000, the
  // fallback, so these rows meet the query's date condition.
  const int64_t mtime_ns = 1700000000999999999;
  const int64_t fallback = 1700000000;
  AddRow(1, "/p/IMG-20190704-WA0001.jpg", mtime_ns, fallback);
  AddRow(2, "/p/WhatsApp Image 2021-03-04 at 21.15.22.jpeg", mtime_ns, fallback);
  AddRow(3, "/p/Screenshot 2020-11-05 at 12.03.09 PM.png", mtime_ns, fallback);
  AddRow(4, "/p/PXL_20230115_093012345.jpg", mtime_ns, fallback);
  AddRow(5, "/p/20230115_093012/holiday.jpg", mtime_ns, fallback);  // selected, no name date
  AddRow(6, "/p/IMG_20230115_093012.jpg", mtime_ns, 1234567890);    // EXIF date kept
  AddRow(7, "/p/IMG_20230115_093012b.jpg", mtime_ns, fallback, "pending");
  AddRow(8, "/p/holiday.jpg", mtime_ns, fallback);
  AddRow(9, "/p/20230231_101010.jpg", mtime_ns, fallback);  // impossible date
  AddRow(10, "/p/Screenshot from 2023-03-05 10-22-11.png", mtime_ns, fallback);
  AddRow(11, "/p/Screenshot_20230305_102211.png", mtime_ns, fallback);

  auto count = DateFromNames(*db_, base::Cancel());
  ASSERT_TRUE(count) << count.error().message();
  // Rows 1 to 4, 10 and 11. The query leaves out 6 for its date, 7 for its status and 8 for its
  // name; 5 and 9 are selected, but NameDate finds no valid date in them.
  EXPECT_EQ(*count, 6);
  EXPECT_EQ(TakenAtOf(1), Local(2019, 7, 4, 12, 0, 0));
  EXPECT_EQ(TakenAtOf(2), Local(2021, 3, 4, 21, 15, 22));
  EXPECT_EQ(TakenAtOf(3), Local(2020, 11, 5, 12, 3, 9));
  EXPECT_EQ(TakenAtOf(4), Local(2023, 1, 15, 9, 30, 12));
  EXPECT_EQ(TakenAtOf(5), fallback);
  EXPECT_EQ(TakenAtOf(6), 1234567890);
  EXPECT_EQ(TakenAtOf(7), fallback);
  EXPECT_EQ(TakenAtOf(8), fallback);
  EXPECT_EQ(TakenAtOf(9), fallback);
  EXPECT_EQ(TakenAtOf(10), Local(2023, 3, 5, 10, 22, 11));
  EXPECT_EQ(TakenAtOf(11), Local(2023, 3, 5, 10, 22, 11));

  // Fixed photos are no longer selected.
  count = DateFromNames(*db_, base::Cancel());
  ASSERT_TRUE(count);
  // Rows 5 and 9 are selected again and again give no date, so the run ends before a transaction
  // is opened.
  EXPECT_EQ(*count, 0);
}

// The stored date stays equal to the modification time after the update, so the row is selected on
// every run. SQLite counts a row that an UPDATE matches even if the value does not change, hence 1
// each time.
TEST_F(DateFromNamesTest, ANameDateEqualToTheModificationTimeIsRewrittenEachRun) {
  const int64_t named = Local(2023, 1, 15, 9, 30, 12);
  AddRow(1, "/p/20230115_093012.jpg", named * 1000000000, named);
  for (int run = 0; run < 2; ++run) {
    auto count = DateFromNames(*db_, base::Cancel());
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 1);
    EXPECT_EQ(TakenAtOf(1), named);
  }
}

TEST_F(DateFromNamesTest, AScanThatStoredAnotherDateMeanwhileWins) {
  const int64_t mtime_ns = 1700000000000000000;
  AddRow(1, "/p/IMG-20190704-WA0001.jpg", mtime_ns, 1700000000);
  AddRow(2, "/p/IMG-20190705-WA0001.jpg", mtime_ns, 1700000000);
  AddRow(3, "/p/IMG-20190706-WA0001.jpg", mtime_ns, 1700000000);
  // The callback runs when all three dates have been collected but before the transaction begins.
  // Row 1 then fails the update's check on taken_at and row 2 its check on path, which leaves only
  // row 3 to be changed and counted.
  auto count = internal::DateFromNames(*db_, base::Cancel(), [&] {
    // After the rows were read: a rescan found a metadata date for one, another was renamed.
    ASSERT_TRUE(db_->Exec("UPDATE photos SET taken_at=1234567890 WHERE id=1"));
    ASSERT_TRUE(db_->Exec("UPDATE photos SET path='/p/holiday.jpg' WHERE id=2"));
  });
  ASSERT_TRUE(count) << count.error().message();
  EXPECT_EQ(*count, 1);
  EXPECT_EQ(TakenAtOf(1), 1234567890);
  EXPECT_EQ(TakenAtOf(2), 1700000000);
  EXPECT_EQ(TakenAtOf(3), Local(2019, 7, 6, 12, 0, 0));
}

TEST_F(DateFromNamesTest, AFailingUpdateChangesNothing) {
  AddRow(1, "/p/IMG-20190704-WA0001.jpg", 1700000000000000000, 1700000000);
  AddRow(2, "/p/IMG-20190705-WA0001.jpg", 1700000000000000000, 1700000000);
  // RAISE(ABORT) undoes only the statement that fired the trigger and keeps the transaction open.
  // An update already made to row 1 is therefore undone by the rollback in DateFromNames, not by
  // the trigger.
  ASSERT_TRUE(
      db_->Exec("CREATE TRIGGER refuse BEFORE UPDATE OF taken_at ON photos WHEN new.id = 2 "
                "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  auto count = DateFromNames(*db_, base::Cancel());
  ASSERT_FALSE(count);
  // The trigger's own text must reach the caller, which shows that the error returned is that of
  // the failed update.
  EXPECT_NE(count.error().message().find("refused"), std::string::npos);
  EXPECT_EQ(TakenAtOf(1), 1700000000);
}

}  // namespace
}  // namespace scanner
