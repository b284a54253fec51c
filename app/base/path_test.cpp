/*
 * Checks the lexical path functions against tables of inputs and exact expected texts, with the
 * input printed on failure. Cleaning has the largest table, since joining and taking the parent
 * rely on it; their own tables concentrate on empty elements, doubled slashes and the root. No
 * test touches the file system, so the paths need not exist.
 */
#include "base/path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base {
namespace {

struct Case {
  const char* in;
  const char* want;
};

// The cases of Go's own path/filepath tests, so stored paths compare the same way.
const Case kCleanCases[] = {
    // already clean
    {"abc", "abc"},
    {"abc/def", "abc/def"},
    {"a/b/c", "a/b/c"},
    {".", "."},
    {"..", ".."},
    {"../..", "../.."},
    {"../../abc", "../../abc"},
    {"/abc", "/abc"},
    {"/", "/"},
    // empty is the current folder
    {"", "."},
    // trailing slashes go
    {"abc/", "abc"},
    {"abc/def/", "abc/def"},
    {"a/b/c/", "a/b/c"},
    {"./", "."},
    {"../", ".."},
    {"../../", "../.."},
    {"/abc/", "/abc"},
    // doubled slashes go
    {"abc//def//ghi", "abc/def/ghi"},
    {"abc//", "abc"},
    {"//abc", "/abc"},
    {"///", "/"},
    // "." elements go
    {"abc/./def", "abc/def"},
    {"/./abc/def", "/abc/def"},
    {"abc/.", "abc"},
    // ".." elements go with their parent
    {"abc/def/ghi/../jkl", "abc/def/jkl"},
    {"abc/def/../ghi/../jkl", "abc/jkl"},
    {"abc/def/..", "abc"},
    {"abc/def/../..", "."},
    {"/abc/def/../..", "/"},
    {"abc/def/../../..", ".."},
    {"/abc/def/../../..", "/"},
    {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
    {"/../abc", "/abc"},
    {"a/../b:/../../c", "../c"},
    // combinations
    {"abc/./../def", "def"},
    {"abc//./../def", "def"},
    {"abc/../../././../def", "../../def"},
    // names that only look like dots
    {"/a/.../b", "/a/.../b"},
    {"/a/..b/c", "/a/..b/c"},
    {"/a/b../..", "/a"},
    {".a/./", ".a"},
    // photo paths as they come from a walk
    {"/Users/ann/Pictures//2024/./IMG 0001.JPG", "/Users/ann/Pictures/2024/IMG 0001.JPG"},
};

TEST(PathTest, CleanMatchesGoTable) {
  for (const auto& c : kCleanCases) {
    // A new row must have a want that is itself clean, because the second check feeds the result
    // through CleanPath again and expects no change.
    EXPECT_EQ(CleanPath(c.in), c.want) << "CleanPath(\"" << c.in << "\")";
    // Cleaning is idempotent.
    EXPECT_EQ(CleanPath(CleanPath(c.in)), c.want) << "twice: \"" << c.in << "\"";
  }
}

TEST(PathTest, JoinSkipsEmptyElementsAndCleans) {
  struct JoinCase {
    std::vector<std::string_view> elements;
    const char* want;
  };
  // Cleaning runs on the joined text, so ".." reaches across elements: "/x" and "../../etc" join
  // to "/x/../../etc", where the second ".." has nothing left to drop at the root, giving "/etc".
  // Likewise "a" and "/b" join to "a//b" and clean to "a/b"; a leading slash in a later element
  // does not restart the path.
  const JoinCase cases[] = {
      {{}, ""},
      {{""}, ""},
      {{"/"}, "/"},
      {{"a"}, "a"},
      {{"a", "b"}, "a/b"},
      {{"a", ""}, "a"},
      {{"", "b"}, "b"},
      {{"/", "a"}, "/a"},
      {{"/", "a/b"}, "/a/b"},
      {{"/", ""}, "/"},
      {{"/a", "b"}, "/a/b"},
      {{"a", "/b"}, "a/b"},
      {{"/a", "/b"}, "/a/b"},
      {{"a/", "b"}, "a/b"},
      {{"a/", ""}, "a"},
      {{"", ""}, ""},
      {{"/", "a", "b"}, "/a/b"},
      {{"//", "a"}, "/a"},
      {{"/x", "../../etc"}, "/etc"},
  };
  for (const auto& c : cases) {
    std::string got;
    // JoinPath takes an initializer_list, whose length is fixed where it is written, so each
    // element count needs its own call. The default branch reads exactly three elements: a longer
    // row would lose its tail, so add a branch before adding one.
    switch (c.elements.size()) {
      case 0:
        got = JoinPath({});
        break;
      case 1:
        got = JoinPath({c.elements[0]});
        break;
      case 2:
        got = JoinPath({c.elements[0], c.elements[1]});
        break;
      default:
        got = JoinPath({c.elements[0], c.elements[1], c.elements[2]});
        break;
    }
    std::string shown;
    for (auto e : c.elements) shown += "\"" + std::string(e) + "\" ";
    EXPECT_EQ(got, c.want) << "JoinPath(" << shown << ")";
  }
}

TEST(PathTest, DirAndBase) {
  struct Split {
    const char* in;
    const char* dir;
    const char* base;
  };
  // Parent and last element need not add up to the input. For "x/" the parent is the text up to
  // the last slash, cleaned to "x", while the last element is found after trailing slashes go,
  // which is also "x".
  const Split cases[] = {
      {"", ".", "."},           {".", ".", "."},         {"/.", "/", "."},
      {"/", "/", "/"},          {"////", "/", "/"},      {"/foo", "/", "foo"},
      {"x/", "x", "x"},         {"abc", ".", "abc"},     {"abc/def", "abc", "def"},
      {"a/b/.x", "a/b", ".x"},  {"a/b/c.", "a/b", "c."}, {"a/b/c.x", "a/b", "c.x"},
      {"/a//b//", "/a/b", "b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DirPath(c.in), c.dir) << "DirPath(\"" << c.in << "\")";
    EXPECT_EQ(BasePath(c.in), c.base) << "BasePath(\"" << c.in << "\")";
  }
}

TEST(PathTest, IsAbs) {
  EXPECT_TRUE(IsAbsPath("/"));
  EXPECT_TRUE(IsAbsPath("/a/b"));
  // The empty path has no first character to read, so it must be ruled out before the slash test.
  EXPECT_FALSE(IsAbsPath(""));
  EXPECT_FALSE(IsAbsPath("a/b"));
  EXPECT_FALSE(IsAbsPath("./a"));
}

}  // namespace
}  // namespace base
