// Recognition runs on real libraries: the snapshot and its guard, the edge cache, group ids, the
// save, and grouping quality on synthetic people.
#include "people/grouper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stop_token>

#include "people/grouper_fixture.h"

namespace people {
namespace {

using testing::Embeddings;
using testing::FaceSpec;
using testing::PeopleLibrary;
using testing::Recorder;
using testing::Stored;

using GrouperTest = PeopleLibrary;

class RunTest : public PeopleLibrary {
 protected:
  // `people` unnamed people of `per` faces each; answers the face ids by person.
  std::vector<std::vector<std::int64_t>> AddPeople(Embeddings& e, int people, int per,
                                                   double noise = 0.5) {
    std::vector<std::vector<std::int64_t>> ids(people);
    for (int p = 0; p < people; ++p) {
      // All faces of one person scatter around one centre, and each lies on a photo of its own.
      auto centre = e.Centre();
      for (int i = 0; i < per; ++i) ids[p].push_back(AddLoneFace(e.Near(centre, noise)));
    }
    return ids;
  }
};

// Similarity at least the threshold, over every pair of pool faces: what face_edges must hold.
std::set<std::pair<std::int64_t, std::int64_t>> BruteForce(db::DB& db) {
  // Works from the stored embeddings alone, without the grouper's cache, so it can serve as the
  // expected value for it. The WHERE clause spells out which faces belong to the pool; a change to
  // that rule must be repeated here and in the cover count of the random edge test.
  std::vector<std::pair<std::int64_t, std::vector<float>>> pool;
  auto rows = db.Query(
      "SELECT f.id, f.embedding FROM faces f JOIN visible_photos p ON p.id = f.photo_id "
      "WHERE f.rejected = 0 AND f.people_excluded = '' AND f.embedding IS NOT NULL "
      "AND p.status = 'done' AND f.quality >= 0.45 AND f.loose = 0 ORDER BY f.id");
  EXPECT_TRUE(rows);
  while (rows && rows->Next().value_or(false)) {
    // value() has no fallback, so this helper suits only libraries whose pool embeddings all
    // decode.
    pool.emplace_back(rows->Int64(0), faces::DecodeEmbedding(rows->BytesView(1)).value());
  }
  std::set<std::pair<std::int64_t, std::int64_t>> out;
  for (std::size_t i = 0; i < pool.size(); ++i) {
    // Rows are in id order and j starts after i, so each pair appears once with the smaller id
    // first. Four faces give six pairs.
    for (std::size_t j = i + 1; j < pool.size(); ++j) {
      // The SFace threshold is used whatever model the faces carry, so callers need a library that
      // is grouped with those settings.
      if (Similarity(pool[i].second, pool[j].second) >= SFaceSettings().cluster_edge_threshold) {
        out.emplace(pool[i].first, pool[j].first);
      }
    }
  }
  return out;
}

// A run without faces still has to record its fingerprints, or the library would look stale for
// ever. The second argument of EdgeFingerprint follows the embedding length: 32 in tests with 32
// values, 0 here.
TEST_F(RunTest, EmptyLibrarySavesZerosAndIsThenCurrent) {
  EXPECT_EQ(MustRun(), Stats{});
  EXPECT_TRUE(Done());
  EXPECT_EQ(Text("SELECT done_fingerprint FROM recognition_inputs"), Fingerprint(SFaceSettings()));
  EXPECT_EQ(Text("SELECT edge_fingerprint FROM recognition_inputs"),
            EdgeFingerprint(SFaceSettings(), 0));
  auto current = grouper_->Current();
  ASSERT_TRUE(current);
  EXPECT_TRUE(*current);

  Recorder recorder;
  const std::string before = State();
  // With the result current, the second run ends after a single loading step of 0 out of 0 and
  // leaves every dumped table as it was.
  EXPECT_EQ(MustRun(*grouper_, recorder.Fn()), Stats{});
  auto steps = recorder.Steps();
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].stage, "loading");
  EXPECT_EQ(steps[0].done, 0);
  EXPECT_EQ(steps[0].total, 0);
  EXPECT_EQ(State(), before);
}

TEST_F(RunTest, GroupsPeopleAndReportsStagesInOrder) {
  Embeddings e(32);
  auto ids = AddPeople(e, 3, 5);
  Recorder recorder;
  Stats stats = MustRun(*grouper_, recorder.Fn());
  // Three people of five faces give 15 grouped faces, and nobody is named, so nothing is assigned.
  EXPECT_EQ(stats, (Stats{.assigned = 0, .groups = 3, .grouped = 15}));

  auto stages = recorder.Stages();
  // A stage may report many steps, so neighbouring repeats are folded into one. A stage that
  // returned after another one would still show twice and fail the check.
  stages.erase(std::unique(stages.begin(), stages.end()), stages.end());
  EXPECT_THAT(stages, ::testing::ElementsAre("loading", "learning", "comparing", "grouping",
                                             "matching", "saving"));
  auto faces = Faces();
  for (const auto& person : ids) {
    const std::int64_t group = faces[person.front()].cluster;
    EXPECT_NE(group, 0);
    for (std::int64_t id : person) EXPECT_EQ(faces[id].cluster, group) << id;
  }
  // Every pair of the same person is an edge; nothing else is.
  EXPECT_EQ(StoredEdges().size(), 3u * 10u);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM face_edge_cover"), 15);
  // Every unordered pair is compared once: 15 * 14 / 2 = 105 comparisons, of which 30 became
  // edges.
  EXPECT_EQ(grouper_->Comparisons(), 15 * 14 / 2);
}

TEST_F(RunTest, ChangeDuringMatchingSupersedesTheSaveAndTheChangeSurvives) {
  // A user action through the grouper (revision and generation), and another writer's change
  // (generation only, as the scanner's triggers count it).
  for (const bool action : {true, false}) {
    SCOPED_TRACE(action ? "action" : "other writer");
    // Both rounds share one library, so the second starts by clearing faces and then the persons
    // they pointed to.
    Exec("DELETE FROM faces");
    Exec("DELETE FROM persons");
    Embeddings e(32);
    auto ids = AddPeople(e, 2, 4);
    MustRun();
    Exec("UPDATE faces SET quality=0.95 WHERE id=?", ids[1][0]);  // stale
    // Atomic because progress steps may arrive from worker threads.
    std::atomic<int> matching{0};
    Recorder recorder;
    auto record = recorder.Fn();
    ProgressFn progress = [&](const Progress& p) {
      record(p);
      // Only the first matching step makes the change. The retry passes through matching too, and
      // a change made there would supersede that attempt as well. The counter moves only for
      // matching steps, since || stops at the stage test.
      if (p.stage != "matching" || matching.fetch_add(1) != 0) return;
      if (action) {
        const std::int64_t face = ids[0][0];
        EXPECT_TRUE(grouper_->NameFaces(std::span(&face, 1), "Anna"));
      } else {
        // This branch bypasses the grouper, so it has to count the change itself by raising the
        // generation; NameFaces in the other branch needs no such help.
        const std::int64_t anna = AddPerson("Anna");
        Exec("UPDATE faces SET person_id=?, assigned_by='user', cluster_id=NULL WHERE id=?", anna,
             ids[0][0]);
        Exec("UPDATE recognition_inputs SET generation=generation+1 WHERE id=1");
      }
    };
    MustRun(*grouper_, progress);

    auto stages = recorder.Stages();
    auto first_matching = std::find(stages.begin(), stages.end(), "matching");
    ASSERT_NE(first_matching, stages.end());
    // Within one attempt loading comes before matching, so a loading step after the first matching
    // step proves a second attempt.
    EXPECT_NE(std::find(first_matching, stages.end(), "loading"), stages.end())
        << "the run did not start over";
    auto faces = Faces();
    const std::int64_t anna = Int("SELECT id FROM persons WHERE name='Anna'");
    // The save of the first attempt was computed without this choice. Had it been written, the
    // face would have gone back to its group.
    EXPECT_EQ(faces[ids[0][0]].person, anna);
    EXPECT_EQ(faces[ids[0][0]].assigned_by, "user");
    EXPECT_EQ(faces[ids[0][0]].cluster, 0);
    // The retry saw the new person: the rest of that group became Anna's waiting matches.
    for (std::int64_t id : ids[0]) EXPECT_EQ(faces[id].person, anna) << id;
    // The retry must record the generation it read after the change, not the one the first attempt
    // started from.
    EXPECT_TRUE(Done());
  }
}

TEST_F(RunTest, RenamingKeepsTheResultCurrentAndNamingDoesNot) {
  Embeddings e(32);
  auto ids = AddPeople(e, 1, 4);
  const std::int64_t face = ids[0][0];
  // One confirmed face is enough to make Anna a person the run knows about.
  auto person = grouper_->NameFaces(std::span(&face, 1), "Anna");
  ASSERT_TRUE(person);
  MustRun();
  // A name and the hidden flag play no part in recognition, so changing them must not ask for
  // another run.
  ASSERT_TRUE(grouper_->Rename(*person, "Anne"));
  ASSERT_TRUE(grouper_->SetHidden(*person, true));
  EXPECT_TRUE(grouper_->Current().value_or(false));
  const std::int64_t other = ids[0][1];
  ASSERT_TRUE(grouper_->NameFaces(std::span(&other, 1), "Ben"));
  // The fallback is the opposite of the expected value here and above, so an error from Current
  // fails the check instead of passing it.
  EXPECT_FALSE(grouper_->Current().value_or(true));
}

TEST_F(RunTest, InvalidateDuringARunIsNotLost) {
  // Called at any of these stages, Invalidate makes the run start over, and the retry compares
  // every pair again, whether or not the graph build of the first attempt had begun.
  for (const char* stage : {"comparing", "grouping", "matching", "saving"}) {
    SCOPED_TRACE(stage);
    // The fixed seed gives every stage the same embeddings, so the rounds differ only in where
    // Invalidate is called.
    Embeddings e(32, 7);
    Exec("DELETE FROM faces");
    auto ids = AddPeople(e, 2, 4);
    const std::int64_t n = 8;
    Grouper grouper(*db_);
    grouper.SetQuiet(std::chrono::milliseconds(5));
    MustRun(grouper);
    // One changed embedding: the first attempt compares that face alone.
    Exec("UPDATE faces SET embedding=(SELECT embedding FROM faces WHERE id=?) WHERE id=?",
         ids[0][1], ids[0][0]);
    // Comparisons is a running total over the life of the object, so the test measures the
    // difference from here.
    const std::int64_t before = grouper.Comparisons();
    std::atomic<int> seen{0};
    ProgressFn progress = [&](const Progress& p) {
      // Acts on the first step of the chosen stage only; invalidating on each attempt would keep
      // the run starting over.
      if (p.stage == stage && seen.fetch_add(1) == 0) {
        EXPECT_TRUE(grouper.Invalidate());
      }
    };
    MustRun(grouper, progress);
    // The first attempt compares the changed face with the 7 others, and the retry compares all
    // pairs, 8 * 7 / 2 = 28, so 35 in total.
    EXPECT_EQ(grouper.Comparisons() - before, (n - 1) + n * (n - 1) / 2);
    EXPECT_TRUE(Done());
    EXPECT_EQ(Text("SELECT edge_fingerprint FROM recognition_inputs"),
              EdgeFingerprint(SFaceSettings(), 32));
    EXPECT_EQ(StoredEdges(), BruteForce(*db_));
    // The changed face took the embedding of another face of the same person, so both people still
    // have all six of their pairs.
    EXPECT_EQ(StoredEdges().size(), 2u * 6u);
  }
}

TEST_F(RunTest, CancelAtAnyStageLeavesTheStoredResult) {
  Embeddings e(32);
  auto ids = AddPeople(e, 3, 4);
  const std::int64_t anna = AddPerson("Anna");
  // Three confirmed faces and one left over give the matching stage something to do.
  for (std::int64_t id : {ids[0][0], ids[0][1], ids[0][2]}) {
    Exec("UPDATE faces SET person_id=?, assigned_by='user' WHERE id=?", anna, id);
  }
  MustRun();
  AddLoneFace(e.Centre());  // stale again
  // Taken after the new face arrived but before any run has seen it. Since each cancelled run
  // leaves this state alone, every round starts from the same stale library.
  const std::string before = State();
  for (const char* stage : {"loading", "learning", "comparing", "grouping", "matching", "saving"}) {
    SCOPED_TRACE(stage);
    Grouper grouper(*db_);  // without an in-memory result, so every stage is reached
    std::stop_source stop;
    ProgressFn progress = [&](const Progress& p) {
      // The stop is requested from inside the run, at a known point, so the test depends on no
      // timing.
      if (p.stage == stage) stop.request_stop();
    };
    auto stats = grouper.RunContext(base::Cancel(stop.get_token()), progress);
    ASSERT_FALSE(stats);
    EXPECT_TRUE(stats.error().Is(base::kCancelled)) << stats.error().message();
    // This holds for a stop during saving too: the stored result is either replaced as a whole or
    // not touched.
    EXPECT_EQ(State(), before);
  }
}

TEST_F(RunTest, InvalidateThenRunRecomputesEveryEdge) {
  Embeddings e(32);
  AddPeople(e, 3, 4);
  const std::int64_t n = 12;
  MustRun();
  // Twelve faces make 12 * 11 / 2 = 66 pairs.
  EXPECT_EQ(grouper_->Comparisons(), n * (n - 1) / 2);
  const std::string saved = State();

  // An unchanged library with the result current: nothing to compare.
  MustRun();
  // The total stays at 66, so the second run compared nothing.
  EXPECT_EQ(grouper_->Comparisons(), n * (n - 1) / 2);

  ASSERT_TRUE(grouper_->Invalidate());
  EXPECT_FALSE(grouper_->Current().value_or(true));
  MustRun();
  // The full recalculation adds another 66 to the running total, which makes 132 = 12 * 11.
  EXPECT_EQ(grouper_->Comparisons(), n * (n - 1));
  // The dump covers group ids, edges, cover versions and generations, so recalculating has to
  // reproduce all of them and not just an equivalent grouping.
  EXPECT_EQ(State(), saved);

  // A fresh object (as after a restart) recomputes everything after Invalidate as well.
  Grouper restarted(*db_);
  ASSERT_TRUE(restarted.Invalidate());
  MustRun(restarted);
  // A new object counts from zero, so a full recalculation shows as 66 here and not as a sum with
  // the earlier runs.
  EXPECT_EQ(restarted.Comparisons(), n * (n - 1) / 2);
  EXPECT_EQ(State(), saved);
}

TEST_F(RunTest, NewFaceIsComparedOnlyAgainstThePool) {
  Embeddings e(32);
  auto ids = AddPeople(e, 3, 4);
  MustRun();
  // The centre is kept because two faces are placed near it: the added one now and the changed one
  // later.
  auto centre = e.Centre();
  Grouper restarted(*db_);  // the stored edges, not the in-memory result
  const std::int64_t added = AddLoneFace(e.Near(centre, 0.1));
  MustRun(restarted);
  // The 12 older faces have their edges stored, so only the new face is compared, once with each
  // of them.
  EXPECT_EQ(restarted.Comparisons(), 12);
  // A changed embedding: its old edges go, and it meets everything again.
  Exec("UPDATE faces SET embedding=? WHERE id=?", faces::EncodeEmbedding(e.Near(centre, 0.1)),
       ids[1][0]);
  MustRun(restarted);
  // There are 13 faces now. The changed one meets the 12 others, which brings the total to 24.
  EXPECT_EQ(restarted.Comparisons(), 12 + 12);
  std::set<std::pair<std::int64_t, std::int64_t>> touching;
  // Collects the edges on either side of the changed face, as its id may be the smaller or the
  // larger one of a pair.
  for (const auto& edge : StoredEdges()) {
    if (edge.first == ids[1][0] || edge.second == ids[1][0]) touching.insert(edge);
  }
  // The face moved away from its old person and next to the added face, so one edge is left. Its
  // id comes first because it was inserted earlier.
  EXPECT_EQ(touching, (std::set<std::pair<std::int64_t, std::int64_t>>{{ids[1][0], added}}));
  EXPECT_EQ(StoredEdges(), BruteForce(*db_));
}

TEST_F(RunTest, EdgeCacheFollowsRandomChangesAndMatchesAFullRecalculation) {
  Embeddings e(16, 42);
  // Five fixed centres are shared by all random faces, so new and changed faces keep landing near
  // existing ones and edges keep coming and going.
  std::vector<std::vector<float>> centres;
  for (int i = 0; i < 5; ++i) centres.push_back(e.Centre());
  auto face = [&] {
    return e.Near(centres[std::uniform_int_distribution<int>(0, 4)(e.rng())], 0.55);
  };
  for (int i = 0; i < 25; ++i) AddLoneFace(face());
  auto pick = [&]() -> std::int64_t {
    const auto count = static_cast<int>(Int("SELECT COUNT(*) FROM faces"));
    // With no faces left, 0 is answered. No row has that id, so the statement using it changes
    // nothing.
    if (count == 0) return 0;
    return Int("SELECT id FROM faces ORDER BY id LIMIT 1 OFFSET ?",
               std::uniform_int_distribution<int>(0, count - 1)(e.rng()));
  };
  // No step raises the generation by hand. The runs can notice these face and photo changes only
  // because the library counts them itself.
  for (int step = 0; step < 24; ++step) {
    SCOPED_TRACE(step);
    const int ops = std::uniform_int_distribution<int>(1, 4)(e.rng());
    for (int op = 0; op < ops; ++op) {
      switch (std::uniform_int_distribution<int>(0, 7)(e.rng())) {
        case 0: AddLoneFace(face()); break;
        case 1: Exec("DELETE FROM faces WHERE id=?", pick()); break;
        case 2: Exec("UPDATE faces SET embedding=? WHERE id=?", faces::EncodeEmbedding(face()),
                     pick()); break;
        case 3: Exec("UPDATE faces SET bbox='[1,2,3,4]' WHERE id=?", pick()); break;  // version
        case 4: Exec("UPDATE faces SET loose=1 - loose WHERE id=?", pick()); break;
        // Flips the flag between 0 and 1, which moves the face out of the pool or back in with its
        // embedding unchanged.
        case 5: Exec("UPDATE faces SET quality=CASE WHEN quality < 0.45 THEN 0.9 ELSE 0.3 END "
                     "WHERE id=?", pick()); break;
        case 6: Exec("UPDATE faces SET people_excluded=CASE WHEN people_excluded='' "
                     "THEN 'blurry' ELSE '' END WHERE id=?", pick()); break;
        // The face row is not touched here; it leaves or rejoins the pool through the status of
        // its photo.
        case 7: Exec("UPDATE photos SET status=CASE WHEN status='done' THEN 'missing' "
                     "ELSE 'done' END WHERE id=(SELECT photo_id FROM faces WHERE id=?)",
                     pick()); break;
      }
    }
    // Alternate between the long-lived object (in-memory result) and a fresh one (stored edges).
    if (step % 2 == 0) {
      // From step 2 on, the long-lived object finds a library that another object has saved to
      // since its own last run, so what it remembers must not be taken for the stored state.
      MustRun();
    } else {
      Grouper fresh(*db_);
      MustRun(fresh);
    }
    // A fatal check, because later steps build on these edges and would only repeat the first
    // failure.
    ASSERT_EQ(StoredEdges(), BruteForce(*db_));
    // Each pool face needs one cover row, even a face without any edge. Otherwise having no edges
    // could not be told from not having been compared.
    EXPECT_EQ(Int("SELECT COUNT(*) FROM face_edge_cover"),
              Int("SELECT COUNT(*) FROM faces f JOIN visible_photos p ON p.id = f.photo_id "
                  "WHERE f.rejected = 0 AND f.people_excluded = '' AND p.status = 'done' "
                  "AND f.quality >= 0.45 AND f.loose = 0"));
    // On steps 2, 5, 8 and so on, a full recalculation has to give the same persons, groups and
    // scores as the step-by-step path.
    if (step % 3 == 2) {
      const auto incremental = Faces();
      ASSERT_TRUE(grouper_->Invalidate());
      Grouper fresh(*db_);
      MustRun(fresh);
      EXPECT_EQ(Faces(), incremental);
      ASSERT_EQ(StoredEdges(), BruteForce(*db_));
    }
  }
}

TEST_F(RunTest, ManyStoredEdgesAndCoversAreWrittenWhole) {
  // More edges and covers than one batched insert takes, and a remainder of each.
  Embeddings e(32, 11);
  // Ten people of 15 faces have 10 * 105 = 1,050 pairs of the same person, and the low noise keeps
  // them above the threshold.
  AddPeople(e, 10, 15, 0.3);
  MustRun();
  ASSERT_GT(StoredEdges().size(), 1000u);
  EXPECT_EQ(StoredEdges(), BruteForce(*db_));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM face_edge_cover"), 150);
  // Joining on the version counts only covers that match the current input of their face; a cover
  // with an old version would lower the count.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM face_edge_cover c JOIN face_inputs i ON i.face_id = c.face_id "
                "AND i.version = c.version"),
            150);
  // A small addition on top of the large cache. A fresh object has to read back all stored edges
  // for the final set to be complete.
  AddPeople(e, 1, 3, 0.3);
  Grouper fresh(*db_);
  MustRun(fresh);
  EXPECT_EQ(StoredEdges(), BruteForce(*db_));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM face_edge_cover"), 153);
}

TEST_F(RunTest, RememberedMatchesFollowRandomChangesAndMatchAFullRecalculation) {
  // Named persons with confirmed faces, faces taken off persons, and changes that leave the
  // learned persons alone (where the long-lived object reuses its results) or change them. After
  // every run, a fresh object that recomputes everything must store the same.
  Embeddings e(16, 7);
  std::vector<std::vector<float>> centres;
  for (int i = 0; i < 4; ++i) centres.push_back(e.Centre());
  auto face = [&] {
    return e.Near(centres[std::uniform_int_distribution<int>(0, 3)(e.rng())], 0.5);
  };
  // Picks one row of a query at random, or 0 if there is none. The query is reused as text with
  // LIMIT and OFFSET added, so it must bring no LIMIT of its own, and its ORDER BY keeps the picks
  // repeatable.
  auto random = [&](std::string_view sql) -> std::int64_t {
    const std::string query(sql);
    const auto count = static_cast<int>(Int("SELECT COUNT(*) FROM (" + query + ")"));
    if (count == 0) return 0;
    return Int(query + " LIMIT 1 OFFSET ?",
               std::uniform_int_distribution<int>(0, count - 1)(e.rng()));
  };
  int names = 0;
  auto confirm = [&](std::int64_t id) {
    std::int64_t person = random("SELECT id FROM persons ORDER BY id");
    // About one confirmation in four creates a new person, so the set of learned persons grows as
    // well as changes.
    if (person == 0 || std::uniform_int_distribution<int>(0, 3)(e.rng()) == 0) {
      person = AddPerson("P" + std::to_string(++names));
    }
    // Writes what a confirmed face looks like: a person, assigned by the user, accepted and in no
    // group.
    Exec("UPDATE faces SET person_id=?, assigned_by='user', accepted=1, cluster_id=NULL WHERE id=?",
         person, id);
  };
  for (int i = 0; i < 30; ++i) AddLoneFace(face());
  // The same face may be drawn twice, so there are at most eight confirmed faces at the start.
  for (int i = 0; i < 8; ++i) confirm(random("SELECT id FROM faces ORDER BY id"));

  std::int64_t matched = 0;  // automatic matches over all steps
  for (int step = 0; step < 24; ++step) {
    SCOPED_TRACE(step);
    const int ops = std::uniform_int_distribution<int>(1, 3)(e.rng());
    for (int op = 0; op < ops; ++op) {
      const std::int64_t any = random("SELECT id FROM faces ORDER BY id");
      // IS NOT keeps the rows where assigned_by is NULL, which a plain <> would drop. Despite its
      // name, the variable has nothing to do with the loose column: it is a face the user has not
      // confirmed.
      const std::int64_t loose_face =
          random("SELECT id FROM faces WHERE assigned_by IS NOT 'user' ORDER BY id");
      switch (std::uniform_int_distribution<int>(0, 7)(e.rng())) {
        case 0: AddLoneFace(face()); break;
        case 1: Exec("DELETE FROM faces WHERE id=?", loose_face); break;
        case 2: Exec("UPDATE faces SET embedding=? WHERE id=?", faces::EncodeEmbedding(face()),
                     any); break;
        case 3: confirm(loose_face); break;
        // Takes a confirmed face off its person, so the person is learned from fewer faces, or
        // from none.
        case 4: Exec("UPDATE faces SET person_id=NULL, assigned_by=NULL, accepted=0 WHERE id=?",
                     random("SELECT id FROM faces WHERE assigned_by='user' ORDER BY id")); break;
        case 5: {
          const std::int64_t person = random("SELECT id FROM persons ORDER BY id");
          // Either id can be 0 when its table is empty, and a rejection needs both a real face and
          // a real person.
          if (person != 0 && any != 0) {
            // The same pair can be drawn again, and OR IGNORE lets the repeated rejection pass.
            Exec("INSERT OR IGNORE INTO face_rejects(face_id, person_id) VALUES(?, ?)", any,
                 person);
          }
          break;
        }
        case 6: Exec("DELETE FROM face_rejects WHERE rowid=?",
                     random("SELECT rowid FROM face_rejects ORDER BY rowid")); break;
        case 7: Exec("UPDATE faces SET loose=1 - loose WHERE id=?", any); break;
      }
    }
    // Person and rejection changes are not counted by the triggers; the actions count them.
    Exec("UPDATE recognition_inputs SET generation=generation+1 WHERE id=1");
    MustRun();
    // Kept before the second object runs, because that run writes to the same rows.
    const auto incremental = Faces();
    Grouper fresh(*db_);
    // Without this the fresh object would find the result current and stop, and the comparison
    // would prove nothing.
    ASSERT_TRUE(fresh.Invalidate());
    MustRun(fresh);
    ASSERT_EQ(Faces(), incremental);
    matched += Int("SELECT COUNT(*) FROM faces WHERE assigned_by='auto'");
  }
  // Guards against an empty success: if no step had produced a match, the equal results would say
  // nothing about remembered matches.
  EXPECT_GT(matched, 0);
}

TEST_F(RunTest, GraphAboveTheStoredEdgeLimitStoresNothing) {
  // 2,100 faces of one person: 2,203,950 edges, more than the 2,000,000 that are stored.
  Embeddings e(8, 5);
  auto centre = e.Centre();
  {
    // One transaction for all 4,200 inserts, as a commit for each would make the setup slow.
    auto tx = db_->Begin();
    ASSERT_TRUE(tx);
    for (int i = 0; i < 2100; ++i) {
      auto photo = tx->Exec("INSERT INTO photos(root_id, path, dir, size, mtime, status) "
                            "VALUES(?, ?, '/p', 1, 1, 'done')", root_, "/p/" + std::to_string(i));
      ASSERT_TRUE(photo);
      // The noise is very low, so every pair of faces counts as similar and the graph is complete.
      ASSERT_TRUE(tx->Exec("INSERT INTO faces(photo_id, bbox, landmarks, det_score, quality, "
                           "embedding, model) VALUES(?, '[]', '[]', 0.95, 0.9, ?, 'm')",
                           photo->last_insert_id, faces::EncodeEmbedding(e.Near(centre, 0.05))));
    }
    ASSERT_TRUE(tx->Commit());
  }
  Stats stats = MustRun();
  // The limit concerns storing only. Grouping still uses the full graph and puts all 2,100 faces
  // into one group.
  EXPECT_EQ(stats, (Stats{.assigned = 0, .groups = 1, .grouped = 2100}));
  EXPECT_TRUE(Done());
  // Edges and covers stay out together. Covers without their edges would claim that these faces
  // had been compared and found unlike each other.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM face_edges"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM face_edge_cover"), 0);
  EXPECT_EQ(Text("SELECT edge_fingerprint FROM recognition_inputs"), "");
}

TEST_F(RunTest, GroupIdsStayWhenNewFacesArrive) {
  Embeddings e(64, 3);
  std::vector<std::vector<float>> centres;
  std::vector<std::vector<std::int64_t>> ids;
  for (int p = 0; p < 20; ++p) {
    centres.push_back(e.Centre());
    ids.emplace_back();
    for (int i = 0; i < 10; ++i) ids[p].push_back(AddLoneFace(e.Near(centres[p], 0.5)));
  }
  MustRun();
  const auto before = Faces();
  std::int64_t max_id = 0;
  // The highest group id in use, so that ids given out later can be recognised as new.
  for (const auto& [id, f] : before) max_id = std::max(max_id, f.cluster);

  // 10% more: one new face for each of ten known people, and two new people of five.
  std::vector<std::int64_t> joined;
  for (int p = 0; p < 10; ++p) joined.push_back(AddLoneFace(e.Near(centres[p], 0.5)));
  std::vector<std::vector<std::int64_t>> newcomers(2);
  for (auto& person : newcomers) {
    auto centre = e.Centre();
    for (int i = 0; i < 5; ++i) person.push_back(AddLoneFace(e.Near(centre, 0.5)));
  }
  Stats stats = MustRun();
  // The 20 known groups plus the two new people; the ten single faces joined existing groups and
  // opened none.
  EXPECT_EQ(stats.groups, 22);
  auto after = Faces();
  for (const auto& [id, f] : before) EXPECT_EQ(after[id].cluster, f.cluster) << id;
  // Each added face must land in the group its person had before the run, not merely in some
  // shared group.
  for (int p = 0; p < 10; ++p) EXPECT_EQ(after[joined[p]].cluster, before.at(ids[p][0]).cluster);
  for (const auto& person : newcomers) {
    // New groups take ids above those in use, so an id never moves from one set of people to
    // another.
    EXPECT_GT(after[person[0]].cluster, max_id);
    for (std::int64_t id : person) EXPECT_EQ(after[id].cluster, after[person[0]].cluster);
  }
}

TEST_F(RunTest, GroupsKeepTheirMajorityIdAndNewIdsClearEveryStoredId) {
  Embeddings e(32);
  // A group whose members had 12, 12 and 40 keeps 12; a group whose members had only 12 then
  // gets a new id, above every cluster_id in the library, also one on a photo that is offline.
  auto a = e.Centre();
  auto b = e.Centre();
  // The first four faces of a new library get the ids 1 to 4, which the checks below rely on.
  AddLoneFace(e.Near(a, 0.3), {.cluster = 12});
  AddLoneFace(e.Near(a, 0.3), {.cluster = 12});
  AddLoneFace(e.Near(a, 0.3), {.cluster = 40});
  AddLoneFace(e.Near(a, 0.3));
  std::vector<std::int64_t> second;
  // This group asks for 12 as well, and with three members holding it against two in the first
  // group. An id can belong to one group only, and the first group is the one that keeps it.
  for (int i = 0; i < 3; ++i) second.push_back(AddLoneFace(e.Near(b, 0.3), {.cluster = 12}));
  // A photo with status missing keeps its face out of the pool, yet its group id 90 still counts
  // as taken.
  const std::int64_t offline = AddFace(AddPhoto("missing"), e.Centre(), {.cluster = 90});
  MustRun();
  auto faces = Faces();
  EXPECT_EQ(faces[1].cluster, 12);
  EXPECT_EQ(faces[4].cluster, 12);
  // The highest stored id is 90, so the next free one is 91, not 41.
  for (std::int64_t id : second) EXPECT_EQ(faces[id].cluster, 91);
  EXPECT_EQ(faces[offline].cluster, 90);
}

TEST_F(RunTest, CorruptEmbeddingsAreSkippedAndNamed) {
  Embeddings e(32);
  auto ids = AddPeople(e, 2, 4);
  // Three kinds of damage follow: a blob of 7 bytes, a readable embedding of 16 values among
  // others of 32, and one of the right length that contains a NaN.
  const std::int64_t truncated = AddFaceBlob(AddPhoto(), {1, 2, 3, 4, 5, 6, 7}, {.cluster = 77});
  Embeddings shorter(16);
  const std::int64_t wrong = AddLoneFace(shorter.Centre(), {.cluster = 77});
  auto bad = e.Centre();
  bad[3] = std::nanf("");
  const std::int64_t nan = AddLoneFace(bad, {.cluster = 77});

  ::testing::internal::CaptureStderr();
  Stats stats = MustRun();
  const std::string log = ::testing::internal::GetCapturedStderr();
  // Only the eight intact faces are grouped, four for each person.
  EXPECT_EQ(stats.groups, 2);
  EXPECT_THAT(log, ::testing::HasSubstr(fmt::format("recognition: face {}: embedding blob of 7 bytes",
                                                    truncated)));
  EXPECT_THAT(log, ::testing::HasSubstr(
                       fmt::format("recognition: face {}: embedding of 16 values, expected 32", wrong)));
  EXPECT_THAT(log, ::testing::HasSubstr(fmt::format("recognition: face {}:", nan)));
  auto faces = Faces();
  // A skipped face is left as it was; its old group id is neither cleared nor replaced.
  for (std::int64_t id : {truncated, wrong, nan}) EXPECT_EQ(faces[id].cluster, 77) << id;
  // The skipped faces still hold 77, so the new groups have to start above it.
  EXPECT_GT(faces[ids[0][0]].cluster, 77);
  // Damaged faces do not keep the run from finishing, or it would be repeated without end.
  EXPECT_TRUE(Done());
}

TEST_F(RunTest, SettingsFollowTheMostCommonEmbedder) {
  // Without any faces to count, the SFace settings are the default.
  auto settings = grouper_->CurrentSettings();
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->embedder, "sface");

  Embeddings e(32);
  auto centre = e.Centre();
  for (int i = 0; i < 2; ++i) AddLoneFace(e.Near(centre, 0.3), {.model = testing::kMobileModel});
  for (int i = 0; i < 2; ++i) AddLoneFace(e.Near(centre, 0.3));
  // Faces without an embedding do not count.
  for (int i = 0; i < 3; ++i) {
    // Were these counted, SFace would lead by 5 to 2 and the tie checked next would not exist.
    Exec("INSERT INTO faces(photo_id, bbox, landmarks, det_score, quality, model) "
         "VALUES(?, '[]', '[]', 0.9, 0.9, ?)", AddPhoto(), std::string(testing::kSFaceModel));
  }
  settings = grouper_->CurrentSettings();
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->embedder, "mobilefacenet");  // a tie goes to the smaller embedder name
  EXPECT_EQ(settings->model, "mobilefacenet-112");

  MustRun();
  EXPECT_EQ(Text("SELECT done_fingerprint FROM recognition_inputs"), Fingerprint(*settings));
  // The fingerprint of the result differs from that of the plain MobileFaceNet settings, while the
  // edge fingerprint below must be the one those plain settings give.
  EXPECT_NE(Fingerprint(*settings), Fingerprint(MobileFaceNetSettings()));
  EXPECT_EQ(Text("SELECT edge_fingerprint FROM recognition_inputs"),
            EdgeFingerprint(MobileFaceNetSettings(), 32));
  EXPECT_TRUE(grouper_->Current().value_or(false));

  // One more SFace face breaks the tie by 3 to 2, so the settings change and the next run stores
  // its result under the other fingerprint.
  AddLoneFace(e.Near(centre, 0.3));
  EXPECT_EQ(grouper_->CurrentSettings()->embedder, "sface");
  MustRun();
  EXPECT_EQ(Text("SELECT done_fingerprint FROM recognition_inputs"), Fingerprint(SFaceSettings()));
}

// A library named and grouped with one embedder, then opened with an engine of another: the two
// spaces never meet, everybody keeps what they had, and matching resumes as faces are re-embedded.
// Both embedders give 32 values here, so only the model tells them apart.
TEST_F(RunTest, OnlyFacesOfTheEnginesEmbedderTakePartAndMatchingResumesAfterReEmbedding) {
  constexpr char kNew[] = "yunet-2023mar+stand-in-32";
  Embeddings e(32, 5);
  const auto anna_old = e.Centre();
  const auto group_look = e.Centre();
  const std::int64_t anna = AddPerson("Anna");
  // The flag is set only to check, after both later runs, that they leave it alone.
  Exec("UPDATE persons SET hidden=1 WHERE id=?", anna);
  std::vector<std::int64_t> confirmed;
  for (int i = 0; i < 3; ++i) {
    confirmed.push_back(
        AddLoneFace(e.Near(anna_old, 0.2), {.person = anna, .assigned_by = "user"}));
  }
  // Looks like Anna but is not confirmed, so the first run should match it to her automatically.
  const std::int64_t waiting = AddLoneFace(e.Near(anna_old, 0.2));
  std::vector<std::int64_t> grouped;
  for (int i = 0; i < 3; ++i) grouped.push_back(AddLoneFace(e.Near(group_look, 0.2)));
  MustRun();
  auto before = Faces();
  EXPECT_EQ(before[waiting].person, anna);
  EXPECT_EQ(before[waiting].assigned_by, "auto");
  const std::int64_t old_group = before[grouped[0]].cluster;
  ASSERT_NE(old_group, 0);
  EXPECT_TRUE(grouper_->Current().value_or(false));

  // The engine changes: the stored result no longer describes the space faces are grouped in.
  grouper_->SetFaceModel(kNew);
  EXPECT_FALSE(grouper_->Current().value_or(true));
  // New faces arrive that look, number for number, like the old group and like Anna.
  std::vector<std::int64_t> fresh;
  // These use the same centres as the old faces, so if the model were ignored they would join the
  // old group and be matched to Anna.
  for (int i = 0; i < 3; ++i)
    fresh.push_back(AddLoneFace(e.Near(group_look, 0.2), {.model = kNew}));
  const std::int64_t anna_fresh = AddLoneFace(e.Near(anna_old, 0.2), {.model = kNew});
  MustRun();
  auto during = Faces();
  // Whole records are compared, so the person, the group, the source and the score of the old
  // faces all have to survive a run that leaves them out.
  for (auto id : confirmed) EXPECT_EQ(during[id], before[id]) << id;
  EXPECT_EQ(during[waiting], before[waiting]);
  for (auto id : grouped) EXPECT_EQ(during[id].cluster, old_group) << id;
  // The new faces group among themselves, under an id of their own, and nobody knows Anna yet.
  EXPECT_NE(during[fresh[0]].cluster, 0);
  EXPECT_NE(during[fresh[0]].cluster, old_group);
  // All of Anna's confirmed faces are still of the old model, so there is nothing to learn her
  // from in the new one.
  EXPECT_EQ(during[anna_fresh].person, 0);
  EXPECT_EQ(Int("SELECT hidden FROM persons WHERE id=?", anna), 1);

  // Anna's confirmed faces are embedded anew: she is known again in the new space.
  Embeddings other(32, 9);
  // Drawn from another generator, so Anna's new look has nothing in common with her old one, as
  // with a real change of embedder.
  const auto anna_new = other.Centre();
  for (auto id : confirmed) {
    // Embedding and model change together while the link to Anna stays, so her confirmed faces now
    // count in the new space.
    Exec("UPDATE faces SET embedding=?, model=? WHERE id=?",
         faces::EncodeEmbedding(other.Near(anna_new, 0.2)), std::string(kNew), id);
  }
  // This face already has the new model; only its embedding has to move to Anna's new look.
  Exec("UPDATE faces SET embedding=? WHERE id=?", faces::EncodeEmbedding(other.Near(anna_new, 0.2)),
       anna_fresh);
  MustRun();
  auto after = Faces();
  for (auto id : confirmed) EXPECT_EQ(after[id], before[id]) << id;
  // The match can come only from the confirmed faces embedded anew, as the earlier run with the
  // old ones found nobody.
  EXPECT_EQ(after[anna_fresh].person, anna);
  EXPECT_EQ(after[anna_fresh].assigned_by, "auto");
  EXPECT_EQ(Int("SELECT hidden FROM persons WHERE id=?", anna), 1);
}

TEST_F(RunTest, SaveClearsExcludedMatchesSetsCoversAndDropsEmptyPersons) {
  Embeddings e(32);
  auto centre = e.Centre();
  const std::int64_t anna = AddPerson("Anna");
  const std::int64_t ben = AddPerson("Ben");
  const std::int64_t gone = AddPerson("Gone");
  const std::int64_t kept = AddPerson("Kept");
  std::vector<std::int64_t> confirmed;
  // The second and third share the best quality, which tests the tie: the earlier one has to
  // become the cover.
  for (double q : {0.6, 0.9, 0.9, 0.7}) {
    confirmed.push_back(
        AddLoneFace(e.Near(centre, 0.3), {.quality = q, .person = anna, .assigned_by = "user"}));
  }
  // Confirmed for Anna but rejected afterwards, so it is not valid as her cover even though the
  // next statement points to it.
  const std::int64_t rejected = AddLoneFace(e.Near(centre, 0.3), {.person = anna,
                                                                   .assigned_by = "user",
                                                                   .rejected = true});
  Exec("UPDATE persons SET cover_face_id=? WHERE id=?", rejected, anna);
  // An automatic match the screening excluded loses its person; a confirmed one keeps it.
  const std::int64_t excluded_auto = AddLoneFace(
      e.Centre(), {.person = ben, .assigned_by = "auto", .cluster = 5, .excluded = "blurry"});
  const std::int64_t excluded_user = AddLoneFace(
      e.Centre(), {.person = kept, .assigned_by = "user", .excluded = "small"});
  Exec("UPDATE persons SET cover_face_id=? WHERE id=?", excluded_user, kept);
  // An automatic match below the quality floor leaves the pool and its person.
  const std::int64_t weak = AddLoneFace(e.Near(centre, 0.3),
                                        {.quality = 0.3, .person = gone, .assigned_by = "auto",
                                         .score = 0.9});
  // A match waiting for confirmation.
  const std::int64_t waiting = AddLoneFace(e.Near(centre, 0.2));

  Stats stats = MustRun();
  // Only the waiting face counts. Confirmed faces are not assigned by the run, and the two old
  // automatic matches are taken away.
  EXPECT_EQ(stats.assigned, 1);
  auto faces = Faces();
  // An empty record means that the person, the source and the old group id 5 are all cleared.
  EXPECT_EQ(faces[excluded_auto], Stored{});
  EXPECT_EQ(faces[excluded_user].person, kept);
  EXPECT_EQ(faces[weak], Stored{});
  EXPECT_EQ(faces[waiting].person, anna);
  EXPECT_EQ(faces[waiting].assigned_by, "auto");
  // An automatic match stays unaccepted until the user confirms it.
  EXPECT_FALSE(faces[waiting].accepted);
  ASSERT_TRUE(faces[waiting].score);
  EXPECT_GE(*faces[waiting].score, SFaceSettings().sure_threshold);
  // The best confirmed face (first of the equal best) replaces a rejected cover; Ben and Gone
  // have no faces left; Kept still has its excluded confirmed face.
  EXPECT_EQ(Int("SELECT cover_face_id FROM persons WHERE id=?", anna), confirmed[1]);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM persons WHERE id IN (?, ?)", ben, gone), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM persons WHERE id=?", kept), 1);

  // A valid cover is never replaced.
  Exec("UPDATE persons SET cover_face_id=? WHERE id=?", confirmed[3], anna);
  // Forces a second run through to its save; a current result would end it at loading and the
  // cover check would pass without testing anything.
  ASSERT_TRUE(grouper_->Invalidate());
  MustRun();
  // This face has quality 0.7 against 0.9 for the best one, so the cover stays because it is
  // valid, not because it is best.
  EXPECT_EQ(Int("SELECT cover_face_id FROM persons WHERE id=?", anna), confirmed[3]);
}

TEST_F(RunTest, MatchScoreWithinTheToleranceIsNotRewritten) {
  Embeddings e(32);
  auto centre = e.Centre();
  const std::int64_t anna = AddPerson("Anna");
  for (int i = 0; i < 4; ++i) {
    AddLoneFace(e.Near(centre, 0.3), {.person = anna, .assigned_by = "user"});
  }
  const std::int64_t waiting = AddLoneFace(e.Near(centre, 0.2));
  MustRun();
  const double score = Faces()[waiting].score.value_or(0);
  // Makes sure there is a real match, as a missing score reads as 0 and would make the rest
  // pointless.
  ASSERT_GT(score, 0.65);

  Exec("CREATE TABLE score_writes(face INTEGER)");
  // SQLite fires this for each UPDATE that sets match_score, even to an equal value, so the log
  // shows writes that a comparison of values would miss. It is created after the first run, whose
  // writes do not matter.
  Exec("CREATE TRIGGER count_score_writes AFTER UPDATE OF match_score ON faces "
       "BEGIN INSERT INTO score_writes VALUES(new.id); END");
  struct Case {
    double offset;
    bool rewritten;
  };
  // The first two offsets lie within the tolerance, one of them negative to cover both directions;
  // the third lies outside it.
  for (const Case& c : {Case{1e-12, false}, Case{-1e-10, false}, Case{1e-6, true}}) {
    SCOPED_TRACE(c.offset);
    Exec("UPDATE faces SET match_score=? WHERE id=?", score + c.offset, waiting);
    // The statement above fired the trigger as well, so the log is emptied before the run that is
    // being measured.
    Exec("DELETE FROM score_writes");
    ASSERT_TRUE(grouper_->Invalidate());
    MustRun();
    EXPECT_EQ(Int("SELECT COUNT(*) FROM score_writes"), c.rewritten ? 1 : 0);
    // An exact comparison: a rewritten score must be the very same double as before, and a
    // tolerated one must still carry its offset.
    EXPECT_EQ(Faces()[waiting].score, c.rewritten ? score : score + c.offset);
  }
}

TEST_F(RunTest, FiftySyntheticPeopleAreGroupedAndMatchedWithoutMistakes) {
  // Same person about 0.6, different people about 0: 128 values, noise^2 = 2/3.
  Embeddings e(128, 11);
  const int kPeople = 50, kFaces = 20;
  // Remembers which synthetic person each face was made from; the grouper never sees this.
  std::map<std::int64_t, int> truth;
  // 0 stands for a person without a name, which is also how Faces() reports a face without a
  // person.
  std::vector<std::int64_t> persons(kPeople, 0);
  for (int p = 0; p < kPeople; ++p) {
    auto centre = e.Centre();
    // Half of them are named, with five confirmed faces each.
    if (p % 2 == 0) persons[p] = AddPerson("P" + std::to_string(p));
    for (int i = 0; i < kFaces; ++i) {
      FaceSpec spec;
      // Each of the 25 named people has 5 confirmed faces and 15 left for the run to match.
      if (persons[p] != 0 && i < 5) {
        spec.person = persons[p];
        spec.assigned_by = "user";
      }
      truth[AddLoneFace(e.Near(centre, std::sqrt(2.0 / 3.0)), spec)] = p;
    }
  }
  Stats stats = MustRun();
  auto faces = Faces();

  std::map<std::int64_t, std::set<int>> group_people;   // group -> true people in it
  std::map<int, std::set<std::int64_t>> person_groups;  // true person -> its groups
  std::int64_t auto_matches = 0;
  for (const auto& [id, f] : faces) {
    const int p = truth.at(id);
    if (f.assigned_by == "auto") {
      ++auto_matches;
      // For an unnamed person the expected id is 0, so any automatic match of such a face fails
      // here, just as a match to the wrong name does.
      EXPECT_EQ(f.person, persons[p]) << "face " << id << " of person " << p;
    }
    if (f.cluster != 0) {
      // The two maps look at the grouping from both sides: people mixed in one group, and one
      // person spread over several.
      group_people[f.cluster].insert(p);
      person_groups[p].insert(f.cluster);
    }
  }
  for (const auto& [group, people] : group_people) {
    EXPECT_EQ(people.size(), 1u) << "group " << group << " mixes people";
  }
  for (const auto& [p, groups] : person_groups) {
    // A person may end up in two groups, which the user can still join, but no group may hold two
    // people.
    EXPECT_LE(groups.size(), 2u) << "person " << p << " split";
  }
  // The number the run reports has to agree with the rows it actually wrote.
  EXPECT_EQ(stats.assigned, auto_matches);
  EXPECT_GE(stats.groups, 25);  // every unnamed person forms a group
}

}  // namespace
}  // namespace people
