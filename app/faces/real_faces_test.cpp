// The real detector and MobileFaceNet of the build's resources folder on the sample portraits:
// a portrait changed as photos change it (mirrored, scaled, brighter) still resembles itself far
// more than it resembles anyone else.
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "faces/engine.h"
#include "faces/test_models.h"

namespace faces {
namespace {

const char* const kPortraits[] = {"sample_01", "sample_02", "sample_03",
                                  "sample_04", "sample_05", "sample_06"};

std::string Portrait(const std::string& name) {
  return std::string(QUELMA_SHARED_DIR "/media/faces/") + name + ".jpg";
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
  const std::string resources = dir.Join("resources");
  if (!testing::MakeRealResourceFolder(resources)) {
    GTEST_SKIP() << "the build has not fetched the face models (scripts/fetch-resources.sh)";
  }
  ::setenv("QUELMA_FACES_CPU", "1", 1);
  auto engine = Engine::Open(resources, "");
  ::unsetenv("QUELMA_FACES_CPU");
  ASSERT_TRUE(engine) << engine.error().message();
  EXPECT_EQ((*engine)->Model(), "yunet-2023mar+mobilefacenet-112");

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
    originals.push_back(LargestFace(**engine, Portrait(name)));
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
      const double same = Cosine(originals.back(), LargestFace(**engine, out));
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

}  // namespace
}  // namespace faces
