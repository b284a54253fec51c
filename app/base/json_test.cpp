/*
 * Runs the JSON helpers on valid, damaged and hostile input and compares the exact bytes written
 * or the error returned. One table covers UTF-8 repair by itself; the dump tests meet the same
 * repair inside values. Two tests chain ParseJson and DumpJson, in opposite directions, so reader
 * and writer must agree. Bad input has to show up as replaced text or a failed Result, not as an
 * exception.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace base {
namespace {

const std::string kFFFD = "\xEF\xBF\xBD";

TEST(JsonTest, ValidUtf8ReplacesEachMaximalIllFormedPart) {
  struct Case {
    std::string in;
    std::string want;
    const char* what;
  };
  const std::string R = kFFFD;
  // A hex escape takes in every hex digit after it, so literals like "a\x80" "b" are split;
  // joined, the b would belong to the escape. The NUL case passes its length, 3, because a plain
  // literal would end at the NUL.
  const Case cases[] = {
      {"", "", "empty"},
      {"plain ascii", "plain ascii", "ascii"},
      {"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80", "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80",
       "two, three and four byte forms"},
      {R, R, "the replacement character itself"},
      {"\xFF", R, "byte never used in UTF-8"},
      {"a\x80"
       "b",
       "a" + R + "b", "stray continuation byte"},
      {"\xC3", R, "two-byte form cut at the end"},
      {"\xE2\x82", R, "three-byte form cut at the end is one part"},
      {"\xE2\x82"
       "A",
       R + "A", "three-byte form cut before ASCII"},
      {"\xF0\x9F\x98", R, "four-byte form cut at the end"},
      {"\xF0\x9F\x98"
       "A",
       R + "A", "four-byte form cut before ASCII"},
      {"\xC0\xAF", R + R, "overlong slash"},
      {"\xE0\x80\xAF", R + R + R, "overlong three-byte form"},
      {"\xED\xA0\x80", R + R + R, "surrogate"},
      {"\xF4\x90\x80\x80", R + R + R + R, "above U+10FFFF"},
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF", "U+10FFFF itself"},
      {"\xFE\xFF", R + R, "byte order marks of other encodings"},
      {std::string("a\0b", 3), std::string("a\0b", 3), "NUL is valid UTF-8"},
      // The example of the Unicode standard's chapter on substitution.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + R + R + R + "b" + R + "c" + R + R + "d", "Unicode's own example"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidUtf8(c.in), c.want) << c.what;
    // Text is valid exactly when replacement changes nothing, which also holds for U+FFFD given as
    // input.
    EXPECT_EQ(IsValidUtf8(c.in), c.in == c.want) << c.what;
    EXPECT_TRUE(IsValidUtf8(ValidUtf8(c.in))) << c.what;
  }
}

TEST(JsonTest, DumpReplacesInvalidUtf8InsteadOfThrowing) {
  nlohmann::json value = {
      {"name", "IMG\xFF.jpg"},
      {"tags", {"ok", "cut\xE2\x82"}},
      {"bad\xC0key", 1},
  };
  std::string text;
  ASSERT_NO_THROW(text = DumpJson(value));
  // nlohmann::json keeps keys sorted, so the damaged key leads although it was listed last. The
  // two bytes left of the cut three-byte form become one U+FFFD, not two.
  EXPECT_EQ(text, "{\"bad" + kFFFD + "key\":1,\"name\":\"IMG" + kFFFD +
                      ".jpg\",\"tags\":[\"ok\",\"cut" + kFFFD + "\"]}");
  // What was written reads back.
  auto back = ParseJson(text);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ((*back)["name"], "IMG" + kFFFD + ".jpg");
}

TEST(JsonTest, DumpLeavesValidTextAloneAndIndents) {
  nlohmann::json value = {{"caf\xC3\xA9", "\xE2\x82\xAC"}};
  EXPECT_EQ(DumpJson(value), "{\"caf\xC3\xA9\":\"\xE2\x82\xAC\"}");
  EXPECT_EQ(DumpJson(nlohmann::json::array({1}), 1), "[\n 1\n]");
}

TEST(JsonTest, PreparedTextIsWrittenAsItStandsAndNothingElseCountsAsPrepared) {
  // "photos" before "dirs" is an order nlohmann::json would not keep, so equality shows that the
  // text was not rebuilt from parsed values.
  const std::string text = R"({"photos":[[1,0,2,3,0,1]],"dirs":["/a \"b\""]})";
  EXPECT_EQ(DumpJson(PreparedJson(text)), text);
  // Empty text still counts as prepared: an optional holding an empty view, not nullopt. The view
  // points into the temporary value, which lives until the full expression ends.
  EXPECT_EQ(PreparedText(PreparedJson("")), std::optional<std::string_view>(""));
  // Near misses: the same text as an ordinary string, and binary values with no subtype or a
  // different one.
  for (const nlohmann::json& other :
       {nlohmann::json(text), nlohmann::json(nullptr), nlohmann::json::array(),
        nlohmann::json::binary({1, 2}), nlohmann::json::binary({1, 2}, 7)}) {
    EXPECT_FALSE(PreparedText(other)) << other.dump();
  }
}

TEST(JsonTest, ParseFailsWithoutThrowing) {
  // The entry with \xFF shows that parsing refuses invalid UTF-8, whereas dumping replaces it.
  const char* bad[] = {
      "", "{", "[1,", "{\"a\":}", "nul", "[1] x", "{\"a\":1,}", "\"\xFF\"", "01",
  };
  for (const char* text : bad) {
    Result<nlohmann::json> got;
    ASSERT_NO_THROW(got = ParseJson(text)) << text;
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_TRUE(got.error().Is(kInvalidArgument)) << text;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(got.error().message().rfind("invalid JSON", 0), 0u) << got.error().message();
    EXPECT_FALSE(ParseOrderedJson(text).has_value()) << text;
  }
}

TEST(JsonTest, ParseRefusesHostileNestingButNotDeepText) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The limit is inclusive: depth 512 passes and the 513th open bracket is refused, so the 100000
  // case never reaches the parser.
  EXPECT_TRUE(ParseJson(nested(512)).has_value());
  auto deep = ParseJson(nested(100000));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message(), "invalid JSON: nesting too deep");
  // Brackets inside strings (and escaped quotes) are text, not nesting.
  std::string in_text = "[\"" + std::string(2000, '[') + "\\\"" + std::string(2000, '{') + "\"]";
  auto text = ParseJson(in_text);
  ASSERT_TRUE(text.has_value()) << text.error().message();
  // 2000 brackets, one unescaped quote and 2000 braces make 4001. Had the escaped quote ended the
  // string for the depth count, the braces after it would have passed the limit.
  EXPECT_EQ((*text)[0].get<std::string>().size(), 4001u);
}

TEST(JsonTest, ParseOrderedKeepsKeyOrder) {
  const std::string text = R"({"zeta":1,"alpha":{"b":2,"a":3},"mid":[]})";
  auto ordered = ParseOrderedJson(text);
  ASSERT_TRUE(ordered.has_value());
  EXPECT_EQ(DumpJson(*ordered), text);
  auto plain = ParseJson(text);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(DumpJson(*plain), R"({"alpha":{"a":3,"b":2},"mid":[],"zeta":1})");
}

TEST(JsonTest, ListsEncodeAsArraysNeverNull) {
  EXPECT_EQ(DumpJson(JsonArray(std::vector<int>{})), "[]");
  EXPECT_EQ(DumpJson(JsonArray(std::vector<std::string>{"a", "b"})), R"(["a","b"])");
  // A default json is null and turns into an object on the first access by key.
  nlohmann::json record;
  record["roots"] = JsonArray(std::vector<std::string>{});
  EXPECT_EQ(DumpJson(record), R"({"roots":[]})");
}

TEST(JsonTest, FromJsonTurnsConversionErrorsIntoResults) {
  auto n = FromJson<int64_t>(nlohmann::json(42));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 42);
  auto ids = FromJson<std::vector<int64_t>>(nlohmann::json::array({1, 2, 3}));
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(ids->size(), 3u);

  // The last entry fails only at its second element, so one bad item fails the whole list.
  const nlohmann::json wrong[] = {"text", nlohmann::json::object(), nullptr,
                                  nlohmann::json::array({1, "two"})};
  for (const auto& v : wrong) {
    auto got = FromJson<std::vector<int64_t>>(v);
    ASSERT_FALSE(got.has_value()) << v.dump();
    EXPECT_TRUE(got.error().Is(kInvalidArgument));
  }
  // The key is present; its value "x" cannot become an int.
  auto missing = FromJson<std::map<std::string, int>>(nlohmann::json{{"a", "x"}});
  EXPECT_FALSE(missing.has_value());
}

}  // namespace
}  // namespace base
