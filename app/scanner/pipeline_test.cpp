// The file pipeline on real camera files, broken files and many small ones.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <stop_token>

#include "scanner/job.h"
#include "scanner/roots.h"
#include "scanner/test_util.h"

namespace scanner {
namespace {

using testing::Library;
using testing::WriteFile;
using testing::WriteJpeg;

// Cleaned, as the scanner stores paths: the shared folder may be given with "..".
const std::string kSamples = CleanPath(std::string(QUELMA_SHARED_DIR) + "/media/exif-samples");

TEST(Pipeline, ExifSamplesGoodOnesDoneBadOnesFailed) {
  Library lib;
  lib.scanner->SetWorkers(4);
  Progress r = lib.Scan(kSamples);
  EXPECT_EQ(r.state, "done") << r.error;
  EXPECT_EQ(r.found, 37);
  EXPECT_EQ(r.done, 37);

  struct Good {
    const char* path;
    int width, height;
    const char* camera;
    double lat, lon;  // 0: no position
  };
  const Good good[] = {
      {"/jpg/Canon_40D.jpg", 100, 68, "Canon EOS 40D", 0, 0},
      {"/jpg/Nikon_D70.jpg", 100, 66, "NIKON CORPORATION NIKON D70", 0, 0},
      {"/jpg/gps/DSCN0010.jpg", 640, 480, "NIKON COOLPIX P6000", 43.46745, 11.88513},
      {"/jpg/gps/DSCN0042.jpg", 640, 480, "NIKON COOLPIX P6000", 43.46446, 11.88148},
      {"/jpg/orientation/landscape_6.jpg", 600, 450, "", 0, 0},
      {"/jpg/orientation/portrait_6.jpg", 450, 600, "", 0, 0},
      {"/jpg/orientation/portrait_8.jpg", 450, 600, "", 0, 0},
      {"/heic/IMG_5195.HEIC", 2566, 3313, "Apple iPhone 11 Pro Max", 39.05134, -94.28877},
      {"/heic/mobile/iphone_13_pro_max.HEIC", 3024, 4032, "Apple iPhone 13 Pro Max", 0, 0},
  };
  for (const Good& g : good) {
    SCOPED_TRACE(g.path);
    auto row = lib.db->QueryRow(
        "SELECT id, status, error, width, height, camera, lat, lon, taken_at, quick_hash "
        "FROM photos WHERE path=?",
        kSamples + g.path);
    ASSERT_TRUE(row) << row.error().message();
    EXPECT_EQ(row->Text(1), "done");
    EXPECT_EQ(row->Text(2), "");
    EXPECT_EQ(row->Int64(3), g.width);
    EXPECT_EQ(row->Int64(4), g.height);
    EXPECT_EQ(row->Text(5), g.camera);
    if (g.lat == 0) {
      EXPECT_TRUE(row->IsNull(6) && row->IsNull(7));
    } else {
      EXPECT_NEAR(row->Double(6), g.lat, 1e-4);
      EXPECT_NEAR(row->Double(7), g.lon, 1e-4);
    }
    EXPECT_GT(row->Int64(8), 0);
    EXPECT_NE(row->Int64(9), 0);
    EXPECT_TRUE(std::filesystem::exists(lib.scanner->ThumbPath(row->Int64(0))));
  }
  // A capture date from the camera, not the file's time.
  EXPECT_LT(lib.Int("SELECT taken_at FROM photos WHERE path=?", kSamples + "/jpg/Canon_40D.jpg"),
            1300000000);

  // The corrupted file fails with the decoder's text and waits a day; the broken-metadata files
  // either decode or fail with a text, and none holds up the scan.
  auto bad = lib.db->QueryRow(
      "SELECT status, error, fail_count, retry_after - strftime('%s','now') FROM photos "
      "WHERE path=?",
      kSamples + "/jpg/corrupted.jpg");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->Text(0), "failed");
  EXPECT_EQ(bad->Text(1), "cannot decode image");
  EXPECT_EQ(bad->Int64(2), 1);
  EXPECT_NEAR(static_cast<double>(bad->Int64(3)), 86400, 120);
  // Its half-written thumbnail is gone, so it can never pass for a processed photo.
  EXPECT_FALSE(
      std::filesystem::exists(lib.scanner->ThumbPath(lib.Id(kSamples + "/jpg/corrupted.jpg"))));
  auto broken = lib.db->Query("SELECT path, status, error FROM photos WHERE path >= ? AND path < ?",
                              kSamples + "/jpg/invalid/", kSamples + "/jpg/invalid0");
  ASSERT_TRUE(broken);
  int count = 0;
  while (*broken->Next()) {
    ++count;
    SCOPED_TRACE(broken->Text(0));
    EXPECT_TRUE(broken->Text(1) == "done" ||
                (broken->Text(1) == "failed" && !broken->Text(2).empty()));
  }
  EXPECT_EQ(count, 7);
}

TEST(Pipeline, ManyResultsAreWrittenInBatches) {
  Library lib;
  for (int i = 0; i < 450; ++i)
    WriteJpeg(lib.photos + "/" + std::to_string(i) + ".jpg", std::to_string(i));
  lib.scanner->SetWorkers(4);
  Progress r = lib.Scan(lib.photos);
  EXPECT_EQ(r.state, "done");
  EXPECT_EQ(r.total, 450);
  EXPECT_EQ(r.done, 450);
  EXPECT_EQ(lib.Int("SELECT count(*) FROM photos WHERE status='done'"), 450);
  EXPECT_EQ(lib.Int("SELECT progress FROM jobs"), 450);
  // Reports went out while the job ran, with counts that never go down.
  int64_t last = 0;
  for (const Progress& p : lib.Reports()) {
    EXPECT_GE(p.done, last);
    last = p.done;
  }
}

TEST(Pipeline, FileChangedBeforeItsContentHashFailsTransiently) {
  Library lib;
  WriteJpeg(lib.photos + "/a.jpg", "a");
  // The walk records the file; processing then meets another version of it. Only at the first
  // "running" report, which comes before any file is handed out: a later rewrite could race with
  // the worker reading the file.
  bool rewritten = false;
  lib.scanner->SetOnProgress([&](const Progress& p) {
    if (p.state == "running" && !std::exchange(rewritten, true)) {
      WriteJpeg(lib.photos + "/a.jpg", "a, but longer now");
    }
  });
  Progress r = lib.Scan(lib.photos);
  EXPECT_EQ(r.failed, 1);
  auto row = lib.db->QueryRow("SELECT status, error, retry_after FROM photos");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Text(0), "failed");
  EXPECT_EQ(row->Text(1), "content hash: file changed before content hashing");
  EXPECT_EQ(row->Int64(2), 0);
  // The next walk sees the change and processes it again.
  lib.scanner->SetOnProgress(nullptr);
  r = lib.Scan(lib.photos);
  EXPECT_EQ(r.changed, 1);
  EXPECT_EQ(lib.Status(lib.photos + "/a.jpg"), "done");
}

// A picture cut short is a failed file that says so, waits out its back-off like any picture that
// cannot be decoded, and leaves no thumbnail; once it is whole again the next scan reads it.
TEST(Pipeline, APictureThatEndsEarlyFailsAndWaitsItsBackOff) {
  Library lib;
  const std::string whole = testing::JpegBytes("whole");
  const std::string cut = lib.photos + "/cut.jpg";
  WriteFile(cut, std::string_view(whole).substr(0, whole.size() * 2 / 3));
  Progress r = lib.Scan(lib.photos);
  EXPECT_EQ(r.failed, 1);
  auto row = lib.db->QueryRow(
      "SELECT status, error, fail_count, retry_after - strftime('%s','now') FROM photos");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Text(0), "failed");
  EXPECT_EQ(row->Text(1), "the file ends early");
  EXPECT_EQ(row->Int64(2), 1);
  EXPECT_NEAR(static_cast<double>(row->Int64(3)), 86400, 120);
  EXPECT_FALSE(std::filesystem::exists(lib.scanner->ThumbPath(lib.Id(cut))));

  // Not due yet: the next scan leaves it; the whole file (a changed file) is read at once.
  EXPECT_EQ(lib.Scan(lib.photos).total, 0);
  WriteFile(cut, whole);
  r = lib.Scan(lib.photos);
  EXPECT_EQ(r.failed, 0);
  EXPECT_EQ(lib.Status(cut), "done");
}

// Stop pressed while a picture is in work: the picture has not failed. Nothing is stored for it,
// and the thumbnail already written goes, so that it cannot pass for a processed photo.
TEST(Pipeline, APictureInterruptedByTheJobsEndIsNoFailure) {
  testing::TempDir tmp;
  const std::string path = tmp.Join("a.jpg");
  WriteJpeg(path, "a");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  const Pending p{1, path, st.st_size, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec, 0,
                  "pending"};
  std::stop_source stop;
  stop.request_stop();
  FileResult r = ProcessPhoto(base::Cancel(stop.get_token()), p, nullptr, tmp.Join("thumb.jpg"));
  EXPECT_TRUE(r.interrupted);
  EXPECT_NE(r.status, "failed");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(std::filesystem::exists(tmp.Join("thumb.jpg")));

  // Not interrupted, the same file is done.
  r = ProcessPhoto(base::Cancel(), p, nullptr, tmp.Join("thumb.jpg"));
  EXPECT_FALSE(r.interrupted);
  EXPECT_EQ(r.status, "done") << r.err;
  EXPECT_TRUE(std::filesystem::exists(tmp.Join("thumb.jpg")));
}

}  // namespace
}  // namespace scanner
