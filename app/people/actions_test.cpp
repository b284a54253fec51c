// The review actions on real libraries: what each does to faces, persons and rejections, their
// errors, all-or-nothing transactions, undo, and an action racing a recognition run.
#include "people/actions.h"

#include <gtest/gtest.h>

#include <atomic>

#include "people/grouper_fixture.h"

namespace people {
namespace {

using testing::Embeddings;
using testing::FaceSpec;

// Runs each name through CleanName. A case with an error must fail with that text and
// kInvalidArgument; the others must succeed within the byte limit.
TEST(CleanName, JoinsWordsWithSingleSpacesAndLimitsTheBytes) {
  struct Case {
    std::string in;
    std::string out;  // empty: the error below
    std::string error;
  };
  // A space and one letter after the 78 bring a name to the limit of 80; a space and two letters
  // make 81.
  const std::string a78(78, 'a');
  const std::vector<Case> cases = {
      {"Anna", "Anna", ""},
      {"  Anna   Maria\t", "Anna Maria", ""},
      {"Anna\n\u00a0Maria\u3000Roe", "Anna Maria Roe", ""},
      {"", "", kEnterName},
      {" \t\u2003 ", "", kEnterName},
      // 80 bytes after cleaning pass, 81 do not; the spaces that cleaning removes do not count.
      {a78 + "    b", a78 + " b", ""},
      {a78 + "  bc", "", kNameTooLong},
      {std::string(40, ' ') + a78 + "xy", a78 + "xy", ""},
      // Bytes, not letters: forty two-byte letters fill it.
      {[] {
         // 40 letters of two bytes are exactly 80 bytes. `out` is left empty here, so only success
         // and the length are checked.
         std::string s;
         for (int i = 0; i < 40; ++i) s += "\u00e9";
         return s;
       }(),
       "", ""},
      {[] {
         std::string s;
         for (int i = 0; i < 41; ++i) s += "\u00e9";
         return s;
       }(),
       "", kNameTooLong},
      // Bytes that are not UTF-8 are kept as they are.
      {"a\xff b", "a\xff b", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto cleaned = CleanName(c.in);
    if (!c.error.empty()) {
      ASSERT_FALSE(cleaned);
      EXPECT_EQ(cleaned.error().message(), c.error);
      EXPECT_TRUE(cleaned.error().Is(base::kInvalidArgument));
    } else {
      ASSERT_TRUE(cleaned) << cleaned.error().message();
      if (!c.out.empty()) {
        EXPECT_EQ(*cleaned, c.out);
      }
      EXPECT_LE(cleaned->size(), kMaxNameBytes);
    }
  }
}

// A library with one shared centre for embeddings, and helpers that add faces in a given state and
// read back what an action did to them.
class ActionsTest : public testing::PeopleLibrary {
 protected:
  void SetUp() override {
    PeopleLibrary::SetUp();
    centre_ = gen_.Centre();
  }
  // Places each face near the one centre, so the faces resemble each other; tests that need two
  // looks make their own centres.
  std::int64_t Face(const FaceSpec& spec = {}) {
    return AddLoneFace(gen_.Near(centre_, 0.3), spec);
  }
  std::int64_t Confirmed(std::int64_t person, double quality = 0.9) {
    return Face({.quality = quality, .person = person, .assigned_by = "user"});
  }
  std::int64_t Waiting(std::int64_t person) {
    return Face({.person = person, .assigned_by = "auto"});
  }

  // The counter that Act raises by one in each successful action; a test reads it before and after
  // to see whether the stored grouping was marked as out of date.
  std::int64_t Generation() { return Int("SELECT generation FROM recognition_inputs WHERE id=1"); }
  // Everything an action may touch.
  std::string People() {
    // Comparing this text before and after shows that nothing changed, or that an undo was
    // complete. The ORDER BY clauses keep it the same for the same rows.
    return Dump(
               "SELECT id, person_id, cluster_id, assigned_by, accepted, rejected, loose "
               "FROM faces ORDER BY id") +
           Dump("SELECT id, name, cover_face_id, hidden FROM persons ORDER BY id") +
           Dump("SELECT face_id, person_id FROM face_rejects ORDER BY face_id, person_id");
  }
  testing::Stored Of(std::int64_t face) { return Faces()[face]; }
  std::int64_t Loose(std::int64_t face) { return Int("SELECT loose FROM faces WHERE id=?", face); }
  bool Rejected(std::int64_t face, std::int64_t person) {
    return Int("SELECT COUNT(*) FROM face_rejects WHERE face_id=? AND person_id=?", face, person) ==
           1;
  }
  bool PersonExists(std::int64_t person) {
    return Int("SELECT COUNT(*) FROM persons WHERE id=?", person) == 1;
  }

  Embeddings gen_{16, 3};
  std::vector<float> centre_;
};

TEST_F(ActionsTest, NamingFacesConfirmsThemAsOnePersonWhateverTheLetterCase) {
  // One face in a group and one loose: naming has to clear both states.
  std::int64_t grouped = Face({.cluster = 5, .loose = false});
  std::int64_t loose = Face({.loose = true});
  std::int64_t gen = Generation();
  std::uint64_t rev = grouper_->Revision();
  auto person = grouper_->NameFaces(std::vector<std::int64_t>{grouped, loose}, "  Anna   Roe ");
  ASSERT_TRUE(person) << person.error().message();
  EXPECT_EQ(Text("SELECT name FROM persons WHERE id=?", *person), "Anna Roe");
  for (std::int64_t f : {grouped, loose}) {
    EXPECT_EQ(Of(f), (testing::Stored{*person, 0, "user", false, std::nullopt}));
    EXPECT_EQ(Loose(f), 0);
  }
  // Regrouping the loose face is an input change of its own (the triggers count it).
  EXPECT_EQ(Generation(), gen + 2);
  // The revision counts actions and not changed rows, so it goes up by one for the two faces.
  EXPECT_EQ(grouper_->Revision(), rev + 1);
  // The cover is the best confirmed face.
  EXPECT_GT(Int("SELECT cover_face_id FROM persons WHERE id=?", *person), 0);

  std::int64_t more = Face();
  // Read again after the new face is in, so that only the action is counted: one step, from Act
  // itself.
  gen = Generation();
  auto again = grouper_->NameFaces(std::vector<std::int64_t>{more}, "anna ROE");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *person);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM persons"), 1);
  EXPECT_EQ(Generation(), gen + 1);
}

TEST_F(ActionsTest, CoverIsTheBestConfirmedFaceAndAValidCoverStays) {
  std::int64_t p = AddPerson("P");
  // Has the highest quality of the three but is only a match, so it must lose to the confirmed
  // 0.8.
  std::int64_t waiting = Face({.quality = 0.99, .person = p, .assigned_by = "auto"});
  std::int64_t low = Confirmed(p, 0.5);
  std::int64_t high = Confirmed(p, 0.8);
  // An action without faces changes no assignment; it is a way to run Act's follow-up steps alone.
  ASSERT_TRUE(grouper_->AssignFaces({}, p));
  EXPECT_EQ(Int("SELECT cover_face_id FROM persons WHERE id=?", p), high);
  Exec("UPDATE persons SET cover_face_id=? WHERE id=?", low, p);
  // The cover is now a confirmed but poorer face. It is still valid, so Act must not exchange it
  // for the better one.
  ASSERT_TRUE(grouper_->AssignFaces({}, p));
  EXPECT_EQ(Int("SELECT cover_face_id FROM persons WHERE id=?", p), low);
  // A cover that became "not a face" is replaced.
  ASSERT_TRUE(grouper_->NotAFace(std::vector<std::int64_t>{low}));
  EXPECT_EQ(Int("SELECT cover_face_id FROM persons WHERE id=?", p), high);
  (void)waiting;
}

TEST_F(ActionsTest, MovingAFaceRecordsTheRejectionAndSplitsThePersonItLeft) {
  std::int64_t p = AddPerson("P");
  std::int64_t q = AddPerson("Q");
  std::int64_t f = Confirmed(q);
  std::int64_t other = Confirmed(q);
  // P once rejected this face, and the move to P below has to overrule that.
  Exec("INSERT INTO face_rejects(face_id, person_id) VALUES(?, ?)", f, p);
  auto split = grouper_->MoveSplit(std::vector<std::int64_t>{f}, "p");
  ASSERT_TRUE(split) << split.error().message();
  EXPECT_EQ(split->first, p);
  EXPECT_EQ(Of(f).person, p);
  EXPECT_TRUE(Rejected(f, q));
  EXPECT_FALSE(Rejected(f, p));  // confirming drops the rejection for P
  EXPECT_EQ(Of(other).person, q);
  // The last face of Q moves: Q is gone.
  ASSERT_TRUE(grouper_->AssignFaces(std::vector<std::int64_t>{other}, p));
  EXPECT_FALSE(PersonExists(q));
  // A missing face changes nothing.
  ASSERT_TRUE(grouper_->AssignFaces(std::vector<std::int64_t>{123456}, p));
}

TEST_F(ActionsTest, ErrorsComeBeforeAnyChange) {
  std::int64_t anna = AddPerson("Anna");
  std::int64_t bert = AddPerson("Bert");
  std::int64_t f = Confirmed(anna);
  Confirmed(bert);
  // Gives group 7 a member, so that the "group name" case fails for the blank name and not for an
  // empty group.
  std::int64_t grouped = Face({.cluster = 7});
  const std::vector<std::int64_t> none;
  const std::vector<std::int64_t> one{f};
  struct Case {
    std::string what;
    std::function<base::Status()> act;
    std::string error;
  };
  // Drops the value of a result and keeps the error, so operations with different return types fit
  // one table.
  auto status = [](auto result) -> base::Status {
    if (!result) return base::Fail(result.error());
    return base::Ok();
  };
  const std::vector<Case> cases = {
      {"name, no faces", [&] { return status(grouper_->NameFaces(none, "X")); }, kNoFacesChosen},
      {"name first", [&] { return status(grouper_->NameFaces(none, "  ")); }, kEnterName},
      {"long name", [&] { return status(grouper_->MoveSplit(one, std::string(81, 'x'))); },
       kNameTooLong},
      {"group name", [&] { return status(grouper_->NameGroup(7, "")); }, kEnterName},
      {"changed group", [&] { return status(grouper_->NameGroup(8, "X")); }, kGroupChanged},
      {"assign to nobody", [&] { return grouper_->AssignFaces(one, 999); }, kNoSuchPerson},
      {"review nothing", [&] { return grouper_->Review(anna, none, none); }, kNoFacesChosen},
      {"review nobody", [&] { return status(grouper_->ReviewSplit(999, one, none)); },
       kNoSuchPerson},
      {"undo nothing", [&] { return grouper_->Unreview(anna, none, none); }, kNothingToUndo},
      {"undo nobody", [&] { return grouper_->Unreview(999, one, none); }, kNoSuchPerson},
      {"ungroup nobody", [&] { return grouper_->Ungroup(999); }, kNoSuchPerson},
      {"merge self", [&] { return grouper_->Merge(anna, anna); }, kChooseDifferent},
      {"merge from nobody", [&] { return grouper_->Merge(999, anna); }, kNoSuchPerson},
      {"merge into nobody", [&] { return grouper_->Merge(anna, 999); }, kNoSuchPerson},
      {"rename taken", [&] { return grouper_->Rename(anna, " bert"); }, kNameTaken},
      {"rename nobody", [&] { return grouper_->Rename(999, "Carl"); }, kNoSuchPerson},
      {"rename empty", [&] { return grouper_->Rename(anna, "\t"); }, kEnterName},
  };
  const std::string before = People();
  const std::int64_t gen = Generation();
  const std::uint64_t rev = grouper_->Revision();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = c.act();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
    // Checked after each case. Some errors arise inside the transaction, as with an unknown
    // person, so this also covers the rollback.
    EXPECT_EQ(People(), before);
    EXPECT_EQ(Generation(), gen);
    EXPECT_EQ(grouper_->Revision(), rev);
  }
  auto taken = grouper_->Rename(anna, "BERT");
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().Is(kNameTakenKind));
  (void)grouped;
}

TEST_F(ActionsTest, AFailingStatementRollsTheWholeActionBack) {
  std::int64_t p = AddPerson("P");
  std::int64_t q = AddPerson("Q");
  std::vector<std::int64_t> faces;
  // All three faces belong to Q, so each move records a rejection and the second one meets the
  // trigger below.
  for (int i = 0; i < 3; ++i) faces.push_back(Confirmed(q));
  const std::string before = People();
  const std::int64_t gen = Generation();
  const std::uint64_t rev = grouper_->Revision();
  // Once in the body (the rejection of the second face), once after it (the generation).
  Exec("CREATE TEMP TRIGGER fail_reject BEFORE INSERT ON face_rejects WHEN NEW.face_id=" +
       std::to_string(faces[1]) + " BEGIN SELECT RAISE(ABORT, 'reject failed'); END");
  // The first face has been moved by the time the second fails, so the unchanged dump shows a real
  // rollback.
  auto moved = grouper_->AssignFaces(faces, p);
  // A temporary trigger lives on one connection: the writer, where actions run.
  ASSERT_FALSE(moved);
  EXPECT_NE(moved.error().message().find("reject failed"), std::string::npos);
  EXPECT_EQ(People(), before);
  EXPECT_EQ(Generation(), gen);
  EXPECT_EQ(grouper_->Revision(), rev);

  // Otherwise the next action would fail at the rejection again and never reach the generation
  // step.
  Exec("DROP TRIGGER fail_reject");
  // Act's own update of the generation comes after the body, the covers and the removal of empty
  // persons. Zoe has been added and Q, now without faces, deleted by then, and both have to be
  // undone.
  Exec(
      "CREATE TEMP TRIGGER fail_generation BEFORE UPDATE ON recognition_inputs "
      "BEGIN SELECT RAISE(ABORT, 'generation failed'); END");
  auto named = grouper_->NameFaces(faces, "Zoe");
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().message(), "generation failed");
  EXPECT_EQ(People(), before);
  EXPECT_EQ(grouper_->Revision(), rev);
  Exec("DROP TRIGGER fail_generation");
}

TEST_F(ActionsTest, UndoingAReviewRestoresTheEarlierStateExactly) {
  // P: six confirmed faces of one look plus one of another (B); waiting matches of both looks.
  Embeddings gen(16, 21);
  auto a = gen.Centre();
  auto b = gen.Centre();
  std::int64_t p = AddPerson("P");
  auto add = [&](const std::vector<float>& centre, const char* by) {
    return AddLoneFace(gen.Near(centre, 0.2), {.person = p, .assigned_by = std::string(by)});
  };
  for (int i = 0; i < 6; ++i) add(a, "user");
  // Confirmed, but of look B, so the review can take it away from P together with the other faces
  // of B.
  std::int64_t confirmed_b = add(b, "user");
  std::int64_t waiting_a = add(a, "auto");
  std::int64_t removed_b = add(b, "auto");
  std::int64_t waiting_b1 = add(b, "auto");
  std::int64_t waiting_b2 = add(b, "auto");
  // Gives P a valid cover beforehand. Without one Act would choose it during the review, and the
  // dump after the undo would differ.
  Exec("UPDATE persons SET cover_face_id=(SELECT MIN(id) FROM faces)");
  const std::string before = People();

  auto split = grouper_->ReviewSplit(p, std::vector<std::int64_t>{waiting_a},
                                     std::vector<std::int64_t>{removed_b});
  ASSERT_TRUE(split) << split.error().message();
  EXPECT_EQ(split->confirmed, std::vector<std::int64_t>{confirmed_b});
  EXPECT_EQ(split->waiting, (std::vector<std::int64_t>{waiting_b1, waiting_b2}));
  EXPECT_EQ(Of(waiting_a).assigned_by, "user");
  EXPECT_TRUE(Rejected(removed_b, p));
  // The four faces of B left together and now form a group.
  const std::int64_t group = Of(removed_b).cluster;
  EXPECT_GT(group, 0);
  for (std::int64_t f : {confirmed_b, waiting_b1, waiting_b2}) EXPECT_EQ(Of(f).cluster, group);

  // The page's undo: the acted faces and the split's waiting ones back to waiting, the split's
  // confirmed ones back to confirmed.
  std::vector<std::int64_t> ids{waiting_a, removed_b};
  // The undo has to name the faces released by the split too: here waiting_a and removed_b plus
  // the two waiting ones, with confirmed_b in the second list.
  ids.insert(ids.end(), split->waiting.begin(), split->waiting.end());
  ASSERT_TRUE(grouper_->Unreview(p, ids, split->confirmed));
  // The dump includes groups, loose flags and rejections, so this also shows that the new group
  // and the rejection for P are gone.
  EXPECT_EQ(People(), before);
}

TEST_F(ActionsTest, AReviewOfFacesARescanDeletedMeanwhileKeepsTheRest) {
  std::int64_t p = AddPerson("P");
  Confirmed(p);
  std::int64_t kept = Waiting(p);
  std::int64_t removed = Waiting(p);
  std::int64_t gone_confirmed = Waiting(p);
  std::int64_t gone_removed = Waiting(p);
  Exec("DELETE FROM faces WHERE id IN (?, ?)", gone_confirmed, gone_removed);
  ASSERT_TRUE(grouper_->Review(p, std::vector<std::int64_t>{kept, gone_confirmed},
                               std::vector<std::int64_t>{removed, gone_removed}));
  EXPECT_EQ(Of(kept).assigned_by, "user");
  EXPECT_TRUE(Rejected(removed, p));
  // One and not two: kRecordReject selects from faces, so a deleted face yields no row to insert.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM face_rejects"), 1);
}

TEST_F(ActionsTest, NamingAGroupThatARunRenumberedFails) {
  std::vector<std::int64_t> faces;
  for (int i = 0; i < 3; ++i) faces.push_back(Face({.cluster = 7}));
  // A run renumbered the group meanwhile.
  Exec("UPDATE faces SET cluster_id=8 WHERE cluster_id=7");
  const std::string before = People();
  // No face has number 7 any more, so ClusterFaces fails before the person is looked up.
  auto named = grouper_->NameGroup(7, "Anna");
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().message(), kGroupChanged);
  EXPECT_EQ(People(), before);
  // The group as it is now.
  auto renamed = grouper_->NameGroup(8, "Anna");
  ASSERT_TRUE(renamed) << renamed.error().message();
  for (std::int64_t f : faces) EXPECT_EQ(Of(f), (testing::Stored{*renamed, 0, "user", false, {}}));
}

TEST_F(ActionsTest, MergeMovesFacesAsTheyAreAndKeepsOnlyConsistentRejections) {
  std::int64_t from = AddPerson("From");
  std::int64_t into = AddPerson("Into");
  std::int64_t confirmed = Confirmed(from);
  std::int64_t waiting = Waiting(from);
  std::int64_t accepted = Face({.person = from, .assigned_by = "auto"});
  // Gives the face a group and an acceptance, the two things a merge must carry over unchanged.
  Exec("UPDATE faces SET accepted=1, cluster_id=4 WHERE id=?", accepted);
  std::int64_t kept = Confirmed(into);
  std::int64_t stranger = Face();
  // into had rejected a face that from confirmed; from had rejected a stranger.
  Exec("INSERT INTO face_rejects(face_id, person_id) VALUES(?, ?), (?, ?)", confirmed, into,
       stranger, from);
  // The two rejections take opposite ways: the stranger's is copied to `into`, the one for the
  // confirmed face is dropped.
  ASSERT_TRUE(grouper_->Merge(from, into));
  EXPECT_FALSE(PersonExists(from));
  EXPECT_EQ(Of(confirmed), (testing::Stored{into, 0, "user", false, {}}));
  EXPECT_EQ(Of(waiting), (testing::Stored{into, 0, "auto", false, {}}));
  EXPECT_EQ(Of(accepted), (testing::Stored{into, 4, "auto", true, {}}));
  EXPECT_EQ(Of(kept).person, into);
  EXPECT_TRUE(Rejected(stranger, into));
  EXPECT_FALSE(Rejected(confirmed, into));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM face_rejects WHERE person_id=?", from), 0);
}

TEST_F(ActionsTest, TakingOutDissolvingUngroupingAndRegroupingLeaveConfirmedFacesAlone) {
  std::int64_t p = AddPerson("P");
  std::int64_t confirmed = Confirmed(p);
  // Confirmed and in group 3 at once, to show that dissolving the group passes it over.
  std::int64_t grouped_confirmed = Face({.person = p, .assigned_by = "user", .cluster = 3});
  std::int64_t waiting = Waiting(p);
  std::int64_t member = Face({.cluster = 3});
  // Two faces share group 9; only one is named in the list, so the other must stay.
  std::int64_t listed = Face({.cluster = 9});
  std::int64_t other = Face({.cluster = 9});

  ASSERT_TRUE(grouper_->TakeOut(std::vector<std::int64_t>{confirmed, waiting}));
  EXPECT_EQ(Of(confirmed).person, p);
  EXPECT_EQ(Of(waiting), (testing::Stored{}));
  EXPECT_EQ(Loose(waiting), 1);

  ASSERT_TRUE(grouper_->DissolveGroup(3, std::vector<std::int64_t>{listed}));
  EXPECT_EQ(Of(grouped_confirmed).cluster, 3);
  EXPECT_EQ(Of(member).cluster, 0);
  EXPECT_EQ(Loose(member), 1);
  EXPECT_EQ(Loose(listed), 1);
  EXPECT_EQ(Of(other).cluster, 9);

  // With an id only that face stops being loose; the empty list further down clears all the rest.
  ASSERT_TRUE(grouper_->Regroup(std::vector<std::int64_t>{member}));
  EXPECT_EQ(Loose(member), 0);
  EXPECT_EQ(Loose(listed), 1);
  ASSERT_TRUE(grouper_->Regroup({}));
  EXPECT_EQ(Loose(listed), 0);
  EXPECT_EQ(Loose(waiting), 0);

  // Unlike the operations before it, Ungroup takes the confirmed faces as well, and P goes with
  // its last face.
  ASSERT_TRUE(grouper_->Ungroup(p));
  EXPECT_FALSE(PersonExists(p));
  for (std::int64_t f : {confirmed, grouped_confirmed}) {
    EXPECT_EQ(Of(f), (testing::Stored{}));
    EXPECT_EQ(Loose(f), 1);
  }
  // None of these operations says that a face is not a certain person, so no rejection may appear.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM face_rejects"), 0);
}

TEST_F(ActionsTest, RemovingFacesRecordsRejectionsAndReleasesThem) {
  std::int64_t p = AddPerson("P");
  std::int64_t confirmed = Confirmed(p);
  std::int64_t waiting = Waiting(p);
  std::int64_t grouped = Face({.cluster = 5});
  // Stays with P, so P outlives the removal of the other two.
  Confirmed(p);
  ASSERT_TRUE(
      grouper_->RemoveFaces(std::vector<std::int64_t>{confirmed, waiting, grouped, 424242}));
  for (std::int64_t f : {confirmed, waiting, grouped}) EXPECT_EQ(Of(f), (testing::Stored{}));
  EXPECT_TRUE(Rejected(confirmed, p));
  EXPECT_TRUE(Rejected(waiting, p));
  // Only the two faces that had a person count; the grouped one had none and the last id doesn't
  // exist.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM face_rejects"), 2);
  EXPECT_TRUE(PersonExists(p));
}

TEST_F(ActionsTest, NotAFaceAndUnreviewClearWhatTheyMust) {
  std::int64_t p = AddPerson("P");
  // Without a second face Act would delete P after NotAFace, and the undo would fail with
  // kNoSuchPerson.
  Confirmed(p);
  std::int64_t f = Waiting(p);
  ASSERT_TRUE(grouper_->NotAFace(std::vector<std::int64_t>{f}));
  EXPECT_EQ(Of(f), (testing::Stored{}));
  EXPECT_EQ(Int("SELECT rejected FROM faces WHERE id=?", f), 1);
  // Undo brings it back as a waiting match, and forgets a rejection for P.
  Exec("INSERT INTO face_rejects(face_id, person_id) VALUES(?, ?)", f, p);
  // NotAFace itself writes no rejection; the row was put in by hand to show that the undo deletes
  // it.
  ASSERT_TRUE(grouper_->Unreview(p, std::vector<std::int64_t>{f}, {}));
  EXPECT_EQ(Of(f), (testing::Stored{p, 0, "auto", false, {}}));
  EXPECT_EQ(Int("SELECT rejected FROM faces WHERE id=?", f), 0);
  EXPECT_FALSE(Rejected(f, p));
}

TEST_F(ActionsTest, RenameAndHideAreNoCorrection) {
  std::int64_t p = AddPerson("anna");
  Confirmed(p);
  const std::int64_t gen = Generation();
  const std::uint64_t rev = grouper_->Revision();
  // The name differs from the present one only in letter case and spaces, which must not count as
  // a clash with the person's own.
  ASSERT_TRUE(grouper_->Rename(p, " Anna "));
  EXPECT_EQ(Text("SELECT name FROM persons WHERE id=?", p), "Anna");
  ASSERT_TRUE(grouper_->SetHidden(p, true));
  EXPECT_EQ(Int("SELECT hidden FROM persons WHERE id=?", p), 1);
  ASSERT_TRUE(grouper_->SetHidden(99999, true));  // a missing person is no error
  // Both operations go through Edit, which raises neither counter, so a stored grouping stays
  // current.
  EXPECT_EQ(Generation(), gen);
  EXPECT_EQ(grouper_->Revision(), rev);
}

TEST_F(ActionsTest, AnActionDuringARunsMatchingSupersedesItsSaveAndSurvives) {
  Embeddings gen(16, 31);
  auto a = gen.Centre();
  std::int64_t p = AddPerson("P");
  // Four confirmed faces of one look give the run something to match the three loose ones against.
  for (int i = 0; i < 4; ++i) AddLoneFace(gen.Near(a, 0.2), {.person = p, .assigned_by = "user"});
  std::vector<std::int64_t> loose;
  for (int i = 0; i < 3; ++i) loose.push_back(AddLoneFace(gen.Near(a, 0.2)));
  std::int64_t stranger = AddLoneFace(gen.Centre());
  // Makes the callback act once only. An action in each attempt would supersede that one as well.
  std::atomic<bool> acted{false};
  std::vector<std::string> stages;
  std::mutex mu;
  auto progress = [&](const Progress& step) {
    {
      std::lock_guard lock(mu);
      stages.push_back(step.stage);
    }
    if (step.stage == "matching" && !acted.exchange(true)) {
      // The user names a face while the run computes.
      auto named = grouper_->NameFaces(std::vector<std::int64_t>{stranger}, "Zoe");
      EXPECT_TRUE(named) << named.error().message();
    }
  };
  // NameFaces is called from inside this run's callback, so the run can't hold the actions' lock
  // at that point, or the call would never return.
  auto stats = grouper_->RunContext(base::Cancel(), progress);
  ASSERT_TRUE(stats) << stats.error().message();
  ASSERT_TRUE(acted);
  // The superseded attempt reported "loading" again after "matching" and started over.
  auto matching = std::find(stages.begin(), stages.end(), "matching");
  // Searching from "matching" on skips a "loading" reported before it, which would prove nothing.
  EXPECT_NE(std::find(matching, stages.end(), "loading"), stages.end());
  std::int64_t zoe = Int("SELECT id FROM persons WHERE name='Zoe'");
  EXPECT_EQ(Of(stranger), (testing::Stored{zoe, 0, "user", false, {}}));
  EXPECT_TRUE(Done());
  // The loose faces were matched by the run that saved, after the action.
  for (std::int64_t f : loose) EXPECT_EQ(Of(f).person, p);
}

}  // namespace
}  // namespace people
