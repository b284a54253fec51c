// Face rows and crops as the scan's writer stores them, on a real library database.
#include "scanner/faces_writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "base/test_files.h"
#include "scanner/test_util.h"

namespace scanner {
namespace {

using base::testing::ReadFile;
using testing::TempDir;

// The landmarks step by (1, 2) from the box corner, so every point has its own text in the stored
// JSON. The crop is plain text rather than a picture, which lets a test tell which detection wrote
// a file.
faces::Face MakeFace(double x, double y, double w, double h, std::string crop = "crop") {
  faces::Face f;
  f.Box = {x, y, w, h};
  for (int i = 0; i < 5; ++i) f.Landmarks[i] = {x + i, y + 2 * i};
  f.Score = 0.9;
  f.Quality = 0.7;
  f.Embedding = {0.6f, 0.8f};
  f.Crop.assign(crop.begin(), crop.end());
  return f;
}

// A library database with one photo row, and the writer's crop folder.
struct Store {
  // Declared before db so that it is destroyed after it: the directory outlives the open database.
  TempDir tmp;
  std::unique_ptr<db::DB> db;
  int64_t photo = 0;
  std::string crops;

  Store() {
    crops = tmp.Join("faces");
    std::filesystem::create_directories(crops);
    auto opened = db::DB::Open(tmp.Join("library.db"));
    EXPECT_TRUE(opened) << opened.error().message();
    db = std::move(*opened);
    // The root goes in first because the photo row names root_id 1. Its own id is not needed and
    // is overwritten by the next insert.
    photo = Insert("INSERT INTO roots (path) VALUES ('/p')");
    photo = Insert(
        "INSERT INTO photos (path, dir, root_id, size, mtime, status) "
        "VALUES ('/p/a.jpg', '/p', 1, 1, 1, 'done')");
  }
  // Uses EXPECT and returns 0 on failure, because the ASSERT macros do not compile in a function
  // that returns a value, nor in the constructor that calls this.
  int64_t Insert(std::string_view sql) {
    auto r = db->Exec(sql);
    EXPECT_TRUE(r) << sql << ": " << r.error().message();
    return r ? r->last_insert_id : 0;
  }
  std::string Crop(int64_t id) const { return crops + "/" + std::to_string(id) + ".jpg"; }
  // Replaces the photo's faces in one transaction, as a flush does.
  base::Status Replace(const std::vector<faces::Face>& found, const std::string& model = "m2") {
    // Begin, Replace, Commit, Committed is the order the writer needs. If Replace fails, TRY
    // returns before the commit, so the rows stay as they were and Committed never touches a crop.
    db::Tx tx = TRY(db->Begin());
    FaceWriter w(
        tx, [this](int64_t id) { return Crop(id); }, model);
    TRY(w.Replace(photo, found));
    TRY(tx.Commit());
    w.Committed(*db);
    return base::Ok();
  }
  std::vector<int64_t> Ids() {
    std::vector<int64_t> ids;
    auto rows = db->Query("SELECT id FROM faces ORDER BY id");
    EXPECT_TRUE(rows);
    while (rows && *rows->Next()) ids.push_back(rows->Int64(0));
    return ids;
  }
};

TEST(FaceJson, TenthsHalvesAwayFromZeroShortestNumbers) {
  struct Case {
    faces::Rect box;
    const char* json;
  } cases[] = {
      {{12.3, 40, 101.5, 98}, "[12.3,40,101.5,98]"},
      {{10.04, 20.05, 0.25, 0.35}, "[10,20.1,0.3,0.4]"},
      {{-0.05, -1.25, 0, 1e-9}, "[-0.1,-1.3,0,0]"},
      {{1599.95, 0.1, 0.2, 7.7}, "[1600,0.1,0.2,7.7]"},
  };
  for (const Case& c : cases) EXPECT_EQ(BoxJson(c.box), c.json);
  std::array<faces::Point, 5> points{{{1.04, 2.05}, {3, 4}, {5.5, 6.25}, {0, 0}, {9.99, 10.01}}};
  EXPECT_EQ(LandmarksJson(points), "[[1,2.1],[3,4],[5.5,6.3],[0,0],[10,10]]");
}

// Short and long arrays are accepted, even the empty one, which reads as an all-zero box. Text
// that is not JSON, a value that is not an array, or one element that is not a number gives no box
// at all.
TEST(FaceJson, StoredBoxesReadBack) {
  struct Case {
    const char* text;
    std::optional<faces::Rect> box;
  } cases[] = {
      {"[1,2,3,4]", faces::Rect{1, 2, 3, 4}},
      {"[1.5,2]", faces::Rect{1.5, 2, 0, 0}},
      {"[1,2,3,4,5,6]", faces::Rect{1, 2, 3, 4}},
      {"[]", faces::Rect{}},
      {"", std::nullopt},
      {"not json", std::nullopt},
      {"{\"x\":1}", std::nullopt},
      {"[1,\"2\",3,4]", std::nullopt},
      {"[1,2,3,[4]]", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseBox(c.text), c.box) << c.text;
}

TEST(FaceOverlap, MoreThanHalfOfTheUnion) {
  // The far box comes first, so a match has to come from the second one and the search may not
  // stop at the first miss. For the 6 by 10 box the intersection is 60 and the union 60 + 100 - 60
  // = 100, hence 0.6.
  const std::vector<faces::Rect> kept = {{100, 100, 10, 10}, {0, 0, 10, 10}};
  struct Case {
    faces::Rect box;
    bool overlaps;
  } cases[] = {
      {{0, 0, 6, 10}, true},                             // 0.6
      {{0, 0, 5, 10}, false},                            // exactly 0.5
      {{0, 0, 10, 10}, true},                            // the same box
      {{20, 20, 10, 10}, false}, {{0, 0, 0, 0}, false},  // no area
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OverlapsAny(c.box, kept), c.overlaps) << BoxJson(c.box);
  }
  EXPECT_FALSE(OverlapsAny({0, 0, 10, 10}, {}));
}

TEST(FaceWriter, ReanalysisReplacesAutomaticFacesAndTheirCrops) {
  Store s;
  ASSERT_TRUE(s.Replace({MakeFace(10, 10, 50, 50, "a1"), MakeFace(200, 10, 50, 50, "b1")}));
  std::vector<int64_t> first = s.Ids();
  ASSERT_EQ(first.size(), 2u);
  for (int64_t id : first) EXPECT_TRUE(std::filesystem::exists(s.Crop(id)));
  EXPECT_EQ(ReadFile(s.Crop(first[0])), "a1");
  // Checks the exact bits, which must not depend on the umask the test runs under.
  EXPECT_EQ((std::filesystem::status(s.Crop(first[0])).permissions() & std::filesystem::perms::all),
            std::filesystem::perms(0644));

  auto row = s.db->QueryRow(
      "SELECT bbox, landmarks, det_score, quality, hex(embedding), model, people_excluded, "
      "people_checked, person_id IS NULL, assigned_by IS NULL, rejected, loose "
      "FROM faces WHERE id=?",
      first[0]);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Text(0), "[10,10,50,50]");
  EXPECT_EQ(row->Text(1), "[[10,10],[11,12],[12,14],[13,16],[14,18]]");
  EXPECT_DOUBLE_EQ(row->Double(2), 0.9);
  EXPECT_DOUBLE_EQ(row->Double(3), 0.7);
  EXPECT_EQ(row->Text(4), "9A99193FCDCC4C3F");  // 0.6f, 0.8f little-endian
  EXPECT_EQ(row->Text(5), "m2");
  EXPECT_EQ(row->Text(6), "");
  EXPECT_EQ(row->Int64(7), 1);
  EXPECT_TRUE(row->Bool(8) && row->Bool(9));
  EXPECT_EQ(row->Int64(10), 0);
  EXPECT_EQ(row->Int64(11), 0);

  // The same two detections again: new rows; an old crop survives only under a reused id.
  ASSERT_TRUE(s.Replace({MakeFace(10, 10, 50, 50, "a2"), MakeFace(200, 10, 50, 50, "b2")}));
  std::vector<int64_t> second = s.Ids();
  ASSERT_EQ(second.size(), 2u);
  std::set<int64_t> now(second.begin(), second.end());
  // SQLite may hand the freed ids out again, so the test accepts both outcomes: a file exists
  // exactly when a current face holds its id.
  for (int64_t id : first) {
    EXPECT_EQ(std::filesystem::exists(s.Crop(id)), now.count(id) == 1) << id;
  }
  // Had Committed deleted crops by old id alone, a reused id would have lost its new file here;
  // had the write been skipped, "a1" or "b1" would show up.
  std::set<std::string> crops;
  for (int64_t id : second) crops.insert(ReadFile(s.Crop(id)));
  EXPECT_EQ(crops, (std::set<std::string>{"a2", "b2"}));

  // No face found: the old ones go, the model is still recorded.
  ASSERT_TRUE(s.db->Exec("UPDATE photos SET faces_model='old' WHERE id=?", s.photo));
  ASSERT_TRUE(s.Replace({}, "m3"));
  EXPECT_TRUE(s.Ids().empty());
  for (int64_t id : second) EXPECT_FALSE(std::filesystem::exists(s.Crop(id)));
  auto model = s.db->QueryRow("SELECT faces_model FROM photos WHERE id=?", s.photo);
  ASSERT_TRUE(model);
  EXPECT_EQ(model->Text(0), "m3");
}

TEST(FaceWriter, FacesTheUserActedOnStayAndBlockDetectionsOverThem) {
  struct Case {
    const char* name;
    const char* protect;  // makes face ?1 protected
  } cases[] = {
      {"confirmed", "UPDATE faces SET assigned_by='user' WHERE id=?1"},
      {"rejected", "UPDATE faces SET rejected=1 WHERE id=?1"},
      {"loose", "UPDATE faces SET loose=1 WHERE id=?1"},
      {"not this person",
       "INSERT INTO face_rejects (face_id, person_id) SELECT ?1, id FROM persons"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store s;
    // The last case inserts one reject per row of persons; without a person it would insert
    // nothing and leave the face unprotected.
    s.Insert("INSERT INTO persons (name) VALUES ('Ann')");
    ASSERT_TRUE(s.Replace({MakeFace(0, 0, 10, 10), MakeFace(500, 500, 40, 40)}));
    std::vector<int64_t> ids = s.Ids();
    ASSERT_EQ(ids.size(), 2u);
    ASSERT_TRUE(s.db->Exec(c.protect, ids[0]));
    // Automatic assignment alone protects nothing.
    ASSERT_TRUE(s.db->Exec("UPDATE faces SET assigned_by='auto' WHERE id=?", ids[1]));

    // Over the protected face: 0.6 is dropped, 0.5 is stored. Elsewhere: stored.
    ASSERT_TRUE(s.Replace({MakeFace(0, 0, 6, 10), MakeFace(0, 0, 5, 10, "half"),
                           MakeFace(500, 500, 40, 40, "again")}));
    // Ordering by id puts the protected face first, because it has the lowest id and the new rows
    // are numbered above it. The other two follow in the order they were passed in.
    auto rows = s.db->Query("SELECT id, bbox FROM faces ORDER BY id");
    ASSERT_TRUE(rows);
    std::vector<std::string> boxes;
    std::vector<int64_t> now;
    while (*rows->Next()) {
      now.push_back(rows->Int64(0));
      boxes.push_back(rows->Text(1));
    }
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_EQ(now[0], ids[0]);
    EXPECT_EQ(boxes[0], "[0,0,10,10]");
    EXPECT_EQ(boxes[1], "[0,0,5,10]");
    EXPECT_EQ(boxes[2], "[500,500,40,40]");
    EXPECT_TRUE(std::filesystem::exists(s.Crop(ids[0])));

    // It keeps blocking on every later analysis.
    ASSERT_TRUE(s.Replace({MakeFace(0, 0, 6, 10)}));
    // The "half" and "again" faces of the previous round were automatic, so this analysis deletes
    // them. Its single detection overlaps the protected face by 0.6 and is dropped, which leaves
    // one row.
    EXPECT_EQ(s.Ids(), std::vector<int64_t>{ids[0]});
  }
}

// Protection is decided in SQL without looking at the box, so the row survives. Its text does not
// parse, so it adds nothing to the kept boxes, and the same detection is stored beside it: two
// rows.
TEST(FaceWriter, AProtectedFaceWithAnUnreadableBoxBlocksNothing) {
  Store s;
  ASSERT_TRUE(s.Replace({MakeFace(0, 0, 10, 10)}));
  int64_t id = s.Ids().at(0);
  ASSERT_TRUE(s.db->Exec("UPDATE faces SET assigned_by='user', bbox='broken' WHERE id=?", id));
  ASSERT_TRUE(s.Replace({MakeFace(0, 0, 10, 10)}));
  EXPECT_EQ(s.Ids().size(), 2u);
}

TEST(FaceWriter, ACropThatCannotBeWrittenFailsAndTheTransactionKeepsTheOldFaces) {
  Store s;
  ASSERT_TRUE(s.Replace({MakeFace(0, 0, 10, 10)}));
  std::vector<int64_t> before = s.Ids();
  // Opening the temporary crop file now fails after the old row was deleted and the new one
  // inserted. The error leaves Replace before Commit, and both changes are undone with the
  // transaction.
  std::filesystem::remove_all(s.crops);  // the crop folder vanished
  EXPECT_FALSE(s.Replace({MakeFace(50, 50, 10, 10)}));
  EXPECT_EQ(s.Ids(), before);
}

}  // namespace
}  // namespace scanner
