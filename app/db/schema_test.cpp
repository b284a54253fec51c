// What the library schema itself guarantees: its counters, evidence clean-up, visibility of
// duplicate copies, delete actions and case-insensitive names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/temp_dir.h"
#include "db/db.h"

namespace db {
namespace {

// Gives each test its own library with two roots, three photos and two faces. Photos 1 and 2 lie
// in root 1 with equal size and mtime, photo 3 lies in root 2; face 1 is on photo 1 and face 2 on
// photo 3. The tests name these ids in their SQL and rely on them in expected counts, so changing
// a row here can shift their results.
class SchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = DB::Open(dir_.Join("library.db"));
    // A fatal failure in SetUp makes the framework skip the test body, so no test runs on a
    // database that did not open.
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    ASSERT_TRUE(db_->ExecScript(
        "INSERT INTO roots (id, path) VALUES (1, '/p'), (2, '/q');"
        "INSERT INTO photos (id, root_id, path, dir, size, mtime, status) VALUES "
        "(1, 1, '/p/a.jpg', '/p', 100, 1000, 'done'), (2, 1, '/p/b.jpg', '/p', 100, 1000, 'done'),"
        "(3, 2, '/q/c.jpg', '/q', 5, 5, 'done');"
        "INSERT INTO faces (id, photo_id, bbox, landmarks, det_score, quality, model) VALUES "
        "(1, 1, '[0,0,1,1]', '[]', 0.9, 0.5, 'm'), (2, 3, '[0,0,1,1]', '[]', 0.9, 0.5, 'm');"));
  }

  // Reads the first column of the first row. A failed query is recorded as a test failure and
  // answers -1, which no COUNT can give, so the caller goes on to its remaining checks.
  std::int64_t Int(const std::string& sql) {
    auto row = db_->QueryRow(sql);
    EXPECT_TRUE(row) << sql << ": " << row.error().message();
    return row ? row->Int64(0) : -1;
  }
  std::int64_t Recognition() { return Int("SELECT generation FROM recognition_inputs"); }
  std::int64_t Duplicates() { return Int("SELECT generation FROM duplicate_inputs"); }
  std::int64_t Browse() { return Int("SELECT generation FROM browse_inputs"); }
  std::int64_t Folders() { return Int("SELECT generation FROM folder_inputs"); }
  // Call this only while the face exists: the result is dereferenced without a check, and deleting
  // a face removes its row from face_inputs.
  std::string FaceVersion(int id) {
    return db_->QueryRow("SELECT version FROM face_inputs WHERE face_id = ?", id)->Text(0);
  }

  // Declared before db_, hence destroyed after it: the database is closed before the object for
  // its directory goes away.
  base::TempDir dir_;
  std::unique_ptr<DB> db_;
};

// Runs one statement at a time and compares how far each of the four counters moved. The zeros
// matter as much as the ones: a counter that rises for an unrelated column would make its readers
// redo work for nothing, as Finder::Check does when the duplicates counter moves.
TEST_F(SchemaTest, CountersMoveOnlyForInputChanges) {
  struct Case {
    const char* sql;
    int recognition;  // how much each counter grows
    int duplicates;
    int browse;
    int folders;
  };
  // The cases share one database and build on each other, so their order is part of the test.
  // Setting content to 'photo' is a same-value update only because the first case stored it, and
  // person 7, tag 4 and root 3 are inserted, used and deleted in turn. The embedding case starts
  // from NULL, where an SQL != yields NULL instead of true and would miss the change.
  const Case cases[] = {
      {"UPDATE photos SET taken_at = 5, content = 'photo', camera = 'x' WHERE id = 1", 0, 0, 1, 0},
      {"UPDATE photos SET camera = 'y', width = 3, lat = 1, lon = 2 WHERE id = 1", 0, 0, 0, 0},
      {"UPDATE photos SET content = 'photo' WHERE id = 1", 0, 0, 0, 0},  // same value
      {"UPDATE photos SET kind = 'video', duration = 2.5 WHERE id = 1", 0, 0, 1, 1},
      {"UPDATE photos SET dir = '/p/x' WHERE id = 1", 0, 0, 1, 0},
      {"UPDATE photos SET taken_at = NULL WHERE id = 1", 0, 0, 1, 0},
      {"UPDATE faces SET person_id = NULL, cluster_id = 3, assigned_by = 'auto', accepted = 1, "
       "match_score = 0.7 WHERE id = 1",
       0, 0, 0, 0},
      {"UPDATE faces SET quality = quality WHERE id = 1", 0, 0, 0, 0},  // same value
      {"UPDATE faces SET quality = 0.6 WHERE id = 1", 1, 0, 0, 0},
      {"UPDATE faces SET embedding = x'00' WHERE id = 1", 1, 0, 0, 0},  // NULL to a value
      {"UPDATE faces SET people_excluded = 'small' WHERE id = 1", 1, 0, 1, 0},
      {"UPDATE faces SET rejected = 1 WHERE id = 1", 1, 0, 1, 1},
      {"INSERT INTO persons (id, name) VALUES (7, 'Ann')", 0, 0, 0, 0},
      {"UPDATE faces SET person_id = 7 WHERE id = 1", 0, 0, 1, 0},
      {"DELETE FROM persons WHERE id = 7", 0, 0, 1, 0},  // its faces lose their person
      {"UPDATE photos SET faces_model = 'v2' WHERE id = 1", 1, 0, 0, 1},
      {"UPDATE photos SET quick_hash = 7 WHERE id = 1", 0, 1, 0, 0},
      {"UPDATE photos SET status = 'missing' WHERE id = 1", 1, 1, 1, 1},
      {"UPDATE photos SET mtime = 2000 WHERE id = 1", 1, 1, 1, 0},
      {"INSERT INTO photos (root_id, path, dir, size, mtime) VALUES (1, '/p/n', '/p', 1, 1)", 0, 1,
       1, 1},
      {"DELETE FROM photos WHERE path = '/p/n'", 0, 1, 1, 1},
      {"INSERT INTO faces (photo_id, bbox, landmarks, det_score, quality, model) VALUES "
       "(2, '[]', '[]', 1, 1, 'm')",
       1, 0, 1, 1},
      {"DELETE FROM faces WHERE photo_id = 2", 1, 0, 1, 1},
      {"INSERT INTO photo_fingerprints VALUES (1, 'd', 1)", 1, 0, 1, 1},
      {"UPDATE photo_fingerprints SET keeper_id = 1 WHERE photo_id = 1", 0, 0, 0, 0},
      {"UPDATE photo_fingerprints SET keeper_id = 2 WHERE photo_id = 1", 1, 0, 1, 1},
      {"UPDATE photo_fingerprints SET digest = 'e' WHERE photo_id = 1", 1, 0, 1, 1},
      {"DELETE FROM photo_fingerprints WHERE photo_id = 1", 1, 0, 1, 1},
      {"INSERT INTO tags (id, name) VALUES (4, 'Sea')", 0, 0, 0, 0},
      {"UPDATE tags SET name = 'Sun' WHERE id = 4", 0, 0, 0, 0},
      {"INSERT INTO photo_tags (photo_id, tag_id) VALUES (2, 4)", 0, 0, 1, 0},
      {"UPDATE photo_tags SET photo_id = 3 WHERE tag_id = 4", 0, 0, 1, 0},
      {"DELETE FROM tags WHERE id = 4", 0, 0, 1, 0},  // its photo_tags rows go with it
      {"UPDATE photos SET error = 'x' WHERE id = 2", 0, 0, 0, 1},
      {"UPDATE photos SET root_id = 2 WHERE id = 2", 0, 0, 0, 1},
      {"INSERT INTO roots (id, path) VALUES (3, '/r')", 0, 0, 0, 1},
      {"UPDATE roots SET scope = 'volume' WHERE id = 3", 0, 0, 0, 0},
      {"UPDATE roots SET last_scan_at = 9, options_json = '{\"a\":1}' WHERE id = 3", 0, 0, 0, 1},
      {"UPDATE roots SET parent_id = 1 WHERE id = 3", 0, 0, 0, 1},
      {"INSERT INTO unreadable_paths (root_id, path, error) VALUES (3, '/r/x', 'denied')", 0, 0, 0,
       1},
      {"UPDATE unreadable_paths SET error = 'gone' WHERE root_id = 3", 0, 0, 0, 0},
      {"DELETE FROM roots WHERE id = 3", 0, 0, 0, 2},  // and its unreadable path
  };
  for (const Case& c : cases) {
    // Differences are compared, not absolute values, because the inserts in SetUp and the earlier
    // cases have already moved the counters.
    std::int64_t recognition = Recognition(), duplicates = Duplicates(), browse = Browse(),
                 folders = Folders();
    // Fatal, since later cases need the rows this statement leaves behind.
    ASSERT_TRUE(db_->Exec(c.sql)) << c.sql;
    EXPECT_EQ(Recognition() - recognition, c.recognition) << c.sql;
    EXPECT_EQ(Duplicates() - duplicates, c.duplicates) << c.sql;
    EXPECT_EQ(Browse() - browse, c.browse) << c.sql;
    // The growth must match exactly. Deleting root 3 expects 2: one step for the root and one for
    // the unreadable path that is deleted with it.
    EXPECT_EQ(Folders() - folders, c.folders) << c.sql;
  }
}

// A token stands for one state of a face's inputs: equal tokens mean nothing relevant changed, and
// a token that was given up does not come back for the same id.
TEST_F(SchemaTest, FaceVersionTokensChangeWithTheirInputsOnly) {
  std::string first = FaceVersion(1);
  EXPECT_THAT(first, ::testing::MatchesRegex("[0-9a-f]{32}"));
  ASSERT_TRUE(db_->Exec("UPDATE faces SET person_id = NULL, cluster_id = 9 WHERE id = 1"));
  // Assignment columns are results of recognition, not inputs to it, so writing cluster_id leaves
  // the token alone.
  EXPECT_EQ(FaceVersion(1), first);
  ASSERT_TRUE(db_->Exec("UPDATE faces SET loose = 1 WHERE id = 1"));
  std::string second = FaceVersion(1);
  EXPECT_NE(second, first);
  // Deleted and inserted again under the same id: a new token all the same.
  ASSERT_TRUE(db_->Exec("DELETE FROM faces WHERE id = 1"));
  // The token row goes with its face. Without this, the new insert below could meet the old token.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM face_inputs WHERE face_id = 1"), 0);
  ASSERT_TRUE(
      db_->Exec("INSERT INTO faces (id, photo_id, bbox, landmarks, det_score, quality, "
                "model) VALUES (1, 1, '[0,0,1,1]', '[]', 0.9, 0.5, 'm')"));
  // The new row repeats the values from SetUp, so a token computed from the id and the columns
  // would equal the first one again. Differing from both earlier tokens rules that out.
  EXPECT_NE(FaceVersion(1), second);
  EXPECT_NE(FaceVersion(1), first);
}

// Two kinds of evidence have different lifetimes. The fingerprint falls when status, path, size or
// mtime changes; the move evidence outlives a new path or a missing status, and falls only when
// size or mtime shows that the content may differ.
TEST_F(SchemaTest, ChangedFileLosesItsEvidence) {
  ASSERT_TRUE(
      db_->ExecScript("INSERT INTO photo_fingerprints VALUES (1, 'd', 1);"
                      "INSERT INTO photo_move_evidence VALUES (1, 'd', 100, 1000);"));
  struct Case {
    const char* sql;
    bool fingerprint_kept;
    bool evidence_kept;
  };
  // Changes to photo 1 add up over the cases: it stays missing and moved once those cases have
  // run. Each later case still changes a value, such as mtime from 1000 to 1001, and the
  // same-value case must come before them only in the sense that it changes nothing itself.
  const Case cases[] = {
      {"UPDATE photos SET taken_at = 1, width = 3 WHERE id = 1", true, true},
      {"UPDATE photos SET size = size, mtime = mtime WHERE id = 1", true, true},
      {"UPDATE photos SET status = 'missing' WHERE id = 1", false, true},
      {"UPDATE photos SET path = '/p/moved.jpg' WHERE id = 1", false, true},
      {"UPDATE photos SET mtime = 1001 WHERE id = 1", false, false},
      {"UPDATE photos SET size = 101 WHERE id = 1", false, false},
  };
  for (const Case& c : cases) {
    // Puts both rows back before each case, so that a row lost in one case is not counted as lost
    // in the next. OR REPLACE is needed because some cases keep them.
    ASSERT_TRUE(
        db_->ExecScript("INSERT OR REPLACE INTO photo_fingerprints VALUES (1, 'd', 1);"
                        "INSERT OR REPLACE INTO photo_move_evidence VALUES (1, 'd', 100, 1000);"));
    ASSERT_TRUE(db_->Exec(c.sql)) << c.sql;
    EXPECT_EQ(Int("SELECT COUNT(*) FROM photo_fingerprints WHERE photo_id = 1") == 1,
              c.fingerprint_kept)
        << c.sql;
    EXPECT_EQ(Int("SELECT COUNT(*) FROM photo_move_evidence WHERE photo_id = 1") == 1,
              c.evidence_kept)
        << c.sql;
  }
}

// Follows photo 2 as a copy of photo 1. It is hidden only while both have a fingerprint with the
// same digest and its own row names photo 1 as keeper; when any part fails the copy must show, or
// the content could vanish from view altogether.
TEST_F(SchemaTest, CopyIsHiddenOnlyWhileItsKeeperStillHasTheSameContent) {
  // A failed query or step ends the loop, so an error shows up as a list that is too short. The
  // ORDER BY makes the comparison with a fixed list valid.
  auto visible = [&] {
    std::vector<std::int64_t> ids;
    auto rows = db_->Query("SELECT id FROM visible_photos ORDER BY id");
    while (rows && rows->Next().value_or(false)) ids.push_back(rows->Int64(0));
    return ids;
  };
  using Ids = std::vector<std::int64_t>;
  EXPECT_EQ(visible(), (Ids{1, 2, 3}));
  // B's evidence alone (keeper without evidence) hides nothing.
  ASSERT_TRUE(db_->Exec("INSERT INTO photo_fingerprints VALUES (2, 'd', 1)"));
  EXPECT_EQ(visible(), (Ids{1, 2, 3}));
  ASSERT_TRUE(db_->Exec("INSERT INTO photo_fingerprints VALUES (1, 'd', 1)"));
  EXPECT_EQ(visible(), (Ids{1, 3}));
  // Every column of photos comes through the view, the later ones included.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM pragma_table_info('visible_photos')"),
            Int("SELECT COUNT(*) FROM pragma_table_info('photos')"));
  // The keeper changes: its evidence goes, and the copy shows again.
  ASSERT_TRUE(db_->Exec("UPDATE photos SET size = 200 WHERE id = 1"));
  EXPECT_EQ(visible(), (Ids{1, 2, 3}));
  // The copy's row still names photo 1 as keeper. It became visible because the keeper's row is
  // gone, not because its own was removed.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM photo_fingerprints WHERE photo_id = 2"), 1);
  // A keeper whose evidence names other content hides nothing either.
  ASSERT_TRUE(db_->Exec("INSERT INTO photo_fingerprints VALUES (1, 'other', 1)"));
  EXPECT_EQ(visible(), (Ids{1, 2, 3}));
}

// Removing a person must keep the faces, while removing a root takes everything that hangs on its
// photos. Each half sets up rows on both sides of that line.
TEST_F(SchemaTest, DeletesFollowTheForeignKeys) {
  ASSERT_TRUE(db_->ExecScript(
      "INSERT INTO persons (id, name) VALUES (1, 'Ann');"
      "UPDATE faces SET person_id = 1, assigned_by = 'user';"
      "INSERT INTO face_rejects VALUES (2, 1);"
      "INSERT INTO tags (id, name) VALUES (1, 'x');"
      "INSERT INTO photo_tags VALUES (3, 1), (1, 1);"
      "INSERT INTO photo_fingerprints VALUES (3, 'd', 3);"
      "INSERT INTO photo_move_evidence VALUES (3, 'd', 5, 5);"
      "INSERT INTO jobs (kind, root_id, state, created_at) VALUES ('scan', 2, 'done', 1);"
      "INSERT INTO roots (id, path, parent_id) VALUES (3, '/p/sub', 1);"));
  ASSERT_TRUE(db_->Exec("DELETE FROM persons WHERE id = 1"));
  // The UPDATE above had no WHERE, so both faces named the person. Both lose the reference and
  // both rows remain, while the rejection, which means nothing without its person, is deleted.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM faces WHERE person_id IS NOT NULL"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM faces"), 2);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM face_rejects"), 0);

  ASSERT_TRUE(db_->Exec("DELETE FROM roots WHERE id = 2"));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM photos WHERE root_id = 2"), 0);
  // Face 2 goes in two steps, from root 2 to photo 3 and from there to the face; its token row
  // follows as a third.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM faces WHERE id = 2"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM face_inputs WHERE face_id = 2"), 0);
  // One of the two rows must survive: photo 1 belongs to root 1 and keeps its tag. An expected 0
  // would also accept a deletion that reaches too far.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM photo_tags"), 1);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM photo_fingerprints"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM photo_move_evidence"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM jobs"), 0);

  ASSERT_TRUE(db_->Exec("DELETE FROM roots WHERE id = 1"));
  // A nested root outlives its parent and becomes a top-level one.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM roots WHERE id = 3 AND parent_id IS NULL"), 1);

  // Root 9 does not exist. SQLite leaves foreign keys unenforced unless a connection turns them
  // on, so this also proves that the writing connection does.
  auto orphan = db_->Exec(
      "INSERT INTO photos (root_id, path, dir, size, mtime) VALUES (9, '/z', "
      "'/', 1, 1)");
  ASSERT_FALSE(orphan);
  EXPECT_TRUE(orphan.error().Is(kConstraint));
}

// The second insert must fail as kUnique in particular, so callers can tell a taken name from
// other constraint errors.
TEST_F(SchemaTest, NamesDifferingOnlyInLetterCaseCannotCoexist) {
  struct Case {
    const char* first;
    const char* second;
  };
  const Case cases[] = {
      {"INSERT INTO tags (name) VALUES ('Beach')", "INSERT INTO tags (name) VALUES ('bEACH')"},
      {"INSERT INTO persons (name) VALUES ('Ann')", "INSERT INTO persons (name) VALUES ('ANN')"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(db_->Exec(c.first));
    auto second = db_->Exec(c.second);
    ASSERT_FALSE(second) << c.second;
    EXPECT_TRUE(second.error().Is(kUnique)) << second.error().message();
  }
}

// Photo 2 suits this because SetUp gives it only the required columns and a status. The 'done'
// below is therefore the inserted value; the other columns were left to the schema.
TEST_F(SchemaTest, NewRowsTakeTheDocumentedDefaults) {
  Row photo = *db_->QueryRow(
      "SELECT status, error, faces_model, kind, duration, content, content_checked, visual_hash, "
      "burst, fail_count, retry_after, internet_download, people_checked, quick_hash, taken_at "
      "FROM photos WHERE id = 2");
  EXPECT_EQ(photo.Text(0), "done");
  EXPECT_EQ(photo.Text(1), "");
  EXPECT_EQ(photo.Text(2), "");
  EXPECT_EQ(photo.Text(3), "photo");
  EXPECT_EQ(photo.Double(4), 0);
  EXPECT_EQ(photo.Text(5), "");
  // Columns 6 to 13 are the numeric ones from content_checked to quick_hash, without burst at
  // index 8. The IsNull check separates a stored 0 from a NULL that might read as 0.
  for (int i = 6; i <= 13; ++i) {
    if (i == 8) continue;
    EXPECT_EQ(photo.Int64(i), 0) << photo.ColumnName(i);
    EXPECT_FALSE(photo.IsNull(i)) << photo.ColumnName(i);
  }
  // An unknown time stays NULL, so it cannot be mistaken for the time 0.
  EXPECT_TRUE(photo.IsNull(14));
  // Either root may come back, as there is no ORDER BY; both were inserted with id and path alone.
  Row root = *db_->QueryRow("SELECT scope, options_json, last_scan_at, parent_id FROM roots");
  EXPECT_EQ(root.Text(0), "folder");
  EXPECT_EQ(root.Text(1), "{}");
  EXPECT_TRUE(root.IsNull(2));
  EXPECT_TRUE(root.IsNull(3));
}

}  // namespace
}  // namespace db
