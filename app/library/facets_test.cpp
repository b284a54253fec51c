#include "library/facets.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "library/test_library.h"

namespace library {
namespace {

using testing::LibraryTest;
using testing::ScopedTimeZone;

class FacetsTest : public LibraryTest {
 protected:
  Options Run(const Filter& filter) {
    auto o = FilterOptionsFor(*db_, filter);
    EXPECT_TRUE(o) << o.error().message();
    return o ? *o : Options{};
  }
};

TEST_F(FacetsTest, EmptyLibraryListsEveryTagWithZero) {
  int64_t b = AddTag("beach"), a = AddTag("Alps");
  AddPhoto({.path = "/x/hidden.jpg", .status = "pending"});
  auto o = FilterOptions(*db_);
  ASSERT_TRUE(o);
  EXPECT_EQ(ToJson(*o).dump(),
            nlohmann::json::parse(R"({"people":[],"tags":[{"id":)" + std::to_string(a) +
                                  R"(,"name":"Alps","cover":0,"photos":0},{"id":)" +
                                  std::to_string(b) +
                                  R"(,"name":"beach","cover":0,"photos":0}],)"
                                  R"("folders":[],"years":[],"undated":0})")
                .dump());
}

TEST_F(FacetsTest, PeopleFacetInAnyAndAllModes) {
  int64_t zoe = AddPerson("zoe"), ann = AddPerson("Ann"), bob = AddPerson("bob");
  int64_t hid = AddPerson("Hidden", true), lonely = AddPerson("Lonely");
  ASSERT_TRUE(db_->Exec("UPDATE persons SET cover_face_id = 42 WHERE id = ?", ann));
  int64_t p1 = AddAt(1), p2 = AddAt(2), p3 = AddAt(3);
  AddFace(p1, ann);
  AddFace(p1, ann);
  AddFace(p1, bob);
  AddFace(p2, ann);
  AddFace(p2, hid);
  AddFace(p3, zoe);
  AddFace(p3, lonely, 0.5, /*rejected=*/true);
  EXPECT_EQ(Run({}).people, (std::vector<Option>{{ann, "Ann", 42, 2}, {bob, "bob", 0, 1},
                                                 {zoe, "zoe", 0, 1}}));
  // Mode any: the chosen people do not narrow their own facet.
  EXPECT_EQ(Run({.people = {ann}, .people_mode = "any"}).people, Run({}).people);
  // Mode all: only people seen together with Ann, counted on photos with both.
  EXPECT_EQ(Run({.people = {ann}}).people,
            (std::vector<Option>{{ann, "Ann", 42, 2}, {bob, "bob", 0, 1}}));
}

TEST_F(FacetsTest, EachFacetIgnoresItsOwnDimension) {
  ScopedTimeZone tz("UTC");
  int64_t sea = AddTag("sea"), snow = AddTag("Snow");
  int64_t p2023 = AddPhoto({.path = "/r/a/1.jpg", .taken_at = 1'690'000'000});  // July 2023
  int64_t p2024 = AddPhoto({.path = "/r/a/2.jpg", .taken_at = 1'710'000'000});  // March 2024
  int64_t deep = AddPhoto({.path = "/r/a/b/3.jpg", .taken_at = 1'710'000'100});
  AddPhoto({.path = "/r/c/4.jpg", .taken_at = std::nullopt});
  AddPhoto({.path = "/r/c/5.jpg", .taken_at = -20});
  Tag(p2023, sea);
  Tag(p2024, sea);
  Tag(deep, snow);

  Options all = Run({});
  EXPECT_EQ(all.folders, (std::vector<Folder>{{"/r/a", 2}, {"/r/a/b", 1}, {"/r/c", 2}}));
  EXPECT_EQ(all.years, (std::vector<int64_t>{2024, 2023}));
  EXPECT_EQ(all.undated, 2);
  EXPECT_EQ(all.tags, (std::vector<Option>{{sea, "sea", 0, 2}, {snow, "Snow", 0, 1}}));

  Options in_folder = Run({.folder = "/r/a/b"});
  EXPECT_EQ(in_folder.folders, all.folders);
  EXPECT_EQ(in_folder.years, (std::vector<int64_t>{2024}));
  EXPECT_EQ(in_folder.undated, 0);
  EXPECT_EQ(in_folder.tags, (std::vector<Option>{{sea, "sea", 0, 0}, {snow, "Snow", 0, 1}}));

  Options in_2024 = Run({.from = 1'704'067'200, .to = 1'735'689'600});
  EXPECT_EQ(in_2024.years, all.years);
  EXPECT_EQ(in_2024.undated, all.undated);
  EXPECT_EQ(in_2024.folders, (std::vector<Folder>{{"/r/a", 1}, {"/r/a/b", 1}}));

  EXPECT_EQ(Run({.tags = {sea}, .tags_mode = "any"}).tags, all.tags);
  EXPECT_EQ(Run({.tags = {sea}}).tags,
            (std::vector<Option>{{sea, "sea", 0, 2}, {snow, "Snow", 0, 0}}));
}

TEST_F(FacetsTest, YearsFollowLocalTime) {
  // 31 December 2023 23:30 in Berlin is 22:30 UTC; in Tokyo the same instant is in 2024.
  AddAt(1704061800);
  {
    ScopedTimeZone tz("Europe/Berlin");
    EXPECT_EQ(Run({}).years, (std::vector<int64_t>{2023}));
  }
  {
    ScopedTimeZone tz("Asia/Tokyo");
    EXPECT_EQ(Run({}).years, (std::vector<int64_t>{2024}));
  }
}

}  // namespace
}  // namespace library
