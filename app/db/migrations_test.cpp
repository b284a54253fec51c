/*
 * Checks the migration steps on real database files: that libraries started at older versions end
 * with the schema of a new one, that failures leave a usable earlier version, and that the repair
 * merges tags and restores columns. Many tests share one pattern: MakeLibraryAt stops a file at a
 * chosen version, SQL puts rows or a deliberate oddity in it, the handle goes out of scope, and
 * DB::Open migrates it. Dump turns a schema into text so that two libraries can be compared as
 * strings. DB::OpenFile is used wherever a file must be looked at without being migrated.
 */
#include "db/migrations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/temp_dir.h"

namespace db::internal {
namespace {

using ::testing::HasSubstr;

// Points into the source tree, not the build folder, so an updated golden file lands where it is
// kept.
const std::string kGoldenPath = std::string(QUELMA_SOURCE_DIR) + "/app/db/testdata/schema.txt";

// The schema as SQLite stores it, every object with its exact text, plus the version.
std::string Dump(DB& db) {
  // value_or(-1) keeps a failed version read visible in the text, as no migrated library has that
  // number.
  std::string out = fmt::format("user_version {}\n\n", db.SchemaVersion().value_or(-1));
  auto rows = db.Query("SELECT type, name, tbl_name, sql FROM sqlite_schema ORDER BY type, name");
  EXPECT_TRUE(rows) << rows.error().message();
  if (!rows) return out;
  while (rows->Next().value_or(false)) {
    // SQLite stores NULL in sql for the indexes it makes itself for UNIQUE and PRIMARY KEY, so
    // those rows get a placeholder.
    out += fmt::format("{} {} on {}\n{}\n\n", rows->Text(0), rows->Text(1), rows->Text(2),
                       rows->IsNull(3) ? "(no sql)" : rows->Text(3));
  }
  return out;
}

std::unique_ptr<DB> OpenOrDie(const std::string& path) {
  auto db = DB::Open(path);
  EXPECT_TRUE(db) << db.error().message();
  // On failure the result is null and only an expectation has failed, so callers check the pointer
  // before using it.
  return db ? std::move(*db) : nullptr;
}

// A library file that has run the steps up to `version` only (0: a new, empty file).
std::unique_ptr<DB> MakeLibraryAt(const std::string& path, int version) {
  // OpenFile and not Open, because Open would run all the steps at once.
  auto db = DB::OpenFile(path);
  EXPECT_TRUE(db) << db.error().message();
  if (!db) return nullptr;
  // Version 0 must skip the call: Migrate reads an up_to of 0 as no limit and would go to the
  // newest version.
  if (version > 0) {
    auto status = Migrate(**db, EmbeddedMigrations(), version);
    EXPECT_TRUE(status) << status.error().message();
  }
  // Also catches a version that no step carries, where Migrate would stop at an earlier one
  // without an error.
  EXPECT_EQ((*db)->SchemaVersion().value_or(-1), version);
  return std::move(*db);
}

// The directory is declared before the handle, so the handle is destroyed first and the file is no
// longer in use when the directory object goes.
std::string FreshDump() {
  base::TempDir dir;
  auto db = OpenOrDie(dir.Join("fresh.db"));
  return db ? Dump(*db) : "";
}

bool HasColumn(DB& db, const char* table, const char* column) {
  // A missing table gives no rows here rather than an error, so the answer is false for that as
  // well.
  return db.QueryRow("SELECT COUNT(*) FROM pragma_table_info(?) WHERE name = ?", table, column)
             ->Int64(0) == 1;
}

bool HasObject(DB& db, const char* name) {
  return db.QueryRow("SELECT COUNT(*) FROM sqlite_schema WHERE name = ?", name)->Int64(0) == 1;
}

TEST(MigrationsTest, NewLibraryMatchesTheGoldenSchema) {
  std::string dump = FreshDump();
  // With the variable set, the file is rewritten and then read back, so the comparison below
  // passes on that run. The temporary stream closes at the end of the statement, before the read.
  if (std::getenv("QUELMA_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(kGoldenPath) << dump;
  }
  std::ifstream golden(kGoldenPath);
  ASSERT_TRUE(golden) << "missing " << kGoldenPath << " (QUELMA_UPDATE_GOLDEN=1 writes it)";
  std::stringstream expected;
  expected << golden.rdbuf();
  EXPECT_EQ(dump, expected.str());
}

TEST(MigrationsTest, EveryOlderVersionMigratesToTheSameSchemaKeepingItsRows) {
  const std::string fresh = FreshDump();
  // Stops early when the reference itself is wrong: FreshDump gives an empty string if the open
  // failed. The number has to follow the newest migration.
  ASSERT_THAT(fresh, HasSubstr("user_version 24"));
  for (int version = 0; version <= 22; ++version) {
    SCOPED_TRACE(fmt::format("from version {}", version));
    base::TempDir dir;
    std::string path = dir.Join("library.db");
    {
      // The inner block ends this handle, so the open below starts from what is in the file.
      auto db = MakeLibraryAt(path, version);
      ASSERT_TRUE(db);
      if (version >= 1) {  // rows in the version 1 tables must come through every later step
        ASSERT_TRUE(db->ExecScript(
            "INSERT INTO roots (id, path) VALUES (1, '/p');"
            "INSERT INTO photos (id, root_id, path, dir, size, mtime) VALUES "
            "(1, 1, '/p/a.jpg', '/p', 10, 20), (2, 1, '/p/b.jpg', '/p', 10, 20);"
            "INSERT INTO faces (photo_id, bbox, landmarks, det_score, quality, model) VALUES "
            "(1, '[0,0,1,1]', '[]', 0.9, 0.8, 'm'), (2, '[0,0,1,1]', '[]', 0.9, 0.8, 'm');"
            "INSERT INTO tags (id, name) VALUES (1, 'Sea');"
            "INSERT INTO photo_tags VALUES (1, 1);"));
      }
      ASSERT_TRUE(db->Close());
    }
    // From version 5 on, this open runs the repair ahead of the steps, and below 16 it runs it
    // again as step 16; the result must still be the same text.
    auto db = OpenOrDie(path);
    ASSERT_TRUE(db);
    // The dump begins with user_version, so this compares the final version too.
    EXPECT_EQ(Dump(*db), fresh);
    if (version >= 1) {
      // Two photos and one link went in. The lone tag 'Sea' has no twin, so the merge must leave
      // its link alone.
      EXPECT_EQ(db->QueryRow("SELECT COUNT(*) FROM photos")->Int64(0), 2);
      EXPECT_EQ(db->QueryRow("SELECT COUNT(*) FROM photo_tags")->Int64(0), 1);
      // Every face has its version token, whether migration 12 or the insert trigger made it.
      EXPECT_EQ(db->QueryRow("SELECT COUNT(*) FROM faces JOIN face_inputs ON face_id = faces.id "
                             "WHERE length(version) = 32 AND version = lower(version)")
                    ->Int64(0),
                2);
    }
    EXPECT_EQ(db->QueryRow("SELECT id, generation FROM recognition_inputs")->Int64(0), 1);
    // The counter starts at 0 when its migration runs; a library that had it already counted
    // the rows added above.
    EXPECT_EQ(db->QueryRow("SELECT COUNT(*) FROM duplicate_inputs WHERE id = 1 AND "
                           "(generation = 0 OR ? >= 21) AND done_generation IS NULL",
                           version)
                  ->Int64(0),
              1);
  }
}

TEST(MigrationsTest, CountersStartAtOneRowWithGenerationZero) {
  base::TempDir dir;
  auto db = OpenOrDie(dir.Join("library.db"));
  ASSERT_TRUE(db);
  EXPECT_EQ(
      db->QueryRow("SELECT COUNT(*), MIN(id), MIN(generation) FROM recognition_inputs")->Text(0),
      "1");
  EXPECT_EQ(db->QueryRow("SELECT generation FROM recognition_inputs WHERE id = 1")->Int64(0), 0);
  EXPECT_EQ(db->QueryRow("SELECT generation FROM duplicate_inputs WHERE id = 1")->Int64(0), 0);
  EXPECT_EQ(db->QueryRow("SELECT generation FROM browse_inputs WHERE id = 1")->Int64(0), 0);
  EXPECT_EQ(db->QueryRow("SELECT generation FROM folder_inputs WHERE id = 1")->Int64(0), 0);
  // Row 1 is already there and id 2 is free, so the refusal comes from the CHECK and not from the
  // primary key. That is why the kind is kConstraint and not kUnique.
  for (const char* sql : {"INSERT INTO recognition_inputs (id, generation) VALUES (2, 0)",
                          "INSERT INTO duplicate_inputs (id, generation) VALUES (2, 0)",
                          "INSERT INTO browse_inputs (id, generation) VALUES (2, 0)",
                          "INSERT INTO folder_inputs (id, generation) VALUES (2, 0)"}) {
    auto result = db->Exec(sql);
    ASSERT_FALSE(result) << sql;
    EXPECT_TRUE(result.error().Is(kConstraint)) << result.error().message();
    EXPECT_THAT(result.error().message(), HasSubstr("CHECK constraint failed"));
  }
}

TEST(MigrationsTest, FailingStepKeepsTheEarlierVersionAndTheNextOpenCompletesIt) {
  base::TempDir dir;
  std::string path = dir.Join("library.db");
  {
    // 17 is the last version before the step that is made to fail, so that step is the first one
    // to run.
    auto db = MakeLibraryAt(path, 17);
    ASSERT_TRUE(db);
    // An object in the way of step 18 makes it fail after its first statements ran.
    ASSERT_TRUE(db->Exec("CREATE INDEX photos_content ON photos(dir)"));
  }
  // The repair runs ahead and commits by itself, as 17 lies between 5 and 24. Then step 18 fails,
  // and its name is put before SQLite's message.
  auto failed = DB::Open(path);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "migration 0018_content.sql: index photos_content already exists");
  {
    auto db = DB::OpenFile(path);
    ASSERT_TRUE(db);
    EXPECT_EQ((*db)->SchemaVersion().value_or(-1), 17);
    // The column belongs to step 18 and was added before the failing index, so its absence shows
    // that the whole script was rolled back.
    EXPECT_FALSE(HasColumn(**db, "photos", "content"));
    ASSERT_TRUE((*db)->Exec("DROP INDEX photos_content"));
  }
  // The version is still 17, so this open starts again at step 18 and needs no special recovery.
  auto db = OpenOrDie(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(Dump(*db), FreshDump());
}

TEST(MigrationsTest, BrokenStepNamesFailBeforeAnythingChanges) {
  struct Case {
    std::vector<EmbeddedFile> files;
    std::string error;
  };
  // The names fail in different places: init, _x and 12a do not parse, the long row of nines
  // overflows long long, and 0000, 0 and -3 parse but are not positive. 0001 and 01 are both 1, so
  // they clash, and 0016 meets the repair step, which BuildSteps adds by itself and which is named
  // first because it was added first.
  const Case cases[] = {
      {{{"migrations/init.sql", ""}}, "migration init.sql: name must start with a positive number"},
      {{{"migrations/0000_x.sql", ""}},
       "migration 0000_x.sql: name must start with a positive number"},
      {{{"migrations/0_x.sql", ""}}, "migration 0_x.sql: name must start with a positive number"},
      {{{"migrations/-3_x.sql", ""}}, "migration -3_x.sql: name must start with a positive number"},
      {{{"migrations/_x.sql", ""}}, "migration _x.sql: name must start with a positive number"},
      {{{"migrations/12a_x.sql", ""}},
       "migration 12a_x.sql: name must start with a positive number"},
      {{{"migrations/99999999999999999999_x.sql", ""}},
       "migration 99999999999999999999_x.sql: name must start with a positive number"},
      {{{"migrations/0001_a.sql", ""}, {"migrations/01_b.sql", ""}},
       "migrations 0001_a.sql and 01_b.sql share version 1"},
      {{{"migrations/0016_x.sql", ""}},
       "migrations repair_screening_and_tags and 0016_x.sql share version 16"},
  };
  for (const Case& c : cases) {
    auto steps = BuildSteps(c.files);
    ASSERT_FALSE(steps) << c.error;
    EXPECT_EQ(steps.error().message(), c.error);

    base::TempDir dir;
    auto db = DB::OpenFile(dir.Join("library.db"));
    ASSERT_TRUE(db);
    // The same files go through Migrate, whose error must be the plain BuildSteps text with no
    // prefix.
    auto status = Migrate(**db, c.files);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), c.error);
    // BuildSteps runs before any transaction begins, so the new file holds no object at all.
    EXPECT_EQ((*db)->QueryRow("SELECT COUNT(*) FROM sqlite_schema")->Int64(0), 0);
  }
}

TEST(MigrationsTest, CompiledInStepsRunFromOneToTwentyFour) {
  auto steps = Steps();
  ASSERT_TRUE(steps) << steps.error().message();
  ASSERT_EQ(steps->size(), 24u);
  // Index i holds version i + 1, so the numbers have no gap. The repair at index 15 is the one
  // step with a function; the others run scripts.
  for (int i = 0; i < 24; ++i) {
    const Step& step = (*steps)[static_cast<size_t>(i)];
    EXPECT_EQ(step.version, i + 1) << step.name;
    EXPECT_EQ(static_cast<bool>(step.function), step.version == 16) << step.name;
  }
  EXPECT_EQ((*steps)[0].name, "0001_init.sql");
  EXPECT_EQ((*steps)[15].name, "repair_screening_and_tags");
  EXPECT_EQ((*steps)[20].name, "0021_duplicate_inputs.sql");
  EXPECT_EQ((*steps)[21].name, "0022_unreadable_paths.sql");
  EXPECT_EQ((*steps)[22].name, "0023_browse_inputs.sql");
  EXPECT_EQ((*steps)[23].name, "0024_folder_inputs.sql");
}

TEST(MigrationsTest, NewerLibraryOpensWithoutChange) {
  base::TempDir dir;
  std::string path = dir.Join("library.db");
  {
    auto db = OpenOrDie(path);
    ASSERT_TRUE(db);
    // The dropped index is a marker: the repair would create it again, so its absence after the
    // next open proves that nothing ran. 25 is one above the newest step.
    ASSERT_TRUE(db->ExecScript("DROP INDEX tags_name_nocase; PRAGMA user_version = 25;"));
  }
  auto db = OpenOrDie(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(db->SchemaVersion().value_or(-1), 25);
  EXPECT_FALSE(HasObject(*db, "tags_name_nocase"));
}

TEST(MigrationsTest, NewestLibraryIsNotRepairedAgain) {
  base::TempDir dir;
  std::string path = dir.Join("library.db");
  {
    auto db = OpenOrDie(path);
    ASSERT_TRUE(db);
    // The version stays at 24, which is not below the newest, so the repair is skipped. The index
    // has to go first, or the second tag would be refused as a duplicate of the first.
    ASSERT_TRUE(
        db->ExecScript("DROP INDEX tags_name_nocase;"
                       "INSERT INTO tags (name) VALUES ('Sea'), ('sea');"));
  }
  auto db = OpenOrDie(path);
  ASSERT_TRUE(db);
  EXPECT_FALSE(HasObject(*db, "tags_name_nocase"));
  EXPECT_EQ(db->QueryRow("SELECT COUNT(*) FROM tags")->Int64(0), 2);
}

TEST(MigrationsTest, RepairMergesTagsThatDifferOnlyInLetterCase) {
  base::TempDir dir;
  std::string path = dir.Join("library.db");
  {
    // At version 10 the unique index is not there yet, so tags that differ only in case can be
    // inserted.
    auto db = MakeLibraryAt(path, 10);
    ASSERT_TRUE(db);
    // Three groups come out of these rows: 1, 2 and 4 keep 1; 3 stands alone; 5 and 6 keep 5.
    // Photo 3 carries all three tags of the first group, so its copied links collide with the one
    // it has, and INSERT OR IGNORE must drop them.
    ASSERT_TRUE(db->ExecScript(
        "INSERT INTO roots (id, path) VALUES (1, '/p');"
        "INSERT INTO photos (id, root_id, path, dir, size, mtime) VALUES "
        "(1, 1, '/p/1', '/p', 1, 1), (2, 1, '/p/2', '/p', 1, 1), (3, 1, '/p/3', '/p', 1, 1),"
        "(4, 1, '/p/4', '/p', 1, 1);"
        "INSERT INTO tags (id, name, color) VALUES (1, 'Beach', ''), (2, 'beach', '#f00'),"
        "(3, 'Other', ''), (4, 'BEACH', '#0f0'), (5, 'Red', '#111'), (6, 'red', '#222');"
        "INSERT INTO photo_tags VALUES (1, 1), (2, 2), (3, 1), (3, 2), (3, 4), (4, 3), (4, 6);"));
  }
  // The merge runs ahead of step 11 and once more as step 16, where no twins are left to merge.
  auto db = OpenOrDie(path);
  ASSERT_TRUE(db);
  auto tags = db->Query("SELECT id, name, color FROM tags ORDER BY id");
  ASSERT_TRUE(tags);
  std::vector<std::string> got;
  while (tags->Next().value_or(false)) {
    got.push_back(fmt::format("{} {} {}", tags->Int64(0), tags->Text(1), tags->Text(2)));
  }
  // The lowest id keeps its name and takes the colour of the lowest merged id with one; a keeper
  // with its own colour keeps it.
  EXPECT_EQ(got, (std::vector<std::string>{"1 Beach #f00", "3 Other ", "5 Red #111"}));
  auto links = db->Query("SELECT photo_id, tag_id FROM photo_tags ORDER BY photo_id, tag_id");
  ASSERT_TRUE(links);
  std::vector<std::string> pairs;
  while (links->Next().value_or(false)) {
    pairs.push_back(fmt::format("{}-{}", links->Int64(0), links->Int64(1)));
  }
  // Photo 2 moves from tag 2 to 1, photo 3 ends with a single link, and photo 4 keeps 3 while its
  // 6 becomes 5.
  EXPECT_EQ(pairs, (std::vector<std::string>{"1-1", "2-1", "3-1", "4-3", "4-5"}));
  // 'OTHER' equals the surviving 'Other' when case is ignored, so the index made at the end of the
  // merge refuses it.
  auto duplicate = db->Exec("INSERT INTO tags (name) VALUES ('OTHER')");
  ASSERT_FALSE(duplicate);
  EXPECT_TRUE(duplicate.error().Is(kUnique));
}

TEST(MigrationsTest, RepairRunsAheadOfTheStepsForLibrariesFromVersionFive) {
  // A version 17 library that lost a screening column (the inconsistency the repair exists for):
  // step 16 does not run again, so only the repair ahead of the steps can put it back.
  base::TempDir dir;
  std::string path = dir.Join("library.db");
  {
    auto db = MakeLibraryAt(path, 17);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Exec("ALTER TABLE faces DROP COLUMN people_checked"));
  }
  auto db = OpenOrDie(path);
  ASSERT_TRUE(db);
  EXPECT_TRUE(HasColumn(*db, "faces", "people_checked"));
  EXPECT_EQ(db->SchemaVersion().value_or(-1), 24);
}

TEST(MigrationsTest, FailingRepairChangesNothingAndRunsNoStep) {
  base::TempDir dir;
  std::string path = dir.Join("library.db");
  {
    auto db = MakeLibraryAt(path, 17);
    ASSERT_TRUE(db);
    // The link from photo 1 to tag 2 is what sets off the trigger: the merge copies it to tag 1,
    // and that insert aborts. By then the repair has already added the missing column, so there is
    // something to roll back. The index is dropped first so that both tags can go in.
    ASSERT_TRUE(
        db->ExecScript("DROP INDEX tags_name_nocase;"
                       "INSERT INTO roots (id, path) VALUES (1, '/p');"
                       "INSERT INTO photos (id, root_id, path, dir, size, mtime) VALUES (1, 1, "
                       "'/p/1', '/p', 1, 1);"
                       "INSERT INTO tags (id, name) VALUES (1, 'Sea'), (2, 'sea');"
                       "INSERT INTO photo_tags VALUES (1, 2);"
                       "ALTER TABLE faces DROP COLUMN people_checked;"
                       "CREATE TRIGGER no_retag BEFORE INSERT ON photo_tags BEGIN SELECT "
                       "RAISE(ABORT, 'no retag'); END;"));
  }
  auto failed = DB::Open(path);
  ASSERT_FALSE(failed);
  // The prefix names the repair and the version it started from, which tells this failure from
  // that of a numbered step.
  EXPECT_EQ(failed.error().message(), "repair version 17 library: no retag");
  // Opened without migrating, since DB::Open would meet the trigger and fail again.
  auto db = DB::OpenFile(path);
  ASSERT_TRUE(db);
  EXPECT_EQ((*db)->SchemaVersion().value_or(-1), 17);
  EXPECT_FALSE(HasColumn(**db, "faces", "people_checked"));  // the column added first went too
  EXPECT_EQ((*db)->QueryRow("SELECT COUNT(*) FROM tags")->Int64(0), 2);
  EXPECT_FALSE(HasColumn(**db, "photos", "visual_hash"));  // no later step ran
}

TEST(MigrationsTest, RepairTwiceChangesNothing) {
  base::TempDir dir;
  auto db = OpenOrDie(dir.Join("library.db"));
  ASSERT_TRUE(db);
  // The names differ by more than case and one colour is empty, so a repair that merged too much
  // or filled in a colour would show below.
  ASSERT_TRUE(db->ExecScript("INSERT INTO tags (name, color) VALUES ('A', ''), ('b', '#1');"));
  std::string before = Dump(*db);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(InTx(*db, RepairScreeningAndTags));
  // The dump covers the schema only, so the rows are checked separately on the next line.
  EXPECT_EQ(Dump(*db), before);
  EXPECT_EQ(db->QueryRow("SELECT group_concat(name || color, ',') FROM tags")->Text(0), "A,b#1");
}

TEST(MigrationsTest, EarlierDuplicateDecisionsAreDiscardedAtVersionNine) {
  base::TempDir dir;
  std::string path = dir.Join("library.db");
  {
    // Version 8 is the last one before the step under test, so the old decisions table still
    // exists and can be filled.
    auto db = MakeLibraryAt(path, 8);
    ASSERT_TRUE(db);
    ASSERT_TRUE(
        db->ExecScript("INSERT INTO roots (id, path) VALUES (1, '/p');"
                       "INSERT INTO photos (id, root_id, path, dir, size, mtime) VALUES "
                       "(1, 1, '/p/1', '/p', 1, 1), (2, 1, '/p/2', '/p', 1, 1);"
                       "INSERT INTO photo_fingerprints VALUES (1, 'd', 1, 1), (2, 'd', 1, 1);"
                       "INSERT INTO duplicate_decisions VALUES ('d', 1, '[1,2]');"));
    // Both photos share the fingerprint 'd' and a decision exists for it, so the view shows one of
    // the two. This makes sure the decision had an effect before the upgrade.
    EXPECT_EQ(db->QueryRow("SELECT COUNT(*) FROM visible_photos")->Int64(0), 1);
  }
  auto db = OpenOrDie(path);
  ASSERT_TRUE(db);
  EXPECT_FALSE(HasObject(*db, "duplicate_decisions"));
  EXPECT_EQ(db->QueryRow("SELECT COUNT(*) FROM photo_fingerprints")->Int64(0), 0);
  // With the decision gone, the photo it hid is visible again.
  EXPECT_EQ(db->QueryRow("SELECT COUNT(*) FROM visible_photos")->Int64(0), 2);
}

}  // namespace
}  // namespace db::internal
