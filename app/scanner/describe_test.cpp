/*
 * The tests go from pure functions to real files to a real database. Painted bitmaps pin down each
 * rule of LooksDrawn and each bit position of VisualHash, and Classify gets a counting picture
 * source that shows when pixels are requested. DescribeFiles then builds pictures with the vips
 * and exiv2 tools and compares the two describe forms. DescribePassTest fills a temporary library
 * and uses the progress callback both to observe the pass and to interfere at known moments: after
 * the work list is read and after a commit.
 */
#include "scanner/describe.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "db/db.h"
#include "imageio/test_support.h"

namespace scanner {
namespace {

using imageio::fixtures::Exiv2Set;
using imageio::fixtures::MustRun;
using imageio::fixtures::TempDir;

struct Rgba {
  uint8_t r, g, b, a;
};

// A picture filled by `colour(x, y)`.
template <typename F>
imageio::Bitmap Paint(int width, int height, F colour) {
  // Four bytes per pixel in rows without padding, the layout that LooksDrawn and VisualHash index.
  imageio::Bitmap bitmap{width, height,
                         std::vector<uint8_t>(static_cast<size_t>(width) * height * 4)};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      Rgba c = colour(x, y);
      uint8_t* p = &bitmap.pixels[(static_cast<size_t>(y) * width + x) * 4];
      p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = c.a;
    }
  }
  return bitmap;
}

// A reproducible pseudo-random value for pixel noise.
uint8_t Noise(int x, int y, int salt) {
  // Unsigned arithmetic wraps by definition, so the same x, y and salt give the same byte on each
  // run and the noise cases cannot flicker.
  uint32_t h = static_cast<uint32_t>(x) * 73856093u ^ static_cast<uint32_t>(y) * 19349663u ^
               static_cast<uint32_t>(salt) * 83492791u;
  h ^= h >> 13;
  h *= 0x5bd1e995;
  h ^= h >> 15;
  return static_cast<uint8_t>(h);
}

// Each picture is built to be settled by one particular rule, so a changed threshold shows up
// under a telling case name.
TEST(LooksDrawn, JudgesPicturesByColoursFlatAreasEdgesAndTransparency) {
  const Rgba white{255, 255, 255, 255}, blue{20, 60, 200, 255}, clear{0, 0, 0, 0};
  struct Case {
    const char* name;
    imageio::Bitmap picture;
    bool drawn;
  };
  std::vector<Case> cases;
  cases.push_back({"empty picture", imageio::Bitmap{}, false});
  cases.push_back({"fully transparent", Paint(40, 40, [&](int, int) { return clear; }), false});
  // A 3 x 3 logo on 96 x 96: about 0.1 % of the pixels are opaque.
  cases.push_back({"small logo on transparency",
                   Paint(96, 96, [&](int x, int y) { return x < 3 && y < 3 ? blue : clear; }),
                   true});
  // All 63 x 48 = 3024 pairs are flat and one bucket holds everything, so only the demand for at
  // least one edge rejects it.
  cases.push_back(
      {"single colour has no edge", Paint(64, 48, [&](int, int) { return blue; }), false});
  // Each row has a single border, at x = 32. That makes 48 textured pairs, all of them edges, and
  // 2976 of 3024 pairs flat, about 98 %.
  cases.push_back({"two flat colour blocks",
                   Paint(64, 48, [&](int x, int) { return x < 32 ? white : blue; }), true});
  // Sixteen stripes give 15 borders among the 63 pairs of a row. The other 48 are flat, about 76
  // %, which is just above the required 70 %.
  cases.push_back({"stripes every few pixels",
                   Paint(64, 48, [&](int x, int) { return (x / 4) % 2 ? white : blue; }), true});
  // The 3072 pixels scatter over up to 4096 buckets, so the eight fullest stay far below 85 %.
  cases.push_back({"noise has too many colours",
                   Paint(64, 48,
                         [&](int x, int y) {
                           return Rgba{Noise(x, y, 1), Noise(x, y, 2), Noise(x, y, 3), 255};
                         }),
                   false});
  // Few colours, but every neighbour differs a little: not flat enough.
  cases.push_back({"gentle dither of one colour",
                   Paint(64, 48,
                         [&](int x, int y) {
                           // Values 100 to 111 all fall into bucket level 6, so the colour rule
                           // passes and the share of flat pairs has to reject the picture.
                           uint8_t v = static_cast<uint8_t>(100 + (Noise(x, y, 4) % 12));
                           return Rgba{v, v, v, 255};
                         }),
                   false});
  // Flat with edges, but half the picture transparent: transparency alone decides.
  cases.push_back({"flat half transparent",
                   Paint(64, 48, [&](int x, int) { return x < 32 ? blue : clear; }), true});
  // Flat blocks whose borders change by less than the edge step: textured pairs without edges.
  cases.push_back({"soft borders only",
                   Paint(64, 48,
                         [&](int x, int) {
                           // Grey rises by 5 every eight pixels, from 100 to 135. A step of 5 is
                           // above the flat limit of 2 and below the edge limit of 48, while 56 of
                           // 63 pairs per row are flat.
                           uint8_t v = static_cast<uint8_t>(100 + (x / 8) * 5);
                           return Rgba{v, v, v, 255};
                         }),
                   false});
  for (const Case& c : cases) EXPECT_EQ(LooksDrawn(c.picture), c.drawn) << c.name;
}

// At 90 x 80 each cell is exactly 10 x 10 pixels, so the expected bits can be worked out by hand.
TEST(VisualHash, DifferenceHashOverNineByEightCells) {
  struct Case {
    const char* name;
    imageio::Bitmap picture;
    uint64_t hash;
  };
  const Rgba grey{128, 128, 128, 255};
  std::vector<Case> cases;
  cases.push_back({"8 x 8 is too small", Paint(8, 8, [&](int, int) { return grey; }), 0});
  cases.push_back({"9 x 7 is too small", Paint(9, 7, [&](int, int) { return grey; }), 0});
  cases.push_back(
      {"equal cells give 1 rather than 0", Paint(90, 80, [&](int, int) { return grey; }), 1});
  cases.push_back({"darker to the right sets every bit",
                   Paint(90, 80,
                         [&](int x, int) {
                           // Over x = 0 to 89 this falls from 250 to 72 without wrapping. The cell
                           // means are 241, 221, 201 and so on, each brighter than its right
                           // neighbour.
                           uint8_t v = static_cast<uint8_t>(250 - x * 2);
                           return Rgba{v, v, v, 255};
                         }),
                   ~uint64_t{0}});
  cases.push_back({"brighter to the right clears every bit (then 1)",
                   Paint(90, 80,
                         [&](int x, int) {
                           // Rises from 0 to 178, again without wrapping. No cell is brighter than
                           // the next, so the raw hash is 0 and is replaced by 1.
                           uint8_t v = static_cast<uint8_t>(x * 2);
                           return Rgba{v, v, v, 255};
                         }),
                   1});
  // Only the top row of cells falls to the right: the first eight bits, most significant first.
  cases.push_back({"first row goes to the top bits",
                   Paint(90, 80,
                         [&](int x, int y) {
                           // Rows y = 0 to 9 are exactly the first row of cells. The rest is a
                           // constant 100, where equal neighbours leave their bits clear.
                           uint8_t v = static_cast<uint8_t>(y < 10 ? 250 - x * 2 : 100);
                           return Rgba{v, v, v, 255};
                         }),
                   0xFF00000000000000ull});
  // Green weighs more than red in luma: red | green cells compare by 0.299 against 0.587.
  cases.push_back({"luma weights",
                   Paint(9, 8,
                         [&](int x, int) {
                           // One pixel per cell: green gives 200 x 0.587 = 117.4 and red 200 x
                           // 0.299 = 59.8. Even columns are brighter than their right neighbour,
                           // so each row reads 10101010, or 0xAA.
                           return x % 2 ? Rgba{200, 0, 0, 255} : Rgba{0, 200, 0, 255};
                         }),
                   0xAAAAAAAAAAAAAAAAull});
  for (const Case& c : cases) EXPECT_EQ(VisualHash(c.picture), c.hash) << c.name;
}

TEST(VisualHash, CellsCoverUnevenSizes) {
  // 10 columns over 9 cells: one cell has two pixels; bright pixel at x = 9 lies in the last cell.
  imageio::Bitmap picture = Paint(10, 8, [](int x, int) {
    // The last cell averages columns 8 and 9 to 127.5, while the cells before it are 0.
    return x == 9 ? Rgba{255, 255, 255, 255} : Rgba{0, 0, 0, 255};
  });
  EXPECT_EQ(VisualHash(picture), 1u);  // no cell is brighter than its right neighbour
}

// No files are created here; the cases vary only the path text and the comment.
TEST(Screenshot, NamesCommentsAndCase) {
  struct Case {
    const char* path;
    const char* comment;
    bool screenshot;
  };
  // The negative cases mark the limits of the name rule: a dot or a letter after the prefix,
  // nothing after it, the prefix in mid-name, and the prefix in a folder rather than the base
  // name. A comment has to match as a whole, unlike a name.
  const Case cases[] = {
      {"/p/Screenshot 2024-01-02 at 10.11.12.png", "", true},
      {"/p/screenshot_20240102.png", "", true},
      {"/p/Screen Shot 2019-05-05 at 1.02.03 PM.png", "", true},
      {"/p/Simulator Screen Shot - iPhone 8 - 2019.png", "", true},
      {"/p/SCREENSHOT-1.PNG", "", true},
      {"/p/Screenshot from 2023-03-05 10-22-11.png", "", true},  // GNOME
      {"/p/Screenshot_20230305_102211.png", "", true},          // KDE
      {"/p/screenshot.png", "", false},
      {"/p/screenshots.png", "", false},
      {"/p/screenshot", "", false},
      {"/p/my screenshot 1.png", "", false},
      {"/screenshot 1/photo.png", "", false},
      {"/p/IMG_0001.png", "Screenshot", true},
      {"/p/IMG_0001.png", "sCREENSHOT", true},
      {"/p/IMG_0001.png", "Screenshot of a page", false},
  };
  for (const Case& c : cases) {
    imageio::Meta meta;
    meta.Comment = c.comment;
    EXPECT_EQ(Screenshot(c.path, meta), c.screenshot) << c.path << " / " << c.comment;
  }
}

// The same drawn bitmap backs several cases, so an answer other than "graphic" shows that an
// earlier rule won.
TEST(Classify, RulesInOrderAndDecodesOnlyWhenNeeded) {
  const imageio::Bitmap drawn = Paint(64, 48, [](int x, int) {
    return x < 32 ? Rgba{255, 255, 255, 255} : Rgba{0, 0, 200, 255};
  });
  struct Case {
    const char* name;
    const char* path;
    const char* camera;
    bool exposure;
    // Null stands for a picture that cannot be decoded. It still counts as a request for pixels.
    const imageio::Bitmap* picture;
    const char* content;
    bool decodes;
  };
  const Case cases[] = {
      {"screenshot name beats camera", "/p/Screenshot 1.png", "Canon", true, &drawn, "screenshot",
       false},
      {"camera is a photo even when flat", "/p/a.jpg", "Canon EOS", false, &drawn, "photo", false},
      {"exposure alone is a photo", "/p/a.jpg", "", true, &drawn, "photo", false},
      {"undecodable without camera data", "/p/a.jpg", "", false, nullptr, "", true},
      {"drawn without camera data", "/p/a.png", "", false, &drawn, "graphic", true},
  };
  for (const Case& c : cases) {
    imageio::Meta meta;
    meta.Camera = c.camera;
    meta.Exposure = c.exposure;
    // Counts calls to the picture source. Classify has to ask exactly once when pixels decide and
    // not at all otherwise.
    int asked = 0;
    std::string content = Classify(c.path, meta, [&] {
      ++asked;
      return c.picture;
    });
    EXPECT_EQ(content, c.content) << c.name;
    EXPECT_EQ(asked, c.decodes ? 1 : 0) << c.name;
  }
}

// Real files made with vips and exiv2.
class DescribeFiles : public ::testing::Test {
 protected:
  // A flat drawing: white with a dark blue block, and a sharp border between them.
  std::string Drawing(const std::string& name) {
    // The drawing is built in a .v work file, since draw_rect changes its image in place; the
    // final copy picks the format from the suffix. JPEG is written at quality 100 to keep
    // compression from disturbing the flat areas and the border.
    const std::string path = dir_.Join(name);
    MustRun({"vips", "black", path + ".v", "400", "300", "--bands", "3"});
    MustRun({"vips", "draw_rect", path + ".v", "255 255 255", "0", "0", "400", "300", "--fill"});
    MustRun({"vips", "draw_rect", path + ".v", "20 40 160", "100", "80", "160", "120", "--fill"});
    MustRun({"vips", "copy", path + ".v", path + (name.ends_with(".jpg") ? "[Q=100]" : "")});
    std::filesystem::remove(path + ".v");
    return path;
  }
  // Photo-like: smooth noise without camera data.
  std::string Noisy(const std::string& name) {
    const std::string path = dir_.Join(name);
    // gaussnoise produces floating-point pixels, so the cast to uchar is needed to get ordinary
    // 8-bit samples in the output file.
    MustRun({"vips", "gaussnoise", path + ".v", "400", "300", "--mean", "128", "--sigma", "40"});
    MustRun({"vips", "cast", path + ".v", path, "uchar"});
    std::filesystem::remove(path + ".v");
    return path;
  }
  TempDir dir_;
};

// The camera and plain files hold the same drawing and differ only in the EXIF data added below,
// so "photo" against "graphic" comes from the metadata alone.
TEST_F(DescribeFiles, KindsHashAndBurstFromRealFiles) {
  const std::string drawing = Drawing("drawing.png");
  const std::string camera = Drawing("camera.jpg");
  Exiv2Set(camera, {"set Exif.Image.Make Canon", "set Exif.Image.Model EOS 5D"});
  const std::string plain = Drawing("plain.jpg");
  const std::string noisy = Noisy("noise.png");
  const std::string shot = Drawing("Screenshot 2024-01-02 at 10.11.12.png");
  const std::string broken = dir_.Join("broken.jpg");
  imageio::fixtures::WriteFile(broken, "not a picture at all");

  struct Case {
    std::string path;
    const char* content;
    bool hashed;
  };
  const Case cases[] = {
      {drawing, "graphic", true}, {camera, "photo", true},    {plain, "graphic", true},
      {noisy, "", true},          {shot, "screenshot", true}, {broken, "", false},
  };
  for (const Case& c : cases) {
    auto meta = imageio::Probe(c.path);
    // A failed probe is replaced by empty metadata, so the broken file goes through both describe
    // forms as well.
    imageio::Meta m = meta ? *meta : imageio::Meta{};
    // Set on every file to show that the burst is passed on even when there is no picture to hash.
    m.Burst = "burst-7";
    Description d = Describe(c.path, m);
    EXPECT_EQ(d.content, c.content) << c.path;
    EXPECT_EQ(d.hash != 0, c.hashed) << c.path;
    EXPECT_EQ(d.burst, "burst-7") << c.path;
    // The pipeline's form on its own decode gives the same answer.
    Description same = DescribeDecoded(c.path, m, imageio::Decode(c.path, kDescribeSize));
    EXPECT_EQ(same.content, d.content) << c.path;
    EXPECT_EQ(same.hash, d.hash) << c.path;
  }
  // Confirms that the EXIF data written above really reaches the Camera field on which the "photo"
  // answer rests.
  EXPECT_FALSE(imageio::Probe(camera)->Camera.empty());
}

// The describe pass over a real library file.
class DescribePassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::DB::Open(dir_.Join("library.db"));
    ASSERT_TRUE(opened) << opened.error().message();
    db_ = std::move(*opened);
    // AddRow gives its photos root_id 1, so this root is inserted before any of them.
    ASSERT_TRUE(db_->Exec("INSERT INTO roots(id, path) VALUES(1, ?)", dir_.path()));
  }
  // Rows start with content_checked = 0 and, by default, status "done", which is what the pass
  // selects. The size and mtime of 1 are fillers; the pass does not read them.
  void AddRow(int64_t id, const std::string& path, const char* kind, const char* status = "done") {
    auto done = db_->Exec(
        "INSERT INTO photos(id, root_id, path, dir, size, mtime, status, kind, content_checked) "
        "VALUES(?, 1, ?, ?, 1, 1, ?, ?, 0)",
        id, path, dir_.path(), status, kind);
    ASSERT_TRUE(done) << done.error().message();
  }
  struct Stored {
    std::string content;
    // Signed, as the column returns it. A hash with the top bit set reads as negative and needs a
    // cast before it is compared with unsigned bits.
    int64_t hash;
    std::string burst;
    int64_t checked;
  };
  Stored Read(int64_t id) {
    auto row = db_->QueryRow(
        "SELECT content, visual_hash, burst, content_checked FROM photos WHERE id=?", id);
    // EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and
    // cannot be used in a function that returns one. The check below then avoids reading a failed
    // result.
    EXPECT_TRUE(row);
    if (!row) return {};
    return {row->Text(0), row->Int64(1), row->Text(2), row->Int64(3)};
  }
  std::string Drawing(const std::string& name) {
    const std::string path = dir_.Join(name);
    // The canvas starts black and its left half is filled with light grey, which gives two flat
    // blocks with one sharp border, enough for "graphic".
    MustRun({"vips", "black", path + ".v", "200", "150", "--bands", "3"});
    MustRun({"vips", "draw_rect", path + ".v", "250 250 250", "0", "0", "100", "150", "--fill"});
    MustRun({"vips", "copy", path + ".v", path});
    std::filesystem::remove(path + ".v");
    return path;
  }

  // Declared before the database so that it is destroyed after it: the library is released before
  // its directory object goes.
  TempDir dir_;
  std::unique_ptr<db::DB> db_;
};

// One row for each path through the pass: described, video, missing, unreadable and not selected.
// The pending row is left out of the work list, which makes the total 4 rather than 5.
TEST_F(DescribePassTest, DescribesPhotosMarksVideosSkipsMissingFilesAndMarksUnreadableOnes) {
  const std::string drawing = Drawing("drawing.png");
  const std::string broken = dir_.Join("broken.jpg");
  imageio::fixtures::WriteFile(broken, "garbage");
  AddRow(1, drawing, "photo");
  AddRow(2, dir_.Join("clip.mov"), "video");
  AddRow(3, dir_.Join("gone.jpg"), "photo");
  AddRow(4, broken, "photo");
  AddRow(5, dir_.Join("pending.png"), "photo", "pending");
  // A leftover burst on the video shows that marking it described overwrites old values with empty
  // ones.
  ASSERT_TRUE(db_->Exec("UPDATE photos SET burst='old' WHERE id=2"));

  std::vector<std::pair<int64_t, int64_t>> reports;
  auto count = DescribeExisting(*db_, base::Cancel(), 3, [&](int64_t done, int64_t total) {
    reports.push_back({done, total});
  });
  ASSERT_TRUE(count) << count.error().message();
  EXPECT_EQ(*count, 1);  // only the drawing got a kind or a hash
  // Four rows fit in one batch, so there is the opening report and one after the commit. The
  // missing file counts as handled even though its row is not written.
  EXPECT_EQ(reports, (std::vector<std::pair<int64_t, int64_t>>{{0, 4}, {4, 4}}));

  Stored photo = Read(1);
  EXPECT_EQ(photo.content, "graphic");
  EXPECT_NE(photo.hash, 0);
  EXPECT_EQ(photo.checked, 1);
  Stored video = Read(2);
  EXPECT_EQ(video.content, "");
  EXPECT_EQ(video.hash, 0);
  EXPECT_EQ(video.burst, "");
  EXPECT_EQ(video.checked, 1);
  EXPECT_EQ(Read(3).checked, 0);  // tried again once the file is back
  Stored unreadable = Read(4);
  EXPECT_EQ(unreadable.checked, 1);
  EXPECT_EQ(unreadable.content, "");
  EXPECT_EQ(Read(5).checked, 0);  // not done: not the pass's business

  // Nothing left but the missing file: no photo changes, and the report still runs.
  reports.clear();
  // Rows 1, 2 and 4 are now checked and row 5 is still pending, which leaves only row 3 as work.
  count = DescribeExisting(*db_, base::Cancel(), 1, [&](int64_t done, int64_t total) {
    reports.push_back({done, total});
  });
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 0);
  EXPECT_EQ(reports, (std::vector<std::pair<int64_t, int64_t>>{{0, 1}, {1, 1}}));

  // An empty work list reports nothing.
  ASSERT_TRUE(db_->Exec("DELETE FROM photos WHERE id=3"));
  reports.clear();
  count = DescribeExisting(*db_, base::Cancel(), 1, [&](int64_t done, int64_t total) {
    reports.push_back({done, total});
  });
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 0);
  EXPECT_TRUE(reports.empty());
}

// SQLite integers are signed, so a hash above the signed 64-bit maximum has to survive the
// conversion in both directions.
TEST_F(DescribePassTest, HugeHashesKeepTheirBits) {
  // A picture darker to the right has every bit set: stored as -1, read back as all ones.
  const std::string path = dir_.Join("ramp.png");
  // The xyz image holds each pixel's coordinates; band 0 is x, 0 to 179, which fits in a byte.
  // Flipping it horizontally makes it fall from left to right, so every cell is brighter than its
  // right neighbour.
  MustRun({"vips", "xyz", path + ".v", "180", "80"});
  MustRun({"vips", "extract_band", path + ".v", path + ".x.v", "0"});
  MustRun({"vips", "cast", path + ".x.v", path + ".c.v", "uchar"});
  MustRun({"vips", "flip", path + ".c.v", path, "horizontal"});
  AddRow(1, path, "photo");
  // A null progress function is allowed; the pass tests it before each call.
  ASSERT_TRUE(DescribeExisting(*db_, base::Cancel(), 1, nullptr));
  EXPECT_EQ(static_cast<uint64_t>(Read(1).hash), ~uint64_t{0});
}

// The 450 rows split into batches of 200, 200 and 50. Videos are used because they are settled by
// kind alone, so none of these files has to exist.
TEST_F(DescribePassTest, BatchesOfTwoHundredWithProgressAfterEachCommit) {
  for (int64_t id = 1; id <= 450; ++id)
    AddRow(id, dir_.Join("v" + std::to_string(id) + ".mp4"), "video");
  std::vector<std::pair<int64_t, int64_t>> reports;
  std::vector<int64_t> checked_at_report;
  auto count = DescribeExisting(*db_, base::Cancel(), 4, [&](int64_t done, int64_t total) {
    reports.push_back({done, total});
    // The callback runs on the calling thread between transactions, so it can query the same
    // database and see exactly what has been committed.
    checked_at_report.push_back(
        db_->QueryRow("SELECT COUNT(*) FROM photos WHERE content_checked=1")->Int64(0));
  });
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 0);  // videos get no kind and no hash
  EXPECT_EQ(reports, (std::vector<std::pair<int64_t, int64_t>>{
                         {0, 450}, {200, 450}, {400, 450}, {450, 450}}));
  // Each report follows its batch's commit.
  EXPECT_EQ(checked_at_report, (std::vector<int64_t>{0, 200, 400, 450}));
}

TEST_F(DescribePassTest, CancellationKeepsCommittedBatchesAndStopsBeforeTheNext) {
  for (int64_t id = 1; id <= 450; ++id)
    AddRow(id, dir_.Join("v" + std::to_string(id) + ".mp4"), "video");
  std::stop_source stop;
  auto count =
      DescribeExisting(*db_, base::Cancel(stop.get_token()), 2, [&](int64_t done, int64_t) {
        // The request comes after the first commit. The pass notices it at the check that opens
        // the second batch, before any more rows are described.
        if (done == 200) stop.request_stop();
      });
  ASSERT_FALSE(count);
  EXPECT_TRUE(count.error().Is(base::kCancelled));
  // Exactly one batch is kept: the error ends the pass but does not undo the 200 rows already
  // committed.
  EXPECT_EQ(db_->QueryRow("SELECT COUNT(*) FROM photos WHERE content_checked=1")->Int64(0), 200);
  // The next pass continues with the rest.
  auto rest = DescribeExisting(*db_, base::Cancel(), 2, nullptr);
  // The remaining 250 rows are found again by their unchecked flag; no other record of the
  // position is needed.
  ASSERT_TRUE(rest);
  EXPECT_EQ(db_->QueryRow("SELECT COUNT(*) FROM photos WHERE content_checked=0")->Int64(0), 0);
}

TEST_F(DescribePassTest, AScanThatDescribedThePhotoMeanwhileWins) {
  const std::string drawing = Drawing("drawing.png");
  AddRow(1, drawing, "photo");
  // The work list has been read when the first report comes; a scan then stores fresher values.
  auto count = DescribeExisting(*db_, base::Cancel(), 1, [&](int64_t done, int64_t) {
    // At this report the pass already holds row 1 in its work list but has not described it, so
    // its own update is certain to come after this one.
    if (done == 0) {
      ASSERT_TRUE(db_->Exec(
          "UPDATE photos SET content='photo', visual_hash=42, burst='b', content_checked=1 "
          "WHERE id=1"));
    }
  });
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 0);  // the guarded statement changed nothing
  // Left to itself the pass would have stored "graphic" for this drawing, so "photo" and 42 show
  // that its values were not written.
  Stored stored = Read(1);
  EXPECT_EQ(stored.content, "photo");
  EXPECT_EQ(stored.hash, 42);
  EXPECT_EQ(stored.burst, "b");
}

TEST_F(DescribePassTest, DatabaseErrorEndsThePass) {
  AddRow(1, dir_.Join("v.mp4"), "video");
  // The trigger fires on updates of content_checked only. The row is therefore inserted first
  // without trouble, and the pass's own statement is the one that fails.
  ASSERT_TRUE(
      db_->Exec("CREATE TRIGGER refuse BEFORE UPDATE OF content_checked ON photos "
                "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  auto count = DescribeExisting(*db_, base::Cancel(), 1, nullptr);
  ASSERT_FALSE(count);
  // The text raised by the trigger has to reach the caller, which shows that the statement's error
  // is passed on rather than replaced.
  EXPECT_NE(count.error().message().find("refused"), std::string::npos);
  // The failed batch was rolled back, so the row stays available to a later pass.
  EXPECT_EQ(Read(1).checked, 0);
}

}  // namespace
}  // namespace scanner
