/*
 * Checks the cleaning of tag names on its own, then creating, renaming, assigning and counting
 * tags against a real library database. The database tests share a fixture that makes tags through
 * EnsureTag() and reads the tables back with plain SQL, so they check the stored rows as well as
 * the returned results. Failure cases also check that nothing was left half written.
 */
#include "library/tags.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "library/test_library.h"

namespace library {
namespace {

using testing::LibraryTest;

TEST(CleanTag, CollapsesWhiteSpaceAndLimitsBytes) {
  struct Case {
    std::string in, want;
  };
  // The limit applies to the cleaned name: the 60 letters with two spaces on either side are 64
  // bytes going in and still pass.
  const Case good[] = {
      {"  summer   trip ", "summer trip"},
      {"\tsummer\n\ntrip\r", "summer trip"},
      {"a\u00A0b\u3000c\u2003", "a b c"},
      {"caf\u00e9", "caf\u00e9"},
      {std::string(60, 'a'), std::string(60, 'a')},
      {"  " + std::string(60, 'b') + "  ", std::string(60, 'b')},
  };
  for (const Case& c : good) {
    auto got = CleanTag(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  // Length is counted in bytes, not characters: 30 two-byte letters fill the limit of 60 exactly,
  // and a 31st makes 62 and fails.
  std::string thirty_two_byte, thirty_one_two_byte;
  for (int i = 0; i < 30; ++i) thirty_two_byte += "\u00e9";  // 2 bytes each: 60 bytes
  thirty_one_two_byte = thirty_two_byte + "\u00e9";          // 62 bytes
  ASSERT_TRUE(CleanTag(thirty_two_byte));
  struct Bad {
    std::string in;
    const char* message;
  };
  // In the last case the single inner space counts too: 30 + 1 + 30 is 61 bytes.
  const Bad bad[] = {
      {"", "enter a tag name"},
      {"   ", "enter a tag name"},
      {"\t\n \u00A0", "enter a tag name"},
      {std::string(61, 'a'), "that tag name is too long"},
      {thirty_one_two_byte, "that tag name is too long"},
      {std::string(30, 'a') + " " + std::string(30, 'b'), "that tag name is too long"},
  };
  for (const Bad& b : bad) {
    auto got = CleanTag(b.in);
    ASSERT_FALSE(got) << b.in;
    EXPECT_EQ(got.error().message(), b.message);
    EXPECT_TRUE(got.error().Is(base::kInvalidArgument));
  }
}

class TagsTest : public LibraryTest {
 protected:
  // Uses EXPECT because gtest's ASSERT macros need a function returning void. A failure is
  // recorded and 0 is returned.
  int64_t Ensure(std::string_view name) {
    auto id = EnsureTag(*db_, name);
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : 0;
  }
  std::string NameOf(int64_t id) {
    auto row = db_->QueryRow("SELECT name FROM tags WHERE id = ?", id);
    return row ? row->Text(0) : "";
  }
  // A failed query gives -1, which no COUNT(*) can equal, so it can't pass for an empty table.
  int64_t Count(const std::string& sql) {
    auto row = db_->QueryRow(sql);
    return row ? row->Int64(0) : -1;
  }
};

TEST_F(TagsTest, EnsureReusesATagInAnyLetterCaseAndKeepsItsSpelling) {
  int64_t id = Ensure("  summer   trip ");
  EXPECT_EQ(NameOf(id), "summer trip");
  EXPECT_EQ(Ensure("Summer Trip"), id);
  EXPECT_EQ(NameOf(id), "summer trip");
  EXPECT_NE(Ensure("winter"), id);
  auto bad = EnsureTag(*db_, "   ");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "enter a tag name");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tags"), 2);
}

TEST_F(TagsTest, SimultaneousCreationsOfOneNewNameGiveOneTag) {
  for (int round = 0; round < 5; ++round) {
    std::string name = "new tag " + std::to_string(round);
    // Each slot starts as a failure, so a thread that never stored its result is caught below. The
    // vector is not resized while the threads run, and each one writes only its own element.
    std::vector<base::Result<int64_t>> got(8, base::Fail("not run"));
    {
      // The jthreads join when this block ends, so the results are read only after all eight calls
      // have returned.
      std::vector<std::jthread> threads;
      for (size_t i = 0; i < got.size(); ++i) {
        // The index is captured by value because the loop changes it while earlier threads may
        // still be running; what is captured by reference outlives the threads.
        threads.emplace_back([&, i] {
          got[i] = EnsureTag(*db_, i % 2 ? name : "NEW TAG " + std::to_string(round));
        });
      }
    }
    for (const auto& r : got) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, *got[0]);
    }
  }
  // One tag for each of the five rounds, though every round asked for its name in two spellings.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tags"), 5);
}

TEST_F(TagsTest, RenameRefusesAnotherTagsNameInAnyCase) {
  int64_t beach = Ensure("beach"), sea = Ensure("sea");
  // The clash lookup leaves out the tag's own id, so a tag can change just the letter case of its
  // name.
  ASSERT_TRUE(RenameTag(*db_, beach, "Beach"));
  EXPECT_EQ(NameOf(beach), "Beach");
  auto clash = RenameTag(*db_, sea, " BEACH ");
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().message(), "a tag with that name already exists");
  EXPECT_TRUE(clash.error().Is(base::kExists));
  EXPECT_EQ(NameOf(sea), "sea");
  EXPECT_EQ(RenameTag(*db_, sea, "").error().message(), "enter a tag name");
  EXPECT_EQ(RenameTag(*db_, sea, std::string(61, 'x')).error().message(),
            "that tag name is too long");
  // An update that matches no row still succeeds, so an unknown id is no error and creates no tag.
  EXPECT_TRUE(RenameTag(*db_, 9999, "ocean"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tags WHERE name = 'ocean'"), 0);
}

TEST_F(TagsTest, SetTagAddsAndRemovesAllOrNothing) {
  int64_t tag = Ensure("beach");
  std::vector<int64_t> photos;
  for (int i = 0; i < 500; ++i) photos.push_back(AddAt(i + 1));
  // Tags 20 photos beforehand, at indexes 0 to 133 in steps of 7, so the bulk add meets existing
  // rows. It must skip those and end at 500.
  for (int i = 0; i < 20; ++i) Tag(photos[i * 7], tag);
  ASSERT_TRUE(SetTag(*db_, photos, tag, TagChange::kAdd));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM photo_tags"), 500);

  int64_t other = Ensure("other");
  // Neither photo carries `other`, so removing it deletes no rows and still succeeds.
  std::vector<int64_t> none = {photos[0], photos[1]};
  ASSERT_TRUE(SetTag(*db_, none, other, TagChange::kRemove));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM photo_tags"), 500);

  // An unknown photo part-way rolls the whole call back.
  std::vector<int64_t> with_unknown = {photos[0], photos[1], 987654, photos[2]};
  // The first two inserts succeed before the unknown id breaks the foreign key, which OR IGNORE
  // does not suppress. The count of 0 below shows that they were rolled back.
  auto failed = SetTag(*db_, with_unknown, other, TagChange::kAdd);
  ASSERT_FALSE(failed);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM photo_tags WHERE tag_id = " + std::to_string(other)), 0);
  EXPECT_FALSE(SetTag(*db_, none, 55555, TagChange::kAdd));

  std::vector<int64_t> first_ten(photos.begin(), photos.begin() + 10);
  ASSERT_TRUE(SetTag(*db_, first_ten, tag, TagChange::kRemove));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM photo_tags"), 490);
  // With an empty list the transaction commits without running a statement.
  ASSERT_TRUE(SetTag(*db_, {}, tag, TagChange::kAdd));
}

TEST_F(TagsTest, TagsOfCountsAmongTheAskedPhotosSortedByName) {
  // Created out of name order, so a result sorted by id would put beach before Alps and fail.
  int64_t beach = Ensure("beach"), alps = Ensure("Alps"), zoo = Ensure("zoo");
  int64_t a = AddAt(1), b = AddAt(2), c = AddAt(3), d = AddAt(4);
  Tag(a, beach);
  Tag(b, beach);
  Tag(c, alps);
  Tag(d, zoo);
  // Photo d is left out, so its tag zoo must not be reported, not even with a count of 0.
  std::vector<int64_t> three = {a, b, c};
  auto got = TagsOf(*db_, three);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (std::vector<TagCount>{{alps, "Alps", 1}, {beach, "beach", 2}}));
  // nlohmann::json keeps object keys sorted by default, hence count, id, name rather than the
  // order in which ToJson() lists them.
  EXPECT_EQ(ToJson(*got)[1].dump(),
            R"({"count":2,"id":)" + std::to_string(beach) + R"(,"name":"beach"})");
  EXPECT_EQ(ToJson(std::vector<TagCount>{}).dump(), "[]");
  std::vector<int64_t> untagged = {AddAt(5)};
  EXPECT_TRUE(TagsOf(*db_, untagged)->empty());
  EXPECT_TRUE(TagsOf(*db_, {})->empty());
}

}  // namespace
}  // namespace library
