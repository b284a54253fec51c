// The People screens' queries on real libraries: what they count, list and leave out, and their
// orders.
#include <gtest/gtest.h>

#include "people/grouper_fixture.h"

namespace people {
namespace {

using testing::Embeddings;
using testing::FaceSpec;

class QueriesTest : public testing::PeopleLibrary {
 protected:
  // Inside the fixture this name hides the type Face, which is why the tests write people::Face
  // for the record.
  std::int64_t Face(const FaceSpec& spec = {}) { return AddLoneFace(gen_.Centre(), spec); }
  // Keeps the order of the result, so comparing the ids checks the sorting as well as the
  // selection.
  std::vector<std::int64_t> Ids(const std::vector<people::Face>& faces) {
    std::vector<std::int64_t> out;
    for (const auto& f : faces) out.push_back(f.id);
    return out;
  }
  Embeddings gen_{16, 5};
};

TEST_F(QueriesTest, AnEmptyLibraryHasAnEmptyOverview) {
  auto overview = grouper_->Overview();
  ASSERT_TRUE(overview) << overview.error().message();
  EXPECT_TRUE(overview->people.empty());
  EXPECT_TRUE(overview->groups.empty());
  EXPECT_EQ(overview->ungrouped, 0);
  EXPECT_EQ(overview->total, 0);
  // The JSON object sorts its keys, so "groups" comes first although ToJson names "people" first.
  EXPECT_EQ(ToJson(*overview).dump(), R"({"groups":[],"people":[],"total":0,"ungrouped":0})");
  auto next = grouper_->NextToConfirm(0);
  ASSERT_TRUE(next);
  // Nobody to confirm is not an error: the query finds no row and a default Person with id 0 comes
  // back.
  EXPECT_EQ(next->id, 0);
  auto names = grouper_->Names();
  ASSERT_TRUE(names);
  EXPECT_TRUE(names->empty());
}

// anna and Bert tie at 10 faces. The overview compares bytes, where "B" comes before "a"; Names
// ignores case and puts anna first.
TEST_F(QueriesTest, PeopleSortByFacesThenNameInByteOrderAndNamesIgnoreLetterCase) {
  std::int64_t anna = AddPerson("anna");
  std::int64_t bert = AddPerson("Bert");
  std::int64_t carl = AddPerson("Carl");
  for (int i = 0; i < 10; ++i) {
    Face({.person = anna, .assigned_by = "user"});
    Face({.person = bert, .assigned_by = "user"});
  }
  // Carl: 11 faces on 2 photos, 3 of them waiting for confirmation.
  std::int64_t photo1 = AddPhoto();
  std::int64_t photo2 = AddPhoto();
  // The odd numbers put 5 faces on photo1 and the even ones 6 on photo2, so the photo count must
  // drop duplicates to reach 2. Faces 0, 1 and 2 are the waiting ones.
  for (int i = 0; i < 11; ++i) {
    AddFace(i % 2 ? photo1 : photo2, gen_.Centre(),
            {.person = carl, .assigned_by = i < 3 ? "auto" : "user"});
  }
  // Hiding a person removes it neither from the overview nor from the names; both only pass the
  // flag on.
  Exec("UPDATE persons SET hidden=1 WHERE id=?", carl);
  auto overview = grouper_->Overview();
  ASSERT_TRUE(overview);
  ASSERT_EQ(overview->people.size(), 3u);
  EXPECT_EQ(overview->people[0].id, carl);
  EXPECT_EQ(overview->people[1].id, bert);
  EXPECT_EQ(overview->people[2].id, anna);
  const Person& c = overview->people[0];
  EXPECT_EQ(c.faces, 11);
  EXPECT_EQ(c.photos, 2);
  EXPECT_EQ(c.auto_, 3);
  EXPECT_TRUE(c.hidden);
  // 10 + 10 + 11: waiting matches count as usable faces too.
  EXPECT_EQ(overview->total, 31);
  auto names = grouper_->Names();
  ASSERT_TRUE(names);
  ASSERT_EQ(names->size(), 3u);
  EXPECT_EQ((*names)[0].name, "anna");
  EXPECT_EQ((*names)[1].name, "Bert");
  // Names fills in only id, name, cover and the hidden flag, so the count stays 0 although Carl
  // has 11 faces.
  EXPECT_EQ((*names)[2].faces, 0);
  EXPECT_TRUE((*names)[2].hidden);
}

// Gives one person four faces, each unusable for a different reason: a hidden copy, an exclusion,
// a rejection and a photo that is not done. One condition missing from the filter would bring the
// person into the overview.
TEST_F(QueriesTest, APersonSeenOnlyOnHiddenCopiesOrExcludedFacesIsOnlyInTheNames) {
  std::int64_t keeper = AddPhoto();
  std::int64_t copy = AddPhoto();
  // Both photos share a digest; the keeper's row points at itself and the copy's at the keeper,
  // which is what makes the second photo a hidden copy.
  Exec("INSERT INTO photo_fingerprints(photo_id, digest, keeper_id) VALUES(?, 'd', ?), (?, 'd', ?)",
       keeper, keeper, copy, keeper);
  std::int64_t ghost = AddPerson("Ghost");
  AddFace(copy, gen_.Centre(), {.person = ghost, .assigned_by = "user"});
  Face({.person = ghost, .assigned_by = "user", .excluded = "too small"});
  Face({.person = ghost, .assigned_by = "user", .rejected = true});
  AddFace(AddPhoto("failed"), gen_.Centre(), {.person = ghost, .assigned_by = "user"});
  auto overview = grouper_->Overview();
  ASSERT_TRUE(overview);
  EXPECT_TRUE(overview->people.empty());
  EXPECT_EQ(overview->total, 0);
  auto names = grouper_->Names();
  ASSERT_TRUE(names);
  ASSERT_EQ(names->size(), 1u);
  EXPECT_EQ((*names)[0].id, ghost);
}

TEST_F(QueriesTest, GroupsShowTheirSixBestFacesAndLooseFacesCountAsUngrouped) {
  std::vector<std::int64_t> big;
  for (double q : {0.5, 0.9, 0.7, 0.9, 0.6, 0.8, 0.55, 0.95}) {
    // Eight faces for a sample of six: those of quality 0.5 and 0.55 drop out of the sample but
    // still count in the group's size.
    big.push_back(Face({.quality = q, .cluster = 12}));
  }
  // Groups 3 and 2 have two faces each, so the smaller id decides. Group 3 is stored first, so
  // keeping the order of storage would fail the test.
  std::int64_t small1 = Face({.cluster = 3});
  Face({.cluster = 3});
  std::int64_t same_size = Face({.cluster = 2});
  Face({.cluster = 2});
  Face({.loose = true});
  Face();
  auto overview = grouper_->Overview();
  ASSERT_TRUE(overview);
  ASSERT_EQ(overview->groups.size(), 3u);
  EXPECT_EQ(overview->groups[0].id, 12);
  EXPECT_EQ(overview->groups[0].faces, 8);
  // Quality 0.95, the two of 0.9 by id, 0.8, 0.7, 0.6.
  EXPECT_EQ(overview->groups[0].sample,
            (std::vector<std::int64_t>{big[7], big[1], big[3], big[5], big[2], big[4]}));
  EXPECT_EQ(overview->groups[1].id, 2);
  EXPECT_EQ(overview->groups[2].id, 3);
  // The loose face and the plain one: neither has a person or a group.
  EXPECT_EQ(overview->ungrouped, 2);
  // 8 + 2 + 2 faces in groups and 2 ungrouped.
  EXPECT_EQ(overview->total, 14);
  (void)small1;
  (void)same_size;
}

TEST_F(QueriesTest, APersonsFacesListConfirmedBeforeWaitingAndWaitingByScore) {
  std::int64_t p = AddPerson("P");
  // Has no stored score, so the query reads it as -2 and it sorts behind the match of 0.66.
  std::int64_t unscored = Face({.person = p, .assigned_by = "auto"});
  std::int64_t low = Face({.person = p, .assigned_by = "auto", .score = 0.66});
  std::int64_t high = Face({.person = p, .assigned_by = "auto", .score = 0.9});
  std::int64_t confirmed_low = Face({.quality = 0.5, .person = p, .assigned_by = "user"});
  std::int64_t confirmed_high = Face({.quality = 0.8, .person = p, .assigned_by = "user"});
  // An accepted match stays among the automatic ones, because the order looks at assigned_by and
  // not at accepted. It keeps its place between 0.9 and the unscored face.
  Exec("UPDATE faces SET accepted=1 WHERE id=?", low);
  std::int64_t photo = Int("SELECT photo_id FROM faces WHERE id=?", high);
  // The modification time is stored in nanoseconds. The integer division cuts off the fraction, so
  // 1690000000.999999999 must read as 1690000000 and not be rounded up.
  Exec("UPDATE photos SET taken_at=1700000000, mtime=1690000000999999999 WHERE id=?", photo);
  auto faces = grouper_->Faces("person", p);
  ASSERT_TRUE(faces) << faces.error().message();
  // Confirmed faces all have score 0, which leaves quality to order them: 0.8 before 0.5.
  EXPECT_EQ(Ids(*faces),
            (std::vector<std::int64_t>{confirmed_high, confirmed_low, high, low, unscored}));
  const people::Face& h = (*faces)[2];
  EXPECT_EQ(h.photo, photo);
  EXPECT_EQ(h.taken_at, 1700000000);
  EXPECT_EQ(h.modified_at, 1690000000);
  EXPECT_EQ(h.assigned_by, "auto");
  EXPECT_EQ(h.person, p);
  EXPECT_DOUBLE_EQ(h.score, 0.9);
  EXPECT_FALSE(h.accepted);
  EXPECT_TRUE((*faces)[3].accepted);
  EXPECT_EQ((*faces)[4].score, -2);
  EXPECT_EQ((*faces)[0].score, 0);
  EXPECT_EQ((*faces)[0].taken_at, 0);
  // accepted is false even though the user assigned this face: the query sets it only for
  // automatic matches that were accepted.
  EXPECT_EQ(ToJson((*faces)[0]).dump(),
            fmt::format(R"({{"accepted":false,"assignedBy":"user","id":{},"modifiedAt":1600000000,)"
                        R"("person":{},"photo":{},"quality":0.8,"score":0.0,"takenAt":0}})",
                        confirmed_high, p, (*faces)[0].photo));
}

TEST_F(QueriesTest, GroupAndUngroupedViewsSelectTheirFaces) {
  std::int64_t p = AddPerson("P");
  std::int64_t grouped = Face({.cluster = 4});
  // Still carries cluster 4 but belongs to a person, so the group's view must leave it out.
  Face({.person = p, .assigned_by = "auto", .cluster = 4});
  std::int64_t loose = Face({.loose = true});
  // Stored after the loose face but listed before it, since quality goes before id.
  std::int64_t plain = Face({.quality = 0.95});
  auto group = grouper_->Faces("group", 4);
  ASSERT_TRUE(group);
  EXPECT_EQ(Ids(*group), std::vector<std::int64_t>{grouped});
  // Any kind other than exactly "group" or "person" selects the ungrouped faces, so the capital in
  // "Person" matters. The id 4 is ignored there: that query has no placeholder to bind it to.
  for (std::string kind : {"", "ungrouped", "Person"}) {
    auto rest = grouper_->Faces(kind, 4);
    ASSERT_TRUE(rest);
    EXPECT_EQ(Ids(*rest), (std::vector<std::int64_t>{plain, loose}));
  }
}

TEST_F(QueriesTest, NextToConfirmPicksTheVisiblePersonWithTheMostWaitingMatches) {
  std::int64_t anna = AddPerson("anna");
  std::int64_t bert = AddPerson("Bert");
  std::int64_t hidden = AddPerson("Hidden");
  for (std::int64_t p : {anna, bert}) {
    for (int i = 0; i < 2; ++i) Face({.person = p, .assigned_by = "auto"});
  }
  // Five waiting matches would win on count, so only the hidden flag keeps this person from being
  // offered.
  for (int i = 0; i < 5; ++i) Face({.person = hidden, .assigned_by = "auto"});
  Exec("UPDATE persons SET hidden=1 WHERE id=?", hidden);
  // Accepted matches do not wait.
  std::int64_t accepted = Face({.person = anna, .assigned_by = "auto"});
  // Were accepted matches counted, anna would have 3 against Bert's 2 and come first.
  Exec("UPDATE faces SET accepted=1 WHERE id=?", accepted);
  auto next = grouper_->NextToConfirm(0);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->id, bert);  // equal counts: byte order of the names
  EXPECT_EQ(next->auto_, 2);
  // Passing the person just shown moves on to the next one, here anna with the same count.
  auto after = grouper_->NextToConfirm(bert);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->id, anna);
  // Bert now has nothing waiting, anna is skipped and the third person is hidden, so no row is
  // left.
  Exec("DELETE FROM faces WHERE person_id=? AND accepted=0", bert);
  auto only = grouper_->NextToConfirm(anna);
  ASSERT_TRUE(only);
  EXPECT_EQ(only->id, 0);
}

}  // namespace
}  // namespace people
