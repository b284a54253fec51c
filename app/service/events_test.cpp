/*
 * Checks the JSON of the progress records at two levels. ToJson results are compared as values
 * with literal texts in one table, and EventText results are searched as text, where the written
 * form of numbers and the escaping of strings show. One case also goes back through
 * base::ParsePageJson, to prove that a file name survives the round trip to the page.
 */
#include "events.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/path_text.h"

namespace app {
namespace {

using nlohmann::json;

// One table row: got is converted while the table is built, want is parsed only when the loop
// reaches it, and name tells which row failed.
struct Golden {
  const char* name;
  json got;
  const char* want;
};

// Every record against the JSON the page reads, compared as parsed values so that key order and
// spacing do not matter but every key, type and value does.
TEST(EventsTest, RecordsEncodeToThePageJson) {
  ScanProgress running{.job_id = 7,
                       .root_id = 3,
                       .root = "/photos",
                       .state = "running",
                       .found = 10,
                       .total = 8,
                       .done = 5,
                       .failed = 1,
                       .skipped = 0,
                       .new_files = 8,
                       .changed = 2,
                       .moved = 1,
                       .missing = 4,
                       .faces = 9,
                       .in_cloud = 0};
  // A copy that differs only in state and error, so this pair of cases shows that the error key
  // alone comes and goes.
  ScanProgress failed = running;
  failed.state = "failed";
  failed.error = "walk /photos: permission denied";
  // The largest 64-bit count, 9223372036854775807, has no exact double, so a detour through
  // floating point would change it. The fields left at their defaults show that empty texts and
  // zeros keep their keys.
  ScanProgress huge;
  huge.found = std::numeric_limits<std::int64_t>::max();

  // Five thousand million bytes is above 4294967295, the largest 32-bit unsigned value, so a
  // narrower count would not come through whole.
  MapsProgress maps_ok{.state = "downloading", .tiles = 120, .done = 30, .bytes = 5'000'000'000};
  MapsProgress maps_failed = maps_ok;
  maps_failed.state = "failed";
  maps_failed.error = "map download: timeout";

  // The sequence is 2^64 - 1, beyond the signed 64-bit range, so it must stay unsigned all the way
  // into the JSON.
  PeopleIndexProgress people{.sequence = 18446744073709551615ull,
                             .state = "running",
                             .stage = "clusters",
                             .percent = 42.5,
                             .done = 3,
                             .total = 9,
                             .remaining_seconds = 12,
                             .pending = true};

  Golden cases[] = {
      {"scan running (no error key)", ToJson(running),
       R"({"jobId":7,"rootId":3,"root":"/photos","state":"running","found":10,"total":8,
           "done":5,"failed":1,"skipped":0,"new":8,"changed":2,"moved":1,"missing":4,
           "faces":9,"inCloud":0})"},
      {"scan failed (error key)", ToJson(failed),
       R"({"jobId":7,"rootId":3,"root":"/photos","state":"failed","found":10,"total":8,
           "done":5,"failed":1,"skipped":0,"new":8,"changed":2,"moved":1,"missing":4,
           "faces":9,"inCloud":0,"error":"walk /photos: permission denied"})"},
      {"scan zero value keeps empty texts", ToJson(huge),
       R"({"jobId":0,"rootId":0,"root":"","state":"","found":9223372036854775807,"total":0,
           "done":0,"failed":0,"skipped":0,"new":0,"changed":0,"moved":0,"missing":0,
           "faces":0,"inCloud":0})"},
      {"describe empty state reads idle", ToJson(DescribeProgress{}),
       R"({"state":"idle","done":0,"total":0})"},
      {"describe running", ToJson(DescribeProgress{"running", 4, 10}),
       R"({"state":"running","done":4,"total":10})"},
      {"people index zero value", ToJson(PeopleIndexProgress{}),
       R"({"sequence":0,"state":"idle","stage":"","percent":0,"done":0,"total":0,
           "remainingSeconds":-1,"pending":false,"error":""})"},
      {"people index running", ToJson(people),
       R"({"sequence":18446744073709551615,"state":"running","stage":"clusters","percent":42.5,
           "done":3,"total":9,"remainingSeconds":12,"pending":true,"error":""})"},
      {"face engine before loading", ToJson(FaceEngineInfo{}),
       R"({"ready":false,"provider":"","model":"","error":""})"},
      {"face engine failed", ToJson(FaceEngineInfo{false, "", "", "no face models"}),
       R"({"ready":false,"provider":"","model":"","error":"no face models"})"},
      {"backup", ToJson(BackupProgress{"running", 1024, 4096}),
       R"({"state":"running","done":1024,"total":4096})"},
      {"maps without error", ToJson(maps_ok),
       R"({"state":"downloading","tiles":120,"done":30,"bytes":5000000000})"},
      {"maps with error", ToJson(maps_failed),
       R"({"state":"failed","tiles":120,"done":30,"bytes":5000000000,
           "error":"map download: timeout"})"},
      {"update", ToJson(UpdateProgress{262144, 9000000000}),
       R"({"done":262144,"total":9000000000})"},
  };
  for (const auto& c : cases) {
    // nlohmann::json compares numbers by value, so the double percent 0.0 equals the literal 0 of
    // the zero value case. A key missing from either side, or an extra one, makes the objects
    // unequal.
    EXPECT_EQ(c.got, json::parse(c.want)) << c.name;
  }
}

TEST(EventsTest, CountsStayIntegersInTheText) {
  // A float-typed count would reach the page as 5e+09 or 5000000000.0; the page compares ints.
  std::string text = EventText(ToJson(MapsProgress{.state = "done", .bytes = 5'000'000'000}));
  EXPECT_NE(text.find("\"bytes\":5000000000"), std::string::npos) << text;
}

TEST(EventsTest, EventTextKeepsTheBytesOfNamesThatAreNotUtf8AndQuotes) {
  ScanProgress p;
  // Seven bytes: a slash, a, a quote, b, a newline, c and 0xff, a byte that never occurs in valid
  // UTF-8.
  p.root = std::string("/a\"b\nc\xff", 7);
  std::string text = EventText(ToJson(p));
  // In the raw literal the backslashes stand for themselves, so the quote and the newline are
  // expected as two-character escapes. The stray byte is expected as the lone surrogate 0xDC00 +
  // 0xFF = 0xDCFF, which no valid UTF-8 name can produce.
  EXPECT_NE(text.find(R"("/a\"b\nc\udcff")"), std::string::npos) << text;
  auto back = base::ParsePageJson(text);
  ASSERT_TRUE(back) << back.error().message();
  // The parsed text must give back the very bytes of the name, 0xff included, or a name handed
  // back by the page would no longer match the file.
  EXPECT_EQ((*back)["root"], p.root);
  // An event value need not be an object: null and plain strings are written as JSON too, the
  // string with its quotes.
  EXPECT_EQ(EventText(json(nullptr)), "null");
  EXPECT_EQ(EventText(json("screen:library")), "\"screen:library\"");
}

}  // namespace
}  // namespace app
