// Screening on a real library with real crop files and extended attributes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "faces/engine.h"
#include "people/grouper_fixture.h"

namespace people {
namespace {

using testing::FaceSpec;
using testing::Recorder;

// Runs Screen against crop files in the library's own directory, one per face id, so that a test
// decides for each face whether its crop exists and whether it can be decoded.
class ScreenTest : public testing::PeopleLibrary {
 protected:
  void SetUp() override {
    // Goes first, because the directories below are created inside the library's dir_.
    PeopleLibrary::SetUp();
    std::filesystem::create_directories(dir_.Join("faces"));
    std::filesystem::create_directories(dir_.Join("photos"));
  }

  std::string CropPath(std::int64_t id) {
    return dir_.Join("faces/" + std::to_string(id) + ".jpg");
  }
  // The function refers to the fixture, so it must not outlive the test.
  FacePathFn Paths() {
    return [this](std::int64_t id) { return CropPath(id); };
  }
  // A 256 x 256 crop: noise (sharp) or one flat colour (blurry).
  void WriteCrop(std::int64_t id, bool sharp) {
    faces::Image image(256, 256);
    // Seeded with the face id, so a crop has the same noise in every run and the sharpness result
    // does not vary.
    std::mt19937 rng(static_cast<unsigned>(id));
    for (int y = 0; y < 256; ++y) {
      for (int x = 0; x < 256; ++x) {
        std::uint8_t v = sharp ? static_cast<std::uint8_t>(rng() & 0xff) : 120;
        std::uint8_t* p = image.Pixel(x, y);
        p[0] = p[1] = p[2] = v;
      }
    }
    auto jpeg = faces::EncodeJpeg(image.View());
    ASSERT_TRUE(jpeg);
    // The temporary stream closes at the end of the statement, so the file is complete before
    // Screen reads it.
    std::ofstream(CropPath(id), std::ios::binary)
        .write(reinterpret_cast<const char*>(jpeg->data()), static_cast<std::streamsize>(jpeg->size()));
  }
  std::int64_t AddScreenFace(const std::string& bbox, double score, const std::string& status = "done",
                             bool rejected = false) {
    return AddFace(AddPhoto(status), {1.0f, 0.0f},
                   FaceSpec{.rejected = rejected, .bbox = bbox, .det_score = score});
  }
  // [people_excluded, people_checked] of a face.
  std::pair<std::string, bool> Checked(std::int64_t id) {
    // The flag is needed beside the reason: an empty reason means "may take part" when the face is
    // checked and nothing yet when it is not.
    return {Text("SELECT people_excluded FROM faces WHERE id=?", id),
            Int("SELECT people_checked FROM faces WHERE id=?", id) == 1};
  }
  base::Status Screen(const ProgressFn& progress = {}) {
    return grouper_->Screen(base::Cancel(), Paths(), progress);
  }
};

TEST_F(ScreenTest, FacesGetTheReasonOfTheirBoxScoreAndCrop) {
  struct Case {
    std::string bbox;
    double score;
    bool sharp;
    std::string reason;
  };
  // The values sit on both sides of each limit: a shorter side of 47.9 or 48 and a score of 0.84
  // or 0.85. The second face is also uncertain and blurry yet must be called small, so size is
  // decided first. The fifth sits on both limits and passes.
  const std::vector<Case> cases = {
      {"[0, 0, 47.9, 200]", 0.99, true, "small"},
      {"[0, 0, 200, 47.9]", 0.10, false, "small"},
      {"[0, 0, 60, 60]", 0.84, true, "uncertain"},
      {"[0, 0, 60, 60]", 0.85, false, "blurry"},
      {"[0, 0, 48, 48]", 0.85, true, ""},
      {"[5.5, 7, 300, 200]", 0.99, true, ""},
  };
  std::vector<std::int64_t> ids;
  for (const Case& c : cases) {
    ids.push_back(AddScreenFace(c.bbox, c.score));
    WriteCrop(ids.back(), c.sharp);
  }
  // Both counters are read after the rows are stored, so that only the writes of Screen are
  // measured.
  const std::uint64_t revision = grouper_->Revision();
  const std::int64_t generation = Int("SELECT generation FROM recognition_inputs");
  ASSERT_TRUE(Screen());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].bbox + " " + std::to_string(cases[i].score));
    EXPECT_EQ(Checked(ids[i]), std::make_pair(cases[i].reason, true));
  }
  // Every write counts for a run in flight; each new exclusion is an input change as well.
  EXPECT_GE(grouper_->Revision(), revision + cases.size());
  // Four of the six faces get a reason: two small, one uncertain, one blurry. The two with an
  // empty reason are only marked as checked, which does not raise the generation.
  EXPECT_EQ(Int("SELECT generation FROM recognition_inputs"), generation + 4);
}

// Covers both ways a face stays unchecked: the query does not select it (rejected, or its photo is
// not done), or its box or crop cannot be read and the loop moves on without writing.
TEST_F(ScreenTest, UnreadableRowsStayUncheckedUntilTheyCanBeRead) {
  const std::int64_t missing_crop = AddScreenFace("[0, 0, 100, 100]", 0.95);
  const std::int64_t bad_box = AddScreenFace("[0, 0, 100]", 0.95);
  const std::int64_t not_json = AddScreenFace("box", 0.95);
  const std::int64_t not_jpeg = AddScreenFace("[0, 0, 100, 100]", 0.95);
  const std::int64_t rejected = AddScreenFace("[0, 0, 100, 100]", 0.95, "done", true);
  const std::int64_t offline = AddScreenFace("[0, 0, 100, 100]", 0.95, "missing");
  // These four get a good crop, so only their box, rejection or photo status can hold them back.
  for (std::int64_t id : {bad_box, not_json, rejected, offline}) WriteCrop(id, true);
  // Makes the JPEG decoder fail at the header. Its error handler jumps back into ReadJpeg, which
  // returns nothing, and the run goes on with the next face.
  std::ofstream(CropPath(not_jpeg)) << "PNG? no, just text";

  ASSERT_TRUE(Screen());
  for (std::int64_t id : {missing_crop, bad_box, not_json, not_jpeg, rejected, offline}) {
    EXPECT_EQ(Checked(id), std::make_pair(std::string(), false)) << id;
  }
  // A flat crop gives the reason "blurry", which cannot be mistaken for the empty reason of an
  // unchecked face.
  WriteCrop(missing_crop, false);
  ASSERT_TRUE(Screen());
  EXPECT_EQ(Checked(missing_crop), std::make_pair(std::string("blurry"), true));
}

TEST_F(ScreenTest, PhotosRecordTheirDownloadOrigin) {
  // Stores a photo row with or without a file behind it and returns the new row's id.
  auto add = [&](const std::string& name, bool exists) {
    const std::string path = dir_.Join("photos/" + name);
    if (exists) std::ofstream(path) << "x";
    return Exec("INSERT INTO photos(root_id, path, dir, size, mtime) VALUES(?, ?, ?, 1, 1)", root_,
                path, dir_.Join("photos"));
  };
  const std::int64_t downloaded = add("downloaded.jpg", true);
  const std::int64_t local = add("local.jpg", true);
  const std::int64_t gone = add("gone.jpg", false);
  // Screen looks only at photos that are done.
  Exec("UPDATE photos SET status='done'");
  const std::string url = "https://example.com/a.jpg";
  // The mark is an extended attribute of the file, which some file systems do not support; without
  // it the test has nothing to detect.
  if (setxattr(dir_.Join("photos/downloaded.jpg").c_str(), "user.xdg.origin.url", url.data(),
               url.size(), 0) != 0) {
    GTEST_SKIP() << "this file system keeps no user attributes";
  }
  ASSERT_TRUE(Screen());
  auto state = [&](std::int64_t id) {
    return std::make_pair(Int("SELECT internet_download FROM photos WHERE id=?", id),
                          Int("SELECT people_checked FROM photos WHERE id=?", id));
  };
  EXPECT_EQ(state(downloaded), std::make_pair(std::int64_t{1}, std::int64_t{1}));
  EXPECT_EQ(state(local), std::make_pair(std::int64_t{0}, std::int64_t{1}));
  // A file that cannot be found is passed over without a write, so the 0 in the first place is not
  // yet a verdict.
  EXPECT_EQ(state(gone), std::make_pair(std::int64_t{0}, std::int64_t{0}));
  // Back on line (the volume plugged in again): checked by the next screening.
  std::ofstream(dir_.Join("photos/gone.jpg")) << "x";
  ASSERT_TRUE(Screen());
  // The new file has no origin attribute, so it is now recorded as checked and not downloaded.
  EXPECT_EQ(state(gone), std::make_pair(std::int64_t{0}, std::int64_t{1}));
}

TEST_F(ScreenTest, EverythingCheckedReportsZerosAndWritesNothing) {
  const std::int64_t face = AddScreenFace("[0, 0, 100, 100]", 0.95);
  WriteCrop(face, true);
  // Leaves the first stage without rows, so the second run below has nothing to do in either
  // stage.
  Exec("UPDATE photos SET people_checked=1");
  ASSERT_TRUE(Screen());
  ASSERT_TRUE(Checked(face).second);

  const std::uint64_t revision = grouper_->Revision();
  const std::string before = State() + Dump("SELECT * FROM photos") + Dump("SELECT * FROM faces");
  Recorder recorder;
  ASSERT_TRUE(Screen(recorder.Fn()));
  std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> steps;
  for (const Progress& p : recorder.Steps()) steps.emplace_back(p.stage, p.done, p.total);
  // With no rows each stage still reports twice: once before its query and once at the end, where
  // done and total are both 0.
  EXPECT_THAT(steps, ::testing::ElementsAre(std::make_tuple("sources", 0, 0),
                                            std::make_tuple("sources", 0, 0),
                                            std::make_tuple("screening", 0, 0),
                                            std::make_tuple("screening", 0, 0)));
  // The revision goes up with each write, so an equal value shows there was none.
  EXPECT_EQ(grouper_->Revision(), revision);
  EXPECT_EQ(State() + Dump("SELECT * FROM photos") + Dump("SELECT * FROM faces"), before);
}

TEST_F(ScreenTest, CancelStopsBeforeTheNextRow) {
  for (int i = 0; i < 3; ++i) WriteCrop(AddScreenFace("[0, 0, 100, 100]", 0.95), true);
  Exec("UPDATE photos SET people_checked=1");
  std::stop_source stop;
  ProgressFn progress = [&](const Progress& p) {
    // Progress is reported before the cancel check of the same row. The stop requested at done ==
    // 1 therefore takes effect before the second face is read, when the first is already written.
    if (p.stage == "screening" && p.done == 1) stop.request_stop();
  };
  auto status = grouper_->Screen(base::Cancel(stop.get_token()), Paths(), progress);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().Is(base::kCancelled));
  // Each face is written by its own statement, so cancelling keeps the finished one and the next
  // screening has only the other two left.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM faces WHERE people_checked=1"), 1);
}

}  // namespace
}  // namespace people
