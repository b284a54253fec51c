// Re-embedding stored faces when the engine's embedder changes: in the background for the whole
// library and in a scan, each face keeping its id, geometry, crop and every decision made on it.
#include "scanner/reembed.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "base/test_files.h"
#include "faces/embedder.h"
#include "scanner/media_test_util.h"
#include "scanner/scanner.h"

namespace scanner {
namespace {

using testing::Library;
using testing::StandInEngine;
using testing::WriteFaceJpeg;

template <typename... A>
int64_t Int(Library& lib, std::string_view sql, const A&... args) {
  auto row = lib.db->QueryRow(sql, args...);
  EXPECT_TRUE(row) << sql << ": " << (row ? "" : row.error().message());
  return row ? row->Int64(0) : -1;
}
template <typename... A>
std::string Text(Library& lib, std::string_view sql, const A&... args) {
  auto row = lib.db->QueryRow(sql, args...);
  EXPECT_TRUE(row) << sql << ": " << (row ? "" : row.error().message());
  return row ? row->Text(0) : "";
}
// Runs a write; answers the last inserted row id.
template <typename... A>
int64_t Exec(Library& lib, std::string_view sql, const A&... args) {
  auto r = lib.db->Exec(sql, args...);
  EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
  return r ? r->last_insert_id : 0;
}

// The stand-in MobileFaceNet: 512 values from the same aligned faces, a space of its own.
std::shared_ptr<const faces::Engine> OtherEngine(Library& lib) {
  return StandInEngine(lib.tmp, "other", "mfn.onnx", "mobilefacenet.onnx");
}

// Every column a decision or the geometry lives in, one line per face.
std::string Decisions(Library& lib) {
  std::string out;
  auto rows = lib.db->Query(
      "SELECT id, photo_id, bbox, landmarks, det_score, quality, COALESCE(person_id, 0), "
      "COALESCE(cluster_id, 0), COALESCE(assigned_by, ''), accepted, rejected, loose, "
      "people_excluded, COALESCE(match_score, -1) FROM faces ORDER BY id");
  EXPECT_TRUE(rows);
  while (rows && *rows->Next()) {
    for (int i = 0; i < rows->ColumnCount(); ++i) out += rows->Text(i) + "|";
    out += "\n";
  }
  auto rejects = lib.db->Query("SELECT face_id, person_id FROM face_rejects ORDER BY face_id");
  EXPECT_TRUE(rejects);
  while (rejects && *rejects->Next())
    out += "reject " + rejects->Text(0) + " " + rejects->Text(1) + "\n";
  auto persons = lib.db->Query("SELECT id, name, hidden FROM persons ORDER BY id");
  EXPECT_TRUE(persons);
  while (persons && *persons->Next()) {
    out += "person " + persons->Text(0) + " " + persons->Text(1) + " " + persons->Text(2) + "\n";
  }
  return out;
}

// face id -> (model, embedding length, crop bytes)
struct Embedded {
  std::string model;
  size_t values = 0;
  std::string crop;
};
std::map<int64_t, Embedded> Embeddings(Library& lib) {
  std::map<int64_t, Embedded> out;
  auto rows = lib.db->Query("SELECT id, model, length(embedding) / 4 FROM faces ORDER BY id");
  EXPECT_TRUE(rows);
  while (rows && *rows->Next()) {
    out[rows->Int64(0)] = {rows->Text(1), static_cast<size_t>(rows->Int64(2)),
                           base::testing::ReadFile(lib.scanner->FacePath(rows->Int64(0)))};
  }
  return out;
}

int64_t FaceOf(Library& lib, const std::string& path) {
  return Int(lib, "SELECT f.id FROM faces f JOIN photos p ON p.id=f.photo_id WHERE p.path=?", path);
}

TEST(ReEmbed, AnotherEmbedderRenewsEveryFaceInPlaceAndKeepsEveryDecision) {
  Library lib;
  auto first = StandInEngine(lib.tmp);
  ASSERT_TRUE(first);
  lib.scanner->SetFaceEngine(first);
  std::map<std::string, std::string> photo;
  for (const char* name : {"named", "not-a-face", "taken-off", "waiting", "unreadable"}) {
    photo[name] = lib.photos + "/" + name + ".jpg";
    WriteFaceJpeg(photo[name], 640, 160, 160);
  }
  const std::string empty = lib.photos + "/empty.jpg";
  WriteFaceJpeg(empty, 300, 0, 0);
  Progress r = lib.Scan(lib.photos);
  ASSERT_EQ(r.state, "done") << r.error;
  ASSERT_EQ(r.faces, 5);

  // What the person decided: a hidden person with a confirmed face and a waiting match, a false
  // detection, and a face taken off her.
  const int64_t anna = Exec(lib, "INSERT INTO persons(name, hidden) VALUES('Anna', 1)");
  ASSERT_TRUE(lib.db->Exec("UPDATE faces SET person_id=?, assigned_by='user' WHERE id=?", anna,
                           FaceOf(lib, photo["named"])));
  ASSERT_TRUE(
      lib.db->Exec("UPDATE faces SET person_id=?, assigned_by='auto', match_score=0.7 WHERE id=?",
                   anna, FaceOf(lib, photo["waiting"])));
  ASSERT_TRUE(
      lib.db->Exec("UPDATE faces SET rejected=1 WHERE id=?", FaceOf(lib, photo["not-a-face"])));
  const int64_t taken = FaceOf(lib, photo["taken-off"]);
  ASSERT_TRUE(lib.db->Exec("UPDATE faces SET loose=1 WHERE id=?", taken));
  ASSERT_TRUE(
      lib.db->Exec("INSERT INTO face_rejects(face_id, person_id) VALUES(?, ?)", taken, anna));
  const std::string decided = Decisions(lib);
  const auto before = Embeddings(lib);
  testing::WriteFile(photo["unreadable"], "not a picture any more");

  auto second = OtherEngine(lib);
  ASSERT_TRUE(second);
  ASSERT_NE(second->Model(), first->Model());
  lib.scanner->SetFaceEngine(second);
  int saved = 0;
  ::testing::internal::CaptureStderr();
  auto renewed = lib.scanner->ReEmbed({}, [&] { ++saved; });
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(renewed) << renewed.error().message();
  EXPECT_EQ(*renewed, 5);  // four photos with faces and the one without
  EXPECT_GE(saved, 1);
  EXPECT_THAT(log, ::testing::HasSubstr("cannot re-embed \"" + photo["unreadable"] + "\""));

  EXPECT_EQ(Decisions(lib), decided);
  const auto after = Embeddings(lib);
  ASSERT_EQ(after.size(), before.size());
  for (const auto& [id, face] : after) {
    SCOPED_TRACE(id);
    EXPECT_EQ(face.crop, before.at(id).crop);
    EXPECT_FALSE(face.crop.empty());
    if (id == FaceOf(lib, photo["unreadable"])) {
      EXPECT_EQ(face.model, first->Model());
      EXPECT_EQ(face.values, 128u);
    } else {
      EXPECT_EQ(face.model, second->Model());
      EXPECT_EQ(face.values, 512u);
    }
  }
  for (const char* name : {"named", "not-a-face", "taken-off", "waiting"}) {
    EXPECT_EQ(Text(lib, "SELECT faces_model FROM photos WHERE path=?", photo[name]),
              second->Model());
  }
  EXPECT_EQ(Text(lib, "SELECT faces_model FROM photos WHERE path=?", empty), second->Model());
  EXPECT_EQ(Text(lib, "SELECT faces_model FROM photos WHERE path=?", photo["unreadable"]),
            first->Model());

  // Nothing is left for the background work; the scan finds only the changed file.
  EXPECT_EQ(lib.scanner->ReEmbed({}, nullptr).value_or(-1), 0);
  r = lib.Scan(lib.photos);
  EXPECT_EQ(r.total, 1);
  EXPECT_EQ(lib.Status(photo["unreadable"]), "failed");
  EXPECT_EQ(Decisions(lib), decided);
}

TEST(ReEmbed, AScanRenewsTheFacesOfAnotherEmbedderWhereTheyStand) {
  Library lib;
  auto first = StandInEngine(lib.tmp);
  ASSERT_TRUE(first);
  lib.scanner->SetFaceEngine(first);
  const std::string same = lib.photos + "/same-detector.jpg";
  const std::string older = lib.photos + "/older-detector.jpg";
  WriteFaceJpeg(same, 640, 160, 160);
  WriteFaceJpeg(older, 640, 160, 160);
  ASSERT_EQ(lib.Scan(lib.photos).faces, 2);
  const int64_t kept = FaceOf(lib, same);
  const int64_t confirmed = FaceOf(lib, older);
  ASSERT_TRUE(lib.db->Exec("UPDATE faces SET assigned_by='user' WHERE id=?", confirmed));
  // This photo's faces came from a detector the engine no longer has.
  const std::string old_model = "yunet-2019+sface-2021dec";
  ASSERT_TRUE(lib.db->Exec("UPDATE faces SET model=? WHERE id=?", old_model, confirmed));
  ASSERT_TRUE(lib.db->Exec("UPDATE photos SET faces_model=? WHERE path=?", old_model, older));

  auto second = OtherEngine(lib);
  ASSERT_TRUE(second);
  lib.scanner->SetFaceEngine(second);
  Progress r = lib.Scan(lib.photos);
  EXPECT_EQ(r.total, 2);
  EXPECT_EQ(r.failed, 0);
  // Same detector: the face is the same row, only embedded anew.
  EXPECT_EQ(FaceOf(lib, same), kept);
  EXPECT_EQ(Text(lib, "SELECT model FROM faces WHERE id=?", kept), second->Model());
  EXPECT_EQ(Int(lib, "SELECT length(embedding) FROM faces WHERE id=?", kept), 512 * 4);
  // Another detector: detected again; the confirmed face stands for the new detection and is in
  // the new embedder's space, still naming the detector that found it.
  EXPECT_EQ(Int(lib, "SELECT COUNT(*) FROM faces f JOIN photos p ON p.id=f.photo_id WHERE p.path=?",
                older),
            1);
  EXPECT_EQ(FaceOf(lib, older), confirmed);
  EXPECT_EQ(Text(lib, "SELECT assigned_by FROM faces WHERE id=?", confirmed), "user");
  EXPECT_EQ(Text(lib, "SELECT model FROM faces WHERE id=?", confirmed),
            "yunet-2019+mobilefacenet-112");
  EXPECT_EQ(Int(lib, "SELECT length(embedding) FROM faces WHERE id=?", confirmed), 512 * 4);
  for (const std::string& path : {same, older}) {
    EXPECT_EQ(Text(lib, "SELECT faces_model FROM photos WHERE path=?", path), second->Model());
  }
  EXPECT_EQ(lib.Scan(lib.photos).total, 0);
}

TEST(ReEmbed, StoredEmbeddingIsReplacedOnlyWhereTheFaceIsStillWhatWasRead) {
  Library lib;
  const int64_t root = Exec(lib, "INSERT INTO roots(path) VALUES('/x')");
  const int64_t photo = Exec(
      lib,
      "INSERT INTO photos(root_id, path, dir, size, mtime, status) VALUES(?, '/x/a.jpg', '/x', 1, "
      "1, 'done')",
      root);
  const std::string landmarks = "[[1,2],[3,4],[5,6],[7,8],[9,10]]";
  struct Case {
    std::string read_landmarks, read_model;
    bool written;
  };
  for (const Case& c :
       {Case{landmarks, "d+old", true}, Case{"[[0,0],[3,4],[5,6],[7,8],[9,10]]", "d+old", false},
        Case{landmarks, "d+other", false}}) {
    SCOPED_TRACE(c.read_landmarks + " " + c.read_model);
    const int64_t face =
        Exec(lib,
             "INSERT INTO faces(photo_id, bbox, landmarks, det_score, quality, embedding, model) "
             "VALUES(?, '[0,0,10,10]', ?, 0.9, 0.9, x'0000803F', 'd+old')",
             photo, landmarks);
    auto tx = lib.db->Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(StoreReEmbedded(
        *tx, {ReEmbedded{face, c.read_landmarks, c.read_model, "d+new", {0.0f, 1.0f}}}));
    ASSERT_TRUE(tx->Commit());
    EXPECT_EQ(Text(lib, "SELECT model FROM faces WHERE id=?", face), c.written ? "d+new" : "d+old");
    EXPECT_EQ(Int(lib, "SELECT length(embedding) FROM faces WHERE id=?", face), c.written ? 8 : 4);
  }
}

TEST(ReEmbed, LandmarksAreReadOnlyAsFivePairsOfNumbers) {
  EXPECT_TRUE(ParseLandmarks("[[1,2],[3,4],[5,6],[7,8],[9.5,-10]]"));
  for (const char* bad :
       {"", "[]", "[[1,2],[3,4],[5,6],[7,8]]", "[[1,2],[3,4],[5,6],[7,8],[9]]",
        "[[1,2],[3,4],[5,6],[7,8],[9,\"10\"]]", "{\"x\":1}",
        "[[1,2],[3,4],[5,6],[7,8],[9,10],[11,12]]", "[[1,2],[3,4],[5,6],[7,8],[9,1e999]]"}) {
    EXPECT_FALSE(ParseLandmarks(bad)) << bad;
  }
}

TEST(ReEmbed, SameDetectorNeedsAStoredDetectorOfTheSameName) {
  struct Case {
    const char* stored;
    const char* model;
    bool same;
  };
  for (const Case& c :
       {Case{"yunet-2023mar+sface-2021dec", "yunet-2023mar+mobilefacenet-112", true},
        Case{"yunet-2019+sface-2021dec", "yunet-2023mar+sface-2021dec", false},
        Case{"", "yunet-2023mar+sface-2021dec", false},
        Case{"older model", "yunet-2023mar+sface-2021dec", false}}) {
    EXPECT_EQ(SameDetector(c.stored, c.model), c.same) << c.stored;
  }
}

}  // namespace
}  // namespace scanner
