/*
 * Pins down the text form of byte strings from both directions. Round trips feed the writer's
 * output to the parser and compare the values, while tables of hand-written JSON fix the exact
 * spelling, so a matching mistake in writer and parser would still show. Other tables hold input
 * that must be refused, with its error kind and message. The tests share no state and can run in
 * any order.
 */
#include "base/path_text.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "base/utf8.h"

namespace base {
namespace {

using nlohmann::json;

// The array holds 256 * (2 + 256) = 66048 names, so one parse covers them all and a failure
// reports the index of the name.
TEST(PathTextTest, EveryByteAndEveryPairOfBytesComesBackExactly) {
  json names = json::array();
  for (int a = 0; a < 256; a++) {
    const std::string one(1, static_cast<char>(a));
    names.push_back(one);
    names.push_back("caf" + one + ".jpg");
    // The pairs include well-formed characters, such as C3 A9, beside ill-formed ones, such as A9
    // C3, so both the plain and the escaped path are taken.
    for (int b = 0; b < 256; b++) names.push_back(one + static_cast<char>(b));
  }
  const std::string text = PageJsonText(names);
  EXPECT_TRUE(IsValidUtf8(text));
  auto back = ParsePageJson(text);
  ASSERT_TRUE(back) << back.error().message();
  // Must stop the test on a mismatch, because the loop below indexes the parsed array by the
  // positions in names.
  ASSERT_EQ(back->size(), names.size());
  for (size_t i = 0; i < names.size(); i++) ASSERT_EQ((*back)[i], names[i]) << "name " << i;
}

TEST(PathTextTest, WritesIllFormedBytesAsLoneLowSurrogates) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"/p/caf\xE9", R"("/p/caf\udce9")"},
      {"\xC5lborg.jpg", R"("\udcc5lborg.jpg")"},
      {"\xE2\x82", R"("\udce2\udc82")"},  // a cut sequence: byte by byte
      {"\xE2\x82"
       "A\xE2\x82\xAC",
       R"("\udce2\udc82A€")"},                      // then a whole one as it is
      {"\xC3\xC2\xA9", R"("\udcc3©")"},             // lead byte before a character
      {"\xED\xA0\x80", R"("\udced\udca0\udc80")"},  // an encoded surrogate
      {"\xC0\xAF", R"("\udcc0\udcaf")"},            // overlong slash
  };
  for (const auto& c : cases) {
    const std::string text = PageJsonText(json(c.bytes));
    EXPECT_EQ(text, c.text);
    EXPECT_TRUE(IsValidUtf8(text)) << c.text;
    // Parses the expected text, not the writer's output, so reading is still checked on its own
    // when the comparison above fails.
    auto back = ParsePageJson(c.text);
    ASSERT_TRUE(back) << c.text << ": " << back.error().message();
    EXPECT_EQ(back->get<std::string>(), c.bytes) << c.text;
  }
}

// All strings here must be well-formed, since dump() throws on invalid UTF-8 by default. The name
// with a NUL needs its length, 3 + 1 + 4 = 8, or it would end at the NUL.
TEST(PathTextTest, WellFormedTextIsWrittenAsTheOrdinaryWriterDoes) {
  // Names holding what looks like an escape are ordinary text and must stay so.
  const json value = {
      {"names",
       {"caf\xC3\xA9", "caf\\xE9", "caf\\udce9", "\xEF\xBF\xBD", "\xEF\x9F\xA9 private use",
        "tab\tquote\"back\\slash", std::string("nul\0byte", 8), "\x7F", "\xF0\x9F\x98\x80"}},
      {"n", 1.5},
      {"ok", true},
      {"none", nullptr},
  };
  EXPECT_EQ(PageJsonText(value), value.dump());
  auto back = ParsePageJson(PageJsonText(value));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, value);
}

// The expected text lists keys in sorted order, as nlohmann::json stores them. The pairs under
// "relink" start with strings and so form an object; those under "rows" start with numbers and
// stay arrays.
TEST(PathTextTest, MixedValuesEscapeStringsAndKeysAlike) {
  const json value = {
      {"relink", {{"/old/caf\xE9", "/new/\xC5lborg"}, {"/plain", "/x"}}},
      {"rows", {{1, "a\xFF"}, {2, "b"}}},
      {"count", 3},
  };
  const std::string text = PageJsonText(value);
  EXPECT_EQ(text, R"({"count":3,"relink":{"/old/caf\udce9":"/new/\udcc5lborg","/plain":"/x"},)"
                  R"("rows":[[1,"a\udcff"],[2,"b"]]})");
  auto back = ParsePageJson(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, value);
}

TEST(PathTextTest, ReadsTheFormsTheScriptEngineWrites) {
  struct Case {
    std::string text;
    std::string bytes;
  };
  const Case cases[] = {
      {R"(["caf\uDCE9"])", "caf\xE9"},              // upper-case hex
      {R"(["\ud83d\ude00"])", "\xF0\x9F\x98\x80"},  // a real pair is a character
      {R"(["\\udce9"])", "\\udce9"},                // an escaped backslash, then text
      {R"(["\u0000e9"])", std::string("\0e9", 3)},  // a real NUL before hex digits
      {R"(["\u0000\udce9"])", std::string("\0\xE9", 2)},
      {R"(["\"\udce9\""])", "\"\xE9\""},
      {R"({"k\udce9":"v"})", "k\xE9"},  // keys too
  };
  for (const auto& c : cases) {
    auto value = ParsePageJson(c.text);
    ASSERT_TRUE(value) << c.text << ": " << value.error().message();
    // The conditional yields a temporary json in both branches, which the const reference keeps
    // alive. For an object, the key of its first member is compared.
    const json& got = value->is_array() ? (*value)[0] : json(value->begin().key());
    EXPECT_EQ(got.get<std::string>(), c.bytes) << c.text;
  }
}

TEST(PathTextTest, RefusesEscapesTheWriterNeverMakes) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"(["\ud800"])", "invalid text: \\ud800 stands for no byte"},
      {R"(["\ud83dx"])", "invalid text: \\ud83d stands for no byte"},
      {R"(["\ud83d\u0041"])", "invalid text: \\ud83d stands for no byte"},
      {R"(["\udc41"])", "invalid text: \\udc41 stands for no byte"},
      {R"(["\udc00"])", "invalid text: \\udc00 stands for no byte"},
      {R"(["caf\udcc3\udca9"])", "invalid text: escaped bytes that spell UTF-8 characters"},
      {R"(["\udcf0\udc9f\udc98\udc80"])",
       "invalid text: escaped bytes that spell UTF-8 characters"},
      {R"({"\udcc3\udca9":1})", "invalid text: escaped bytes that spell UTF-8 characters"},
  };
  for (const auto& c : cases) {
    auto value = ParsePageJson(c.text);
    ASSERT_FALSE(value) << c.text;
    EXPECT_TRUE(value.error().Is(kInvalidText)) << c.text;
    EXPECT_EQ(value.error().message(), c.error) << c.text;
  }
  for (const char* text : {"", "[", R"(["\u12"])", R"(["\udce"])", "[\"a\"", "\"\\"}) {
    auto value = ParsePageJson(text);
    ASSERT_FALSE(value) << text;
    EXPECT_TRUE(value.error().Is(kInvalidArgument)) << text;
    EXPECT_EQ(value.error().message().rfind("invalid JSON", 0), 0u) << value.error().message();
  }
}

TEST(PathTextTest, PreparedTextPassesAsItStands) {
  EXPECT_EQ(PageJsonText(PreparedJson(R"({"dirs":["caf\udce9"]})")), R"({"dirs":["caf\udce9"]})");
}

// F4 90 80 80 would decode to 0x110000, just past the last code point, so all four bytes are
// escaped.
TEST(PathTextTest, AppendJsonStringMatchesTheValueWriter) {
  for (const std::string s : {"", "a\xE9", "\x01\x1F", "\xF4\x90\x80\x80"}) {
    std::string out;
    AppendJsonString(out, s);
    EXPECT_EQ(out, PageJsonText(json(s)));
  }
}

// The marker is for reading only: byte E9 and the typed text \xE9 come out alike, so the result
// cannot be turned back into a path.
TEST(PathTextTest, DisplayTextMarksEachIllFormedByteAsThePageDoes) {
  EXPECT_EQ(DisplayText("stat /p/caf\xE9: no such file"), "stat /p/caf\\xE9: no such file");
  EXPECT_EQ(DisplayText("\xE2\x82 caf\xC3\xA9"), "\\xE2\\x82 caf\xC3\xA9");
  EXPECT_EQ(DisplayText("caf\\xE9 \xEF\xBF\xBD"), "caf\\xE9 \xEF\xBF\xBD");
}

}  // namespace
}  // namespace base
