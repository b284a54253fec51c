// Whole scans with a face engine (the stand-in models) and with videos made by ffmpeg: face rows
// and crops, re-analysis when the face model changes, Live Photo pairing and video rows.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "scanner/faces_writer.h"
#include "scanner/media_test_util.h"
#include "scanner/roots.h"
#include "scanner/scanner.h"

namespace scanner {
namespace {

using testing::Library;
using testing::StandInEngine;
using testing::WriteFaceJpeg;
using testing::WriteFile;
using testing::WriteVideo;

struct FaceRow {
  int64_t id;
  std::string bbox;
};

std::vector<FaceRow> Faces(Library& lib, const std::string& path) {
  std::vector<FaceRow> out;
  auto rows = lib.db->Query(
      "SELECT f.id, f.bbox FROM faces f JOIN photos p ON p.id=f.photo_id WHERE p.path=? "
      "ORDER BY f.id",
      path);
  EXPECT_TRUE(rows);
  while (rows && *rows->Next()) out.push_back({rows->Int64(0), rows->Text(1)});
  return out;
}

int64_t MtimeNs(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
}

TEST(ScanFaces, FacesAreStoredInWholePicturePixelsWithCrops) {
  Library lib;
  auto engine = StandInEngine(lib.tmp);
  ASSERT_TRUE(engine);
  lib.scanner->SetFaceEngine(engine);
  // 2400 pixels are decoded at 1600: the yellow square of 600 fills one stride-16 cell of the
  // detector's input, and comes back at 1.5 times the decoded size.
  const std::string face = lib.photos + "/face.jpg";
  const std::string none = lib.photos + "/none.jpg";
  WriteFaceJpeg(face, 2400, 600, 600);
  WriteFaceJpeg(none, 300, 0, 0);

  Progress r = lib.Scan(lib.photos);
  EXPECT_EQ(r.state, "done") << r.error;
  EXPECT_EQ(r.done, 2);
  EXPECT_EQ(r.failed, 0);
  EXPECT_EQ(r.faces, 1);
  auto found = Faces(lib, face);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].bbox, "[600,600,600,600]");
  EXPECT_TRUE(std::filesystem::exists(lib.scanner->FacePath(found[0].id)));
  EXPECT_TRUE(std::filesystem::exists(lib.scanner->ThumbPath(lib.Id(face))));
  for (const std::string& path : {face, none}) {
    EXPECT_EQ(lib.Text("SELECT faces_model FROM photos WHERE path=?", path), engine->Model());
    EXPECT_EQ(lib.Int("SELECT content_checked FROM photos WHERE path=?", path), 1);
  }
  EXPECT_TRUE(Faces(lib, none).empty());

  // Nothing to do with the same model.
  r = lib.Scan(lib.photos);
  EXPECT_EQ(r.total, 0);
  EXPECT_EQ(Faces(lib, face)[0].id, found[0].id);
}

TEST(ScanFaces, WithoutAnEngineThenWithOneTheDonePhotosAreAnalysedKeepingThumbnails) {
  Library lib;
  const std::string face = lib.photos + "/face.jpg";
  WriteFaceJpeg(face, 640, 160, 160);
  Progress r = lib.Scan(lib.photos);
  EXPECT_EQ(r.done, 1);
  EXPECT_EQ(lib.Status(face), "done");
  EXPECT_EQ(lib.Text("SELECT faces_model FROM photos WHERE path=?", face), "");
  EXPECT_TRUE(Faces(lib, face).empty());
  EXPECT_FALSE(std::filesystem::exists(lib.data + "/faces"));
  const std::string thumb = lib.scanner->ThumbPath(lib.Id(face));
  testing::SetMtime(thumb, 1000);
  const int64_t thumb_mtime = MtimeNs(thumb);

  auto engine = StandInEngine(lib.tmp);
  ASSERT_TRUE(engine);
  lib.scanner->SetFaceEngine(engine);
  r = lib.Scan(lib.photos);
  EXPECT_EQ(r.total, 1);
  EXPECT_EQ(r.faces, 1);
  auto found = Faces(lib, face);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].bbox, "[160,160,160,160]");
  EXPECT_EQ(MtimeNs(thumb), thumb_mtime);

  // The user confirms the face; a different model analyses again and stores no copy over it.
  ASSERT_TRUE(lib.db->Exec("UPDATE faces SET assigned_by='user' WHERE id=?", found[0].id));
  ASSERT_TRUE(lib.db->Exec("UPDATE photos SET faces_model='older model'"));
  r = lib.Scan(lib.photos);
  EXPECT_EQ(r.total, 1);
  auto again = Faces(lib, face);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].id, found[0].id);
  EXPECT_EQ(lib.Text("SELECT faces_model FROM photos WHERE path=?", face), engine->Model());

  // Detached again: nothing more to do, and what was found stays.
  lib.scanner->SetFaceEngine(nullptr);
  ASSERT_TRUE(lib.db->Exec("UPDATE photos SET faces_model='older model'"));
  r = lib.Scan(lib.photos);
  EXPECT_EQ(r.total, 0);
  EXPECT_EQ(Faces(lib, face).size(), 1u);
}

struct VideoRow {
  std::string status, kind, error, faces_model;
  double duration = 0;
  int64_t width = 0, height = 0, retry_after = 0;
};

VideoRow Row(Library& lib, const std::string& path) {
  auto row = lib.db->QueryRow(
      "SELECT status, kind, error, faces_model, duration, width, height, retry_after "
      "FROM photos WHERE path=?",
      path);
  EXPECT_TRUE(row) << path;
  if (!row) return {};
  return {row->Text(0),   row->Text(1),  row->Text(2),  row->Text(3),
          row->Double(4), row->Int64(5), row->Int64(6), row->Int64(7)};
}

TEST(ScanVideos, LivePhotoMotionPartsAndPlainVideos) {
  Library lib;
  auto engine = StandInEngine(lib.tmp);
  ASSERT_TRUE(engine);
  lib.scanner->SetFaceEngine(engine);
  const std::string& p = lib.photos;
  // A motion part of 2.9 s beside its still; the same movie alone; an .mp4 beside a .jpg.
  WriteVideo(p + "/live/IMG_0001.MOV", 2.9, 640, 640, 160, 160);
  WriteFaceJpeg(p + "/live/IMG_0001.JPG", 640, 0, 0);
  WriteVideo(p + "/alone/IMG_0001.MOV", 2.9, 640, 640, 160, 160);
  WriteVideo(p + "/mp4/clip.mp4", 3, 320, 240);
  WriteFaceJpeg(p + "/mp4/clip.jpg", 320, 0, 0);
  WriteFile(p + "/bad/broken.mp4", "not a movie at all");
  WriteFile(p + "/bad/empty.mov", "");
  // A real movie cut off before its index: FFmpeg's message about it names an address in memory.
  WriteVideo(lib.tmp.Join("whole.mp4"), 3, 320, 240);
  {
    std::ifstream whole(lib.tmp.Join("whole.mp4"), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(whole)), std::istreambuf_iterator<char>());
    WriteFile(p + "/bad/cut.mp4", std::string_view(bytes).substr(0, bytes.size() / 2));
  }

  Progress r = lib.Scan(p);
  EXPECT_EQ(r.state, "done") << r.error;
  EXPECT_EQ(r.done, 8);
  EXPECT_EQ(r.failed, 3);

  VideoRow live = Row(lib, p + "/live/IMG_0001.MOV");
  EXPECT_EQ(live.status, "done") << live.error;
  EXPECT_EQ(live.kind, "live");
  EXPECT_NEAR(live.duration, 2.9, 0.15);
  EXPECT_EQ(live.width, 640);
  EXPECT_EQ(live.faces_model, engine->Model());  // analysed, with no faces
  EXPECT_TRUE(Faces(lib, p + "/live/IMG_0001.MOV").empty());
  EXPECT_TRUE(std::filesystem::exists(lib.scanner->ThumbPath(lib.Id(p + "/live/IMG_0001.MOV"))));

  VideoRow alone = Row(lib, p + "/alone/IMG_0001.MOV");
  EXPECT_EQ(alone.status, "done") << alone.error;
  EXPECT_EQ(alone.kind, "video");
  EXPECT_EQ(alone.faces_model, engine->Model());
  auto found = Faces(lib, p + "/alone/IMG_0001.MOV");  // three frames, one person
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].bbox, "[160,160,160,160]");
  EXPECT_TRUE(std::filesystem::exists(lib.scanner->FacePath(found[0].id)));

  VideoRow mp4 = Row(lib, p + "/mp4/clip.mp4");
  EXPECT_EQ(mp4.status, "done") << mp4.error;
  EXPECT_EQ(mp4.kind, "video");
  EXPECT_EQ(mp4.width, 320);
  EXPECT_EQ(mp4.height, 240);
  EXPECT_EQ(Row(lib, p + "/mp4/clip.jpg").kind, "photo");

  // A file that is there but no movie waits for its back-off; an empty one is retried at once.
  VideoRow broken = Row(lib, p + "/bad/broken.mp4");
  EXPECT_EQ(broken.status, "failed");
  EXPECT_NE(broken.error, "");
  EXPECT_GT(broken.retry_after, 0);
  VideoRow empty = Row(lib, p + "/bad/empty.mov");
  EXPECT_EQ(empty.status, "failed");
  EXPECT_EQ(empty.retry_after, 0);
  EXPECT_FALSE(std::filesystem::exists(lib.scanner->ThumbPath(lib.Id(p + "/bad/broken.mp4"))));
  // A video that cannot be read stays a video, and its text reads the same at every failure.
  VideoRow cut = Row(lib, p + "/bad/cut.mp4");
  EXPECT_EQ(cut.status, "failed");
  EXPECT_NE(cut.error.find("moov atom not found"), std::string::npos) << cut.error;
  EXPECT_EQ(cut.error.find("0x"), std::string::npos) << cut.error;
  for (const VideoRow& failed : {broken, empty, cut}) EXPECT_EQ(failed.kind, "video");

  // Analysed again under another model: the poster stays as it is.
  const std::string poster = lib.scanner->ThumbPath(lib.Id(p + "/alone/IMG_0001.MOV"));
  testing::SetMtime(poster, 1000);
  const int64_t before = MtimeNs(poster);
  ASSERT_TRUE(lib.db->Exec("UPDATE photos SET faces_model='older model' WHERE status='done'"));
  r = lib.Scan(p);
  EXPECT_EQ(r.total, 6);  // the five done files, and the empty one once more
  EXPECT_EQ(MtimeNs(poster), before);
  EXPECT_EQ(Faces(lib, p + "/alone/IMG_0001.MOV").size(), 1u);
}

TEST(ScanVideos, FacesComeBackInTheVideosPixels) {
  Library lib;
  auto engine = StandInEngine(lib.tmp);
  ASSERT_TRUE(engine);
  lib.scanner->SetFaceEngine(engine);
  // 1920 wide, frames read at 1600: boxes are multiplied by 1.2. Under 2 seconds: one frame.
  const std::string video = lib.photos + "/wide.mp4";
  WriteVideo(video, 1, 1920, 1920, 480, 480);
  Progress r = lib.Scan(lib.photos);
  EXPECT_EQ(r.state, "done") << r.error;
  auto found = Faces(lib, video);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].bbox, "[480,480,480,480]");
  EXPECT_EQ(Row(lib, video).kind, "video");
}

TEST(ScanVideos, WithoutAnEngineVideosAreDoneButNotAnalysed) {
  Library lib;
  const std::string video = lib.photos + "/clip.mov";
  WriteVideo(video, 1, 320, 240, 40, 40);
  Progress r = lib.Scan(lib.photos);
  EXPECT_EQ(r.done, 1);
  VideoRow row = Row(lib, video);
  EXPECT_EQ(row.status, "done") << row.error;
  EXPECT_EQ(row.kind, "video");
  EXPECT_EQ(row.faces_model, "");
  EXPECT_NE(lib.Int("SELECT taken_at FROM photos WHERE path=?", video), 0);
  EXPECT_TRUE(std::filesystem::exists(lib.scanner->ThumbPath(lib.Id(video))));
}

// The real detector (with the stand-in embedder) on real portraits, scanned in place.
TEST(ScanFaces, RealDetectorFindsThePortraitsFaces) {
  const std::string detector = faces::testing::RealDetector();
  if (detector.empty()) GTEST_SKIP() << "no real detector in the shared models";
  Library lib;
  faces::testing::StartRuntime();
  const std::string folder = lib.tmp.Join("real-resources");
  faces::testing::MakeResourceFolder(folder, detector, faces::testing::Model("emb.onnx"));
  auto engine = faces::Engine::Open(folder, lib.tmp.Join("real-cache"));
  ASSERT_TRUE(engine) << engine.error().message();
  lib.scanner->SetFaceEngine(std::shared_ptr<const faces::Engine>(std::move(*engine)));
  const std::string media = CleanPath(std::string(QUELMA_SHARED_DIR) + "/media/faces");
  Progress r = lib.Scan(media);
  EXPECT_EQ(r.state, "done") << r.error;
  EXPECT_EQ(r.done, 6);
  EXPECT_EQ(r.failed, 0);
  EXPECT_GE(r.faces, 6);
  auto rows = lib.db->Query(
      "SELECT p.path, p.width, p.height, f.bbox, f.id FROM photos p LEFT JOIN faces f "
      "ON f.photo_id=p.id ORDER BY p.path");
  ASSERT_TRUE(rows);
  while (*rows->Next()) {
    SCOPED_TRACE(rows->Text(0));
    ASSERT_FALSE(rows->IsNull(3)) << "no face found";
    auto box = ParseBox(rows->Text(3));
    ASSERT_TRUE(box);
    EXPECT_GE(box->X, -box->W / 4);
    EXPECT_GE(box->Y, -box->H / 4);
    EXPECT_LE(box->X + box->W, rows->Int64(1) * 1.25);
    EXPECT_LE(box->Y + box->H, rows->Int64(2) * 1.25);
    EXPECT_GE(box->W, 24);
    EXPECT_TRUE(std::filesystem::exists(lib.scanner->FacePath(rows->Int64(4))));
  }
}

// The real detector and MobileFaceNet through whole scans: the sample portraits in place and photos
// made from them, each portrait placed several times, moved, scaled, mirrored and brightened. Every
// face is stored with a unit-length 512-value embedding under a model text naming the
// MobileFaceNet, and every placed portrait is found where it was put and resembles its original
// more than any other portrait.
TEST(ScanFaces, RealModelsStoreMobileFaceNetEmbeddings) {
  Library lib;
  std::shared_ptr<const faces::Engine> engine = testing::RealEngine(lib.tmp);
  if (!engine)
    GTEST_SKIP() << "the build has not fetched the face models (scripts/fetch-resources.sh)";
  const std::string model = engine->Model();
  EXPECT_NE(model.find("mobilefacenet"), std::string::npos) << model;
  lib.scanner->SetFaceEngine(engine);
  lib.scanner->SetWorkers(4);

  const std::string media = CleanPath(std::string(QUELMA_SHARED_DIR) + "/media/faces");
  const std::string made = lib.photos + "/made";
  const auto placements = faces::testing::MakePortraitPhotos(media, made);
  ASSERT_FALSE(placements.empty());
  for (const std::string& root : {media, made}) {
    Progress r = lib.Scan(root);
    EXPECT_EQ(r.state, "done") << r.error;
    EXPECT_EQ(r.failed, 0) << root;
  }
  EXPECT_EQ(lib.Int("SELECT COUNT(*) FROM photos WHERE status='done'"), 6 + 24);
  EXPECT_EQ(lib.Int("SELECT COUNT(*) FROM photos WHERE faces_model != ?", model), 0);

  struct Stored {
    std::string path;
    faces::Rect box;
    std::vector<float> embedding;
  };
  std::vector<Stored> stored;
  auto rows = lib.db->Query(
      "SELECT p.path, f.bbox, f.embedding, f.model FROM faces f JOIN photos p ON p.id=f.photo_id "
      "ORDER BY p.path, f.id");
  ASSERT_TRUE(rows);
  while (*rows->Next()) {
    SCOPED_TRACE(rows->Text(0));
    const std::vector<std::uint8_t> blob = rows->Bytes(2);
    EXPECT_EQ(blob.size(), 512u * 4);
    auto embedding = faces::DecodeEmbedding(blob);
    ASSERT_TRUE(embedding);
    double length = 0;
    for (float v : *embedding) length += static_cast<double>(v) * v;
    EXPECT_NEAR(length, 1, 1e-5);
    EXPECT_EQ(rows->Text(3), model);
    auto box = ParseBox(rows->Text(1));
    ASSERT_TRUE(box);
    stored.push_back({rows->Text(0), *box, std::move(*embedding)});
  }

  // The originals' faces: the largest of each sample portrait.
  std::map<std::string, const Stored*> originals;
  for (const Stored& s : stored) {
    if (!s.path.starts_with(media + "/")) continue;
    const std::string person = std::filesystem::path(s.path).stem().string();
    const Stored*& best = originals[person];
    if (!best || s.box.W * s.box.H > best->box.W * best->box.H) best = &s;
  }
  ASSERT_EQ(originals.size(), 6u);
  for (const auto& placed : placements) {
    SCOPED_TRACE(placed.photo + " " + placed.person);
    const Stored* face = nullptr;
    for (const Stored& s : stored) {
      const double cx = s.box.X + s.box.W / 2, cy = s.box.Y + s.box.H / 2;
      if (s.path == placed.photo && cx >= placed.rect.X && cx < placed.rect.X + placed.rect.W &&
          cy >= placed.rect.Y && cy < placed.rect.Y + placed.rect.H &&
          (!face || s.box.W > face->box.W)) {
        face = &s;
      }
    }
    ASSERT_NE(face, nullptr) << "no face stored where the portrait was placed";
    std::string nearest;
    double best = -2;
    for (const auto& [person, original] : originals) {
      const double similarity = faces::Cosine(face->embedding, original->embedding);
      if (similarity > best) best = similarity, nearest = person;
    }
    EXPECT_EQ(nearest, placed.person) << "similarity " << best;
  }
}

}  // namespace
}  // namespace scanner
