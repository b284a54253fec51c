/*
 * Feeds literal strings and numbers to the videoio functions that read file names, dates,
 * coordinates, ffprobe JSON and codec names, and compares the results with values worked out by
 * hand. The tests are mostly tables walked by a loop, with the input streamed into the failure
 * message so a broken row can be told from its neighbours. Utc and Local build the expected times,
 * while Stream and Doc wrap small JSON fragments into a full ffprobe answer. The tests share no
 * state but the TZ variable, which the local-time test sets and clears again.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "videoio/videoio.h"

namespace videoio {
namespace {

using std::chrono::seconds;
using std::chrono::sys_days;
using namespace std::chrono_literals;

// The extension is what follows the last dot of the last path element, compared without regard to
// case. So "dir.mov/clip" has none, "clip.mov.txt" counts as txt, and a bare "mov" has no dot at
// all, yet ".mov" is a video although nothing stands before the dot.
TEST(VideoioIsVideo, ByTheExtensionOfTheLastPathElement) {
  struct Case {
    const char* path;
    bool video;
  } cases[] = {
      {"clip.MOV", true},      {"a.b.m2ts", true}, {"/x/y/holiday.mp4", true},
      {"v.WebM", true},        {"v.ogv", true},    {"v.mpeg", true},
      {"clip", false},         {"clip.", false},   {"dir.mov/clip", false},
      {"photo.jpg", false},    {"", false},        {"mov", false},
      {"clip.mov.txt", false}, {".mov", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsVideo(c.path), c.video) << c.path;
}

// Builds the expected instant from calendar fields that are already in UTC, so rows with an offset
// must have it worked in by hand: 10:11:12+02:00 is written here as 8:11:12.
Time Utc(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
  return Time(sys_days(std::chrono::year(y) / m / d) + std::chrono::hours(hh) +
              std::chrono::minutes(mm) + seconds(ss));
}

// The same wall-clock time read in the local zone, as mktime does.
Time Local(int y, int m, int d, int hh, int mm, int ss) {
  // Zeroed first because mktime reads the whole structure, not just the fields set below.
  std::tm tm{};
  // The C structure counts years from 1900 and months from 0, so July 2019 is stored as 119 and 6.
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  tm.tm_hour = hh;
  tm.tm_min = mm;
  tm.tm_sec = ss;
  // A negative value makes mktime decide whether summer time applies; 0 would force standard time
  // and put a July date in New York an hour off.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(mktime(&tm));
}

// A zone in the text decides the instant, whether written as Z, +02:00 or -0700. The offset is
// subtracted: 10:11:12-0130 becomes 11:41:12 UTC and 10:11:12+05:30 becomes 4:41:12. Fractions of
// a second must survive, and surrounding white space is ignored.
TEST(VideoioParseCreated, ReadsTheZonedLayoutsInOrder) {
  struct Case {
    const char* text;
    Time want;
  } cases[] = {
      {"2019-07-04T10:11:12.123456Z", Utc(2019, 7, 4, 10, 11, 12) + 123456us},
      {"2019-07-04T10:11:12Z", Utc(2019, 7, 4, 10, 11, 12)},
      {"2019-07-04T10:11:12+02:00", Utc(2019, 7, 4, 8, 11, 12)},
      {"2019-07-04T10:11:12-0700", Utc(2019, 7, 4, 17, 11, 12)},
      {"2019-07-04T10:11:12.5-0700", Utc(2019, 7, 4, 17, 11, 12) + 500ms},
      {"2021-05-06T09:08:09+0200", Utc(2021, 5, 6, 7, 8, 9)},
      {"2019-07-04 10:11:12-0130", Utc(2019, 7, 4, 11, 41, 12)},
      {"2019-07-04 10:11:12Z", Utc(2019, 7, 4, 10, 11, 12)},
      {"2019-07-04 10:11:12+05:30", Utc(2019, 7, 4, 4, 41, 12)},
      {"  2019-07-04T10:11:12Z \n", Utc(2019, 7, 4, 10, 11, 12)},
      {"2020-02-29T00:00:00Z", Utc(2020, 2, 29, 0, 0, 0)},
  };
  for (const auto& c : cases) {
    auto got = ParseCreated(c.text);
    // ASSERT rather than EXPECT, since the next line dereferences the result and must not run when
    // there is none.
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// Text that fits no zoned layout is cut to its first 19 characters, the length of
// "2019-07-04T10:11:12", and read as local time. What follows is dropped, so even " UTC" at the
// end does not make the time UTC.
TEST(VideoioParseCreated, FallsBackToLocalTimeOnTheFirst19Characters) {
  // Has to come before the table, because Local converts its values while the table is being
  // built. In July this zone is four hours behind UTC, so a parser that took the text for UTC
  // would give a different instant.
  setenv("TZ", "America/New_York", 1);
  tzset();
  struct Case {
    const char* text;
    Time want;
  } cases[] = {
      {"2019:07:04 10:11:12", Local(2019, 7, 4, 10, 11, 12)},
      {"2019-07-04T10:11:12", Local(2019, 7, 4, 10, 11, 12)},
      {"2019-07-04 10:11:12", Local(2019, 7, 4, 10, 11, 12)},
      {"2019-07-04 10:11:12 UTC", Local(2019, 7, 4, 10, 11, 12)},
      {"2019:07:04 10:11:12+anything", Local(2019, 7, 4, 10, 11, 12)},
  };
  for (const auto& c : cases) {
    auto got = ParseCreated(c.text);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // The variable and the C library's idea of the zone are reset together, so that tests running
  // later in this process do not inherit New York.
  unsetenv("TZ");
  tzset();
}

// Dates around the epoch count as no date, and the cut-off lies later than the epoch itself:
// 1970:06:01 is refused too. Impossible fields such as month 13, 30 February or hour 25 must give
// none instead of rolling over into the next month or day.
TEST(VideoioParseCreated, GivesNoneForEmptyEarlyAndUnreadableTexts) {
  for (const char* text :
       {"", "   ", "1970-01-01T00:00:00Z", "1969-12-31T23:59:59Z", "1970:06:01 10:00:00",
        "yesterday", "2019-13-04T10:11:12Z", "2019-02-30T10:11:12Z", "2019-07-04T25:11:12Z",
        "2019-07-04", "2019/07/04 10:11:12", "0000-00-00 00:00:00",
        // past the clock's range (the year 2262)
        "4038-07-04T10:11:12.123456Z", "9999-12-31 23:59:59"}) {
    EXPECT_FALSE(ParseCreated(text)) << text;
  }
}

// Latitude and longitude each need a sign, which is also what separates them. A third number, such
// as the height in the first row, is ignored. The limits themselves are allowed, as in +90-180.
TEST(VideoioParseISO6709, ReadsTwoSignedNumbersAtTheStart) {
  struct Case {
    const char* text;
    double lat, lon;
  } cases[] = {
      {"+48.8584+002.2945+035.000/", 48.8584, 2.2945},
      {"-33.8688+151.2093/", -33.8688, 151.2093},
      {" +37.5-122.5 ", 37.5, -122.5},
      {"+90-180", 90, -180},
      {"+00.0000+001.0000/", 0, 1},
  };
  for (const auto& c : cases) {
    auto got = ParseISO6709(c.text);
    ASSERT_TRUE(got) << c.text;
    EXPECT_DOUBLE_EQ(got->lat, c.lat) << c.text;
    EXPECT_DOUBLE_EQ(got->lon, c.lon) << c.text;
  }
  // Zero for both numbers is treated as no position, although a single zero is accepted above. The
  // others break the range (95, 180.5) or the form: no sign, a missing second number, no digit
  // before or after the dot, or a space between the numbers.
  for (const char* text : {"+00.0000+000.0000/", "+95.0000+010.0000/", "+10.0+180.5/", "",
                           "48.8+2.2", "+48.8584", "+48.+2.2", "+.5+2.2", "x+48+2", "+48 +2"}) {
    EXPECT_FALSE(ParseISO6709(text)) << text;
  }
}

// The make is left out when the model already begins with it, ignoring case; the model's own
// spelling is then kept, so samsung with "SAMSUNG Galaxy S21" gives the latter. "So" is shorter
// than "Sony" and does not contain it, so both are joined.
TEST(VideoioCameraName, JoinsMakeAndModelWithoutRepeatingTheMake) {
  struct Case {
    const char* make;
    const char* model;
    const char* want;
  } cases[] = {
      {"Apple", "Apple iPhone 12", "Apple iPhone 12"},
      {"Canon", "EOS R5", "Canon EOS R5"},
      {"Canon", "", "Canon"},
      {"", "Pixel 7", "Pixel 7"},
      {" samsung ", "SAMSUNG Galaxy S21 ", "SAMSUNG Galaxy S21"},
      {"", "", ""},
      {"Sony", "So", "Sony So"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CameraName(c.make, c.model), c.want) << c.make << "|" << c.model;
}

TEST(VideoioFirstLine, TakesTheFirstLineOrTheRunError) {
  // Stands for the failure of the process itself, whose message is used when the tool printed
  // nothing but white space.
  base::Error run("exit status 1");
  EXPECT_EQ(FirstLine("  clip.mov: Invalid data found\nmore\n", run),
            "clip.mov: Invalid data found");
  EXPECT_EQ(FirstLine("\n\n  one  ", run), "one");
  EXPECT_EQ(FirstLine(" \n ", run), "exit status 1");
  EXPECT_EQ(FirstLine("", run), "exit status 1");
  // The same failure reads the same every run: FFmpeg's addresses in memory are left out.
  EXPECT_EQ(FirstLine("[mov,mp4,m4a,3gp,3g2,mj2 @ 0x55d5c3a1e2c0] moov atom not found\n", run),
            "[mov,mp4,m4a,3gp,3g2,mj2] moov atom not found");
  // Only " @ 0x" followed by hexadecimal digits is cut, in either case and wherever it occurs; the
  // middle "@ 0x" has no digits and stays.
  EXPECT_EQ(FirstLine("[h264 @ 0x7f00aa] a @ 0x b @ 0xABCdef9 c", run), "[h264] a @ 0x b c");
}

// The extra text lands inside the object after the height, so it must be empty or start with a
// comma.
std::string Stream(const std::string& extra) {
  return R"({"codec_type":"video","codec_name":"h264","width":1920,"height":1080)" + extra + "}";
}
// Streams is the inside of the array, several objects being joined by commas; the empty string
// gives an empty array.
std::string Doc(const std::string& streams, const std::string& format = "{}") {
  return R"({"streams":[)" + streams + R"(],"format":)" + format + "}";
}

TEST(VideoioParseFFProbe, SwapsTheSidesForQuarterTurns) {
  struct Case {
    std::string extra;
    int width, height;
  } cases[] = {
      {"", 1920, 1080},
      {R"(,"tags":{"rotate":"270"})", 1080, 1920},
      {R"(,"tags":{"rotate":"90"})", 1080, 1920},
      {R"(,"tags":{"rotate":"180"})", 1920, 1080},
      {R"(,"tags":{"rotate":"sideways"})", 1920, 1080},
      {R"(,"side_data_list":[{"rotation":-90}])", 1080, 1920},
      {R"(,"side_data_list":[{"rotation":180}])", 1920, 1080},
      {R"(,"side_data_list":[{"rotation":-270.5}])", 1080, 1920},
      {R"(,"side_data_list":[{"rotation":450}])", 1080, 1920},
      {R"(,"tags":{"rotate":"90"},"side_data_list":[{"rotation":180}])", 1920, 1080},
      {R"(,"tags":{"rotate":"90"},"side_data_list":[{"rotation":0}])", 1080, 1920},
      {R"(,"side_data_list":[{"rotation":-90},{"side_data_type":"x"},{"rotation":180}])", 1920,
       1080},
      {R"(,"side_data_list":[{"rotation":1e300}])", 1920, 1080},
  };
  for (const auto& c : cases) {
    auto info = ParseFFProbe(Doc(Stream(c.extra)));
    ASSERT_TRUE(info) << c.extra << ": " << info.error().message();
    EXPECT_EQ(info->width, c.width) << c.extra;
    EXPECT_EQ(info->height, c.height) << c.extra;
  }
}

TEST(VideoioParseFFProbe, PicksTheFirstRealPictureStream) {
  // Cover art is listed as a video stream too; the attached_pic mark is what tells it from a real
  // picture track.
  std::string cover =
      R"({"codec_type":"video","codec_name":"mjpeg","width":600,"height":600,"disposition":{"attached_pic":1}})";
  std::string sound = R"({"codec_type":"audio","codec_name":"aac"})";
  // One side of 0 is enough to disqualify a stream, so the 640 x 480 one after it is chosen, even
  // without a codec name.
  std::string empty = R"({"codec_type":"video","codec_name":"h264","width":0,"height":1080})";
  auto info = ParseFFProbe(Doc(sound + "," + cover + "," + empty + "," +
                               R"({"codec_type":"video","width":640,"height":480})"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->width, 640);
  EXPECT_EQ(info->height, 480);

  // The empty case is spelled std::string() because the elements of a braced list in a range-for
  // must share one type.
  for (std::string streams : {sound + "," + cover, empty, std::string()}) {
    auto none = ParseFFProbe(Doc(streams));
    ASSERT_FALSE(none) << streams;
    EXPECT_EQ(none.error().message(), "no video track");
  }
  EXPECT_EQ(ParseFFProbe("{}").error().message(), "no video track");
}

TEST(VideoioParseFFProbe, ReadsDurationTagsAndPlace) {
  // Tag names match in any case, and make and model may come from different places, here the
  // stream and the container. The unreadable "location" does not end the search: "location-eng"
  // supplies the position.
  auto info = ParseFFProbe(Doc(
      Stream(R"(,"duration":"9.5","tags":{"creation_time":"2001-01-01T00:00:00Z","Make":"Canon"})"),
      R"({"duration":"12.345000","tags":{"CREATION_TIME":"2019-07-04T10:11:12Z","model":"EOS R5",
          "location":"bad","location-eng":"+48.8584+002.2945/","com.android.model":"ignored"}})"));
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_DOUBLE_EQ(info->duration, 12.345);
  EXPECT_EQ(info->created, Utc(2019, 7, 4, 10, 11, 12));  // the container's value wins
  EXPECT_EQ(info->camera, "Canon EOS R5");
  EXPECT_TRUE(info->has_gps);
  EXPECT_DOUBLE_EQ(info->lat, 48.8584);
  EXPECT_DOUBLE_EQ(info->lon, 2.2945);

  // The stream's duration when the container's is missing or not above 0; the Apple keys first.
  info = ParseFFProbe(Doc(Stream(R"(,"duration":"9.5")"),
                          R"({"duration":"N/A","tags":{
          "com.apple.quicktime.creationdate":"2021-05-06T09:08:09+0200",
          "creation_time":"2021-05-06T07:00:00Z","date":"2000-01-01T00:00:00Z",
          "com.apple.quicktime.make":" ","make":"Apple","com.apple.quicktime.model":"iPhone 12"}})"));
  ASSERT_TRUE(info);
  EXPECT_DOUBLE_EQ(info->duration, 9.5);
  // 09:08:09+0200 is 07:08:09 UTC, which shows that the Apple date was taken and not the 07:00:00
  // of creation_time.
  EXPECT_EQ(info->created, Utc(2021, 5, 6, 7, 8, 9));
  // The Apple make is blank here, so the plain "make" key fills in.
  EXPECT_EQ(info->camera, "Apple iPhone 12");
  EXPECT_FALSE(info->has_gps);

  // A date that reads as nothing is skipped for the next key.
  info = ParseFFProbe(Doc(Stream(""), R"({"tags":{"creation_time":"1970-01-01T00:00:00Z",
          "date_recorded":"2010-05-05 10:00:00Z"}})"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->created, Utc(2010, 5, 5, 10, 0, 0));
  EXPECT_DOUBLE_EQ(info->duration, 0);
  EXPECT_EQ(info->camera, "");
}

TEST(VideoioParseFFProbe, RejectsTextThatIsNotTheExpectedJson) {
  // Brackets that balance, so the text is well-formed JSON, only nested 600 deep; it must end in
  // an ordinary error.
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  // The vector's type is written out because the list mixes literals with a std::string.
  for (const std::string& text : std::vector<std::string>{
           "", "not json", "[1,2]",
           R"({"streams":[{"codec_type":"video","width":"1920","height":1080}]})",
           R"({"streams":{}})", R"({"streams":[{"codec_type":"video","width":1.5,"height":2}]})",
           R"({"streams":[{"codec_type":"video","width":2,"height":2,"tags":{"a":1}}]})",
           R"({"streams":[1]})", deep}) {
    auto info = ParseFFProbe(text);
    ASSERT_FALSE(info) << text;
    EXPECT_NE(info.error().message(), "") << text;
    // Malformed input must stay distinguishable from a readable file that merely has no picture.
    EXPECT_NE(info.error().message(), "no video track") << text;
  }
}

// A stray Latin-1 byte in a tag must not cost the whole result. The one byte F6 becomes U+FFFD,
// which is EF BF BD in UTF-8, and the bad bytes in the unused title do no harm either.
TEST(VideoioParseFFProbe, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  auto info =
      ParseFFProbe(Doc(Stream(""), "{\"tags\":{\"make\":\"Sch\xf6n\",\"title\":\"\xff\xfe\"}}"));
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->camera, "Sch\xEF\xBF\xBDn");
  EXPECT_EQ(info->width, 1920);
}

// A stream with an empty codec name is passed over, so the second sound track is reported. Sound
// alone, or sound with cover art, is an error.
TEST(VideoioParseCodecs, NamesTheFirstPictureAndSoundCodecs) {
  auto names = ParseCodecs(R"({"streams":[
      {"codec_type":"audio","codec_name":""},
      {"codec_type":"video","codec_name":"mjpeg","disposition":{"attached_pic":1}},
      {"codec_type":"audio","codec_name":"opus"},
      {"codec_type":"video","codec_name":"vp9"},
      {"codec_type":"video","codec_name":"h264"}]})");
  ASSERT_TRUE(names);
  EXPECT_EQ(names->video, "vp9");
  EXPECT_EQ(names->audio, "opus");

  auto cover = ParseCodecs(R"({"streams":[{"codec_type":"video","codec_name":"mjpeg",
      "disposition":{"attached_pic":1}},{"codec_type":"audio","codec_name":"aac"}]})");
  ASSERT_FALSE(cover);
  EXPECT_EQ(cover.error().message(), "no video track");
  EXPECT_FALSE(ParseCodecs("garbage"));
}

// H.264 and HEVC pictures can be copied; the sound then decides between copying it and re-encoding
// it, and no sound counts as copyable. Any other picture codec means conversion whatever the
// sound. Names are compared exactly, so "H264" converts.
TEST(VideoioChoose, TakesTheCheapestMethodTheCodecsAllow) {
  struct Case {
    const char* video;
    const char* audio;
    Method want;
  } cases[] = {
      {"h264", "aac", Method::kRewrap},       {"hevc", "", Method::kRewrap},
      {"h264", "mp3", Method::kRewrap},       {"h264", "alac", Method::kRewrap},
      {"h264", "ac3", Method::kRewrap},       {"hevc", "eac3", Method::kRewrap},
      {"h264", "opus", Method::kRewrapVideo}, {"hevc", "pcm_s16le", Method::kRewrapVideo},
      {"vp9", "opus", Method::kConvert},      {"mpeg4", "aac", Method::kConvert},
      {"H264", "aac", Method::kConvert},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Choose({c.video, c.audio}), c.want) << c.video << "/" << c.audio;
  }
  EXPECT_EQ(MethodName(Method::kRewrap), "rewrap");
  EXPECT_EQ(MethodName(Method::kRewrapVideo), "rewrap-video");
  EXPECT_EQ(MethodName(Method::kConvert), "convert");
}

// The shorter side follows in proportion, 2160 * 512 / 3840 = 288, but never drops below 1: 5000 x
// 1 at 100 would give 0.02. A limit of 0 or less means no limit.
TEST(VideoioFit, ShrinksTheLongerSideNeverEnlarges) {
  struct Case {
    Size in;
    int side;
    Size want;
  } cases[] = {
      {{3840, 2160}, 512, {512, 288}}, {{1080, 1920}, 512, {288, 512}},
      {{300, 200}, 512, {300, 200}},   {{1000, 1000}, 10, {10, 10}},
      {{5000, 1}, 100, {100, 1}},      {{1, 5000}, 100, {1, 100}},
      {{3840, 2160}, 0, {3840, 2160}}, {{3840, 2160}, -1, {3840, 2160}},
      {{512, 100}, 512, {512, 100}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Fit(c.in, c.side), c.want) << c.in.width << "x" << c.in.height << " to " << c.side;
  }
}

// Each time is the middle of its part: 10 seconds in 4 parts of 2.5 start at 1.25. With one sample
// or none requested, the time is 1 second or half the duration if that is less. An unknown
// duration gives the single time 0, however many were asked for.
TEST(VideoioSampleTimes, CentresOfEqualParts) {
  struct Case {
    int n;
    double duration;
    std::vector<double> want;
  } cases[] = {
      {4, 10, {1.25, 3.75, 6.25, 8.75}},
      {1, 10, {1}},
      {1, 0.6, {0.3}},
      {0, 10, {1}},
      {5, 0, {0}},
      {1, 0, {0}},
      {3, -2, {0}},
      {2, 1, {0.25, 0.75}},
  };
  for (const auto& c : cases) {
    auto got = SampleTimes(c.n, c.duration);
    // The sizes must agree before the loop indexes both vectors.
    ASSERT_EQ(got.size(), c.want.size()) << c.n << " " << c.duration;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_DOUBLE_EQ(got[i], c.want[i]);
  }
  EXPECT_DOUBLE_EQ(PosterTime(0.4), 0.2);
  EXPECT_DOUBLE_EQ(PosterTime(0), 0);
  EXPECT_DOUBLE_EQ(PosterTime(60), 1);
  EXPECT_DOUBLE_EQ(PosterTime(std::nan("")), 0);
}

}  // namespace
}  // namespace videoio
