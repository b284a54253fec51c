// The face loader on the real runtime with stand-in models.
#include "face_loader.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/in_hand.h"
#include "base/temp_dir.h"
#include "base/test_in_hand.h"

namespace app {
namespace {

namespace fs = std::filesystem;

// A resource folder of the runtime library and the stand-in models, in a temp folder of its own.
class Resources {
 public:
  // The checks here are EXPECT_ ones because GoogleTest's ASSERT_ macros return from the function,
  // which a constructor does not allow.
  Resources() {
    EXPECT_FALSE(root_.path().empty());
    models_ = root_.Join("models");
    const std::string& models = models_;
    // Needs Python at /usr/bin/python3. QUELMA_SOURCE_DIR has to be a string literal, since it is
    // joined to its neighbours at compile time, and the quotes keep a folder name with spaces in
    // one argument.
    const std::string command = "/usr/bin/python3 " QUELMA_SOURCE_DIR
                                "/app/faces/testdata/make_models.py '" +
                                models + "' >/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    folder_ = root_.Join("resources");
    fs::create_directories(folder_);
    // The resource folder holds links only, so a test can remove or add a model under the name the
    // engine looks for while the generated files stay in models_.
    fs::create_symlink(QUELMA_SOURCE_DIR "/resources/libonnxruntime.so",
                       folder_ + "/libonnxruntime.so");
    fs::create_symlink(models + "/det.onnx", folder_ + "/yunet.onnx");
    fs::create_symlink(models + "/emb.onnx", folder_ + "/sface.onnx");
  }
  const std::string& folder() const { return folder_; }
  const std::string& models() const { return models_; }
  std::string cache() const { return root_.Join("cache"); }

 private:
  base::TempDir root_;
  std::string models_;
  std::string folder_;
};

TEST(FaceLoader, LoadsTheEngineHandsItOverAndDetachesItOnClose) {
  Resources res;
  // Collects every handover in order: the engine after Load, then null after close. The copies
  // kept here also hold the engine alive.
  std::vector<std::shared_ptr<const faces::Engine>> seen;
  auto loader = EngineFaceLoaderAt(res.folder(), [&](auto engine) { seen.push_back(engine); });
  auto loaded = loader->Load(res.cache());
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_NE(seen[0], nullptr);
  EXPECT_EQ(loaded->model, seen[0]->Model());
  EXPECT_EQ(loaded->provider, "CPU");
  ASSERT_TRUE(loaded->close);

  // Closing detaches the engine; a holder that is still analysing keeps a working engine.
  std::shared_ptr<const faces::Engine> held = seen[0];
  loaded->close();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], nullptr);
  // A black picture of 64 by 64 pixels at 4 bytes each, so a row is 256 bytes. The view points
  // into this vector, which must outlive the call; the analysis has to succeed and find no face.
  std::vector<std::uint8_t> pixels(64 * 64 * 4, 0);
  faces::ImageView view{pixels.data(), 64, 64, 64 * 4};
  auto found = held->Analyze(view, 1);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_TRUE(found->empty());
}

TEST(FaceLoader, ModelsTheProgramEndedInTwiceWhileLoadingAreNotLoadedAgain) {
  Resources res;
  base::TempDir data;
  // The interrupted loads must be on record in the data folder before InHand opens it, and for the
  // same resource folder that Load asks about.
  ASSERT_TRUE(base::testing::KilledWhileHolding(data.path(), res.folder(), base::Work::kFaceModel));
  ASSERT_TRUE(base::InHand::Open(data.path()));
  std::shared_ptr<const faces::Engine> engine;
  auto loader = EngineFaceLoaderAt(res.folder(), [&](auto e) { engine = e; });
  auto loaded = loader->Load(res.cache());
  // Closed before the assertions, because a failing ASSERT_ returns at once and would leave InHand
  // open for the tests that follow.
  base::InHand::Close(data.path());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), base::kStoppedWhileLoadingFaces);
  // Still null, so the refusal came before any engine was handed over.
  EXPECT_EQ(engine, nullptr);
}

// The loader loads SFace when it is there, else the MobileFaceNet; the model text names the pair
// that analysed the faces.
TEST(FaceLoader, LoadsWhicheverEmbedderIsThereSFaceFirst) {
  struct Case {
    const char* name;
    bool sface, mobilefacenet;
    const char* model;  // empty: the loader fails
    std::size_t dim;
  } cases[] = {
      {"only sface", true, false, "yunet-2023mar+sface-2021dec", 128},
      {"only mobilefacenet", false, true, "yunet-2023mar+mobilefacenet-112", 512},
      {"both", true, true, "yunet-2023mar+sface-2021dec", 128},
      {"neither", false, false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Resources res;
    // Resources always links sface.onnx, so each case starts by removing that link and then adds
    // just the models it names.
    fs::remove(res.folder() + "/sface.onnx");
    if (c.sface) fs::create_symlink(res.models() + "/emb.onnx", res.folder() + "/sface.onnx");
    if (c.mobilefacenet) {
      fs::create_symlink(res.models() + "/mfn.onnx", res.folder() + "/mobilefacenet.onnx");
    }
    std::shared_ptr<const faces::Engine> engine;
    auto loader = EngineFaceLoaderAt(res.folder(), [&](auto e) { engine = e; });
    auto loaded = loader->Load(res.cache());
    // The first character of an empty text is the terminating zero, so this picks the case that
    // expects a failure. It has no engine to test further, hence the continue.
    if (!*c.model) {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().message(), "face models not found: run scripts/fetch-resources.sh");
      EXPECT_EQ(engine, nullptr);
      continue;
    }
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->model, c.model);
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->Model(), c.model);
    // A uniform picture of 112 by 112 pixels, 448 bytes a row. The length of the embedding, 128 or
    // 512, shows which network really ran, where the model text only names it.
    std::vector<std::uint8_t> face(112 * 112 * 4, 90);
    auto embedding = engine->Embedder().Embed(faces::ImageView{face.data(), 112, 112, 112 * 4});
    ASSERT_TRUE(embedding) << embedding.error().message();
    EXPECT_EQ(embedding->size(), c.dim);
    // Runs the lambda once more with null, which clears engine; that variable is declared before
    // the loader and is still in scope here.
    loaded->close();
  }
}

}  // namespace
}  // namespace app
