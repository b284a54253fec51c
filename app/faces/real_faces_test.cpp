// The real detector and MobileFaceNet of the build's resources folder on the sample portraits:
// a portrait changed as photos change it (mirrored, scaled, brighter) still resembles itself far
// more than it resembles anyone else; one cropped tight to the face is still found and told apart.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "faces/engine.h"
#include "faces/test_models.h"

namespace faces {
namespace {

const char* const kPortraits[] = {"sample_01", "sample_02", "sample_03",
                                  "sample_04", "sample_05", "sample_06"};

std::string Portrait(const std::string& name) {
  return std::string(QUELMA_SHARED_DIR "/media/faces/") + name + ".jpg";
}

// The engine on the build's real models on the CPU, or null when they have not been fetched (or
// failed to open, which fails the test).
std::unique_ptr<Engine> OpenReal(const testing::TempDir& dir) {
  const std::string resources = dir.Join("resources");
  if (!testing::MakeRealResourceFolder(resources)) return nullptr;
  ::setenv("QUELMA_FACES_CPU", "1", 1);
  auto engine = Engine::Open(resources, "");
  ::unsetenv("QUELMA_FACES_CPU");
  EXPECT_TRUE(engine) << engine.error().message();
  return engine ? std::move(*engine) : nullptr;
}

// The embedding of the largest face in the picture; fails the test when there is none.
std::vector<float> LargestFace(const Engine& engine, const std::string& path) {
  Image image = testing::ReadJpeg(path);
  EXPECT_GT(image.width, 0) << path;
  auto faces = engine.Analyze(image.View(), 1);
  EXPECT_TRUE(faces) << path << ": " << (faces ? "" : faces.error().message());
  if (!faces || faces->empty()) {
    ADD_FAILURE() << path << ": no face";
    return {};
  }
  const Face* best = &(*faces)[0];
  for (const Face& f : *faces) {
    if (f.Box.W * f.Box.H > best->Box.W * best->Box.H) best = &f;
  }
  return best->Embedding;
}

TEST(FaceRealModelsTest, APortraitResemblesItsChangedSelfAndNotTheOthers) {
  testing::TempDir dir;
  std::unique_ptr<Engine> engine = OpenReal(dir);
  if (!engine)
    GTEST_SKIP() << "the build has not fetched the face models (scripts/fetch-resources.sh)";
  EXPECT_EQ(engine->Model(), "yunet-2023mar+mobilefacenet-112");

  // What photos do to a face, made with vips: {name, vips arguments after input and output}.
  const std::vector<std::pair<std::string, std::string>> changes = {
      {"mirrored", "flip {in} {out} horizontal"},
      {"scaled", "resize {in} {out} 0.3"},
      {"brighter", "linear {in} {out} 1.3 20 --uchar"},
  };
  std::vector<std::vector<float>> originals;
  double worst_same = 2;
  for (const char* name : kPortraits) {
    SCOPED_TRACE(name);
    originals.push_back(LargestFace(*engine, Portrait(name)));
    ASSERT_EQ(originals.back().size(), 512u);
    double length = 0;
    for (float v : originals.back()) length += static_cast<double>(v) * v;
    EXPECT_NEAR(length, 1, 1e-5);
    for (const auto& [change, args] : changes) {
      const std::string out = dir.Join(std::string(name) + "-" + change + ".jpg");
      std::string command = "vips " + args;
      command.replace(command.find("{in}"), 4, "'" + Portrait(name) + "'");
      command.replace(command.find("{out}"), 5, "'" + out + "'");
      ASSERT_EQ(std::system(command.c_str()), 0) << command;
      const double same = Cosine(originals.back(), LargestFace(*engine, out));
      EXPECT_GT(same, 0.55) << change;
      worst_same = std::min(worst_same, same);
    }
  }
  double sum = 0, highest = -1;
  int pairs = 0;
  for (std::size_t i = 0; i < originals.size(); ++i) {
    for (std::size_t j = i + 1; j < originals.size(); ++j) {
      const double other = Cosine(originals[i], originals[j]);
      sum += other;
      highest = std::max(highest, other);
      ++pairs;
    }
  }
  EXPECT_LT(sum / pairs, 0.36);
  std::printf("same person lowest %.3f; different people mean %.3f, highest %.3f\n", worst_same,
              sum / pairs, highest);
}

// Portraits cropped tight to the face, as profile pictures and ID photos are: small, grey, the
// face touching every edge. Each is found with a score certain enough for people grouping, its
// box inside the picture, and resembles the other crops of the same person more than anyone's.
TEST(FaceRealModelsTest, FacesThatFillThePictureAreFoundAndTellPeopleApart) {
  testing::TempDir dir;
  std::unique_ptr<Engine> engine = OpenReal(dir);
  if (!engine)
    GTEST_SKIP() << "the build has not fetched the face models (scripts/fetch-resources.sh)";

  // How tight: a square around the face box's centre, its side the box's mean side times
  // `size` (below 1 cuts into the face), and whether the crop is mirrored.
  struct Cut {
    std::string name;
    double size;
    bool mirrored;
  };
  const std::vector<Cut> cuts = {{"box", 1, false}, {"inside", 0.88, false}, {"wider", 1.08, true}};
  struct Crop {
    std::string person;
    std::vector<float> embedding;
  };
  std::vector<Crop> crops;
  for (const char* name : kPortraits) {
    const std::string portrait = Portrait(name);
    Image original = testing::ReadJpeg(portrait);
    auto faces = engine->Analyze(original.View(), 1);
    ASSERT_TRUE(faces && !faces->empty()) << name;
    const Rect box = (*faces)[0].Box;
    for (const Cut& cut : cuts) {
      SCOPED_TRACE(std::string(name) + " " + cut.name);
      const double side = std::sqrt(box.W * box.H) * cut.size;
      const int x = static_cast<int>(std::max(0.0, box.X + box.W / 2 - side / 2));
      const int y = static_cast<int>(std::max(0.0, box.Y + box.H / 2 - side / 2));
      const int w = std::min(original.width - x, static_cast<int>(side));
      const int h = std::min(original.height - y, static_cast<int>(side));
      const std::string out = dir.Join(std::string(name) + "-" + cut.name);
      std::string command = fmt::format(
          "vips crop '{}' '{}.v' {} {} {} {} && vips colourspace '{}.v' '{}-grey.v' b-w && "
          "vips resize '{}-grey.v' '{}-small.v' {} --vscale {}",
          portrait, out, x, y, w, h, out, out, out, out, 150.0 / w, 150.0 / h);
      command += cut.mirrored
                     ? fmt::format(" && vips flip '{}-small.v' '{}.jpg' horizontal", out, out)
                     : fmt::format(" && vips copy '{}-small.v' '{}.jpg'", out, out);
      ASSERT_EQ(std::system(command.c_str()), 0) << command;
      Image crop = testing::ReadJpeg(out + ".jpg");
      ASSERT_EQ(crop.width, 150);
      auto found = engine->Analyze(crop.View(), 1);
      ASSERT_TRUE(found) << found.error().message();
      ASSERT_FALSE(found->empty()) << "no face found";
      const Face& face = (*found)[0];
      EXPECT_EQ(face.PeopleExcluded, "") << "score " << face.Score;
      EXPECT_GE(face.Box.X, 0);
      EXPECT_GE(face.Box.Y, 0);
      EXPECT_LE(face.Box.X + face.Box.W, 150);
      EXPECT_LE(face.Box.Y + face.Box.H, 150);
      EXPECT_GT(face.Box.W * face.Box.H, 0.4 * 150 * 150);
      crops.push_back({name, face.Embedding});
    }
  }
  for (std::size_t i = 0; i < crops.size(); ++i) {
    std::size_t nearest = i;
    double best = -2;
    for (std::size_t j = 0; j < crops.size(); ++j) {
      if (j == i) continue;
      if (const double c = Cosine(crops[i].embedding, crops[j].embedding); c > best) {
        best = c;
        nearest = j;
      }
    }
    EXPECT_EQ(crops[nearest].person, crops[i].person) << "crop " << i << " similarity " << best;
  }
}

}  // namespace
}  // namespace faces
