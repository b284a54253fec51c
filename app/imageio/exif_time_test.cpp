// Capture times and camera names.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "imageio/imageio.h"

namespace imageio {
namespace {

// Expected values are computed without TZ, so the zone a test sets cannot shift them. Utc(2021, 7,
// 4, 10, 11, 12) is 18812 days plus 36672 seconds, 1625393472.
std::int64_t Utc(int y, int mo, int d, int h, int mi, int s) {
  using namespace std::chrono;
  return (sys_days{year(y) / mo / d} + hours(h) + minutes(mi) + seconds(s))
      .time_since_epoch()
      .count();
}

// Runs the body with TZ set to `zone`, restoring the previous zone after.
class LocalZone {
 public:
  explicit LocalZone(const char* zone) {
    // The old value is copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
    setenv("TZ", zone, 1);
    // TZ belongs to the whole process, and the C library rereads it here; no other thread should
    // be using local time meanwhile.
    tzset();
  }
  ~LocalZone() {
    // An unset TZ is not the same as an empty one, so had_ decides between restoring the text and
    // removing the variable.
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

// In July the zone is an hour away from "-05:00", which shows which path a row took: "-0500" gives
// 14:11:12 by local time, where a parsed offset would give 15:11:12.
TEST(ParseExifTime, OffsetsLocalTimeAndTextsThatGiveNoTime) {
  LocalZone zone("America/New_York");  // UTC-4 in July, UTC-5 in January
  struct Case {
    std::string taken, offset;
    std::optional<std::int64_t> want;
  };
  const std::vector<Case> cases = {
      {"2021:07:04 10:11:12", "-05:00", Utc(2021, 7, 4, 15, 11, 12)},
      {"2021:07:04 10:11:12", "+01:00", Utc(2021, 7, 4, 9, 11, 12)},
      {"2021:07:04 10:11:12", "+00:00", Utc(2021, 7, 4, 10, 11, 12)},
      // No offset, or one that does not parse: the computer's local time.
      {"2021:07:04 10:11:12", "", Utc(2021, 7, 4, 14, 11, 12)},
      {"2021:01:04 10:11:12", "", Utc(2021, 1, 4, 15, 11, 12)},
      {"2021:07:04 10:11:12", "-0500", Utc(2021, 7, 4, 14, 11, 12)},
      {"2021:07:04 10:11:12", "Z", Utc(2021, 7, 4, 14, 11, 12)},
      {"2021:07:04 10:11:12", "+1:00", Utc(2021, 7, 4, 14, 11, 12)},
      // Trailing NULs and surrounding spaces go; anything after the 19 characters is ignored.
      {std::string("2021:07:04 10:11:12\0\0", 21), "-05:00", Utc(2021, 7, 4, 15, 11, 12)},
      {"  2021:07:04 10:11:12  ", "-05:00", Utc(2021, 7, 4, 15, 11, 12)},
      {"2021:07:04 10:11:12.345", "-05:00", Utc(2021, 7, 4, 15, 11, 12)},
      {"2020:02:29 00:00:00", "+00:00", Utc(2020, 2, 29, 0, 0, 0)},
      // No time at all.
      {"0000:00:00 00:00:00", "", std::nullopt},
      {"0000:00:00 00:00:00", "+01:00", std::nullopt},
      {"2021:07:04 10:11:1", "", std::nullopt},
      {"", "", std::nullopt},
      {"2021-07-04 10:11:12", "", std::nullopt},
      {"2021:13:04 10:11:12", "", std::nullopt},
      {"2021:02:30 10:11:12", "+01:00", std::nullopt},
      {"2021:07:04 24:00:00", "", std::nullopt},
      {"2021:07:04T10:11:12", "", std::nullopt},
      {"2021:07:04 10:11:1x", "+01:00", std::nullopt},
      {"    :  :     :  :  ", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.taken + "' '" + c.offset + "'");
    auto got = ParseExifTime(c.taken, c.offset);
    // Stops the test on a mismatch, so below a present result guarantees that c.want can be
    // dereferenced.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->time_since_epoch().count(), *c.want);
    }
  }
}

// The whole make must begin the model: "NIKON CORPORATION" does not begin "NIKON D70", so both
// stay, while "Sony" matches all of "SONY" and the model's spelling wins.
TEST(CameraName, MakeAndModelRule) {
  struct Case {
    std::string make, model, want;
  };
  const std::vector<Case> cases = {
      {"Canon", "Canon EOS R5", "Canon EOS R5"},
      {"Apple", "iPhone 12", "Apple iPhone 12"},
      {"NIKON CORPORATION", "NIKON D70", "NIKON CORPORATION NIKON D70"},
      {"canon", "CANON EOS 5D", "CANON EOS 5D"},
      {"Canon", "", "Canon"},
      {"", "", ""},
      {"", "iPhone 12", "iPhone 12"},
      {"  Apple ", " iPhone 12\t", "Apple iPhone 12"},
      {"   ", "   ", ""},
      {"Sony", "SONY", "SONY"},
      {"Leica", "M11", "Leica M11"},
  };
  for (const Case& c : cases) {
    // A failed row does not stop the loop; the quotes make stray spaces visible in its message.
    EXPECT_EQ(CameraName(c.make, c.model), c.want) << "'" << c.make << "' '" << c.model << "'";
  }
}

}  // namespace
}  // namespace imageio
