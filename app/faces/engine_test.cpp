/*
 * Tests the engine at three levels. Engine::Open runs on resource folders built for each case, to
 * check the choice of provider and embedder and the errors that come back. AnalyzeWith runs on a
 * scripted detector and embedder, so that the size, exclusion and failure rules can be tried with
 * exact numbers. Whole engines then analyse a drawn picture and, where the real detector model is
 * present, sample photos, both alone and from eight threads. The environment variable and the
 * runtime are process-wide, so tests restore the first and try a failed start of the second in a
 * child process.
 */
#include "faces/engine.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include <gtest/gtest.h>

#include "faces/errors.h"
#include "faces/image_ops.h"
#include "faces/resources.h"
#include "faces/runtime.h"
#include "faces/test_models.h"

namespace faces {
namespace {

namespace fs = std::filesystem;
using testing::Filled;
using testing::Model;
using testing::Paint;
using testing::TempDir;

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // A null value removes the variable for the scope, which is a different case from setting it to
  // an empty text.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied because the pointer from getenv may no longer hold it once setenv
    // has changed the variable.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Puts back the old value, or removes the variable if there was none, so that later tests see
  // the environment as it was.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the callers here pass literals.
  const char* name_;
  // Empty when the variable was not set at all, as opposed to set to an empty text.
  std::optional<std::string> old_;
};

// Builds a resource folder under `dir` and opens an engine on it. `embedder_name` is the name the
// embedder model gets in that folder, and Open picks the class by that name, not by the contents:
// the same model can be loaded as SFace or as MobileFaceNet.
base::Result<std::unique_ptr<Engine>> OpenWith(const TempDir& dir, const std::string& detector,
                                               const std::string& embedder,
                                               const std::string& embedder_name = kSFaceModel) {
  std::string folder = dir.Join("resources");
  testing::MakeResourceFolder(folder, detector, embedder, embedder_name);
  return Engine::Open(folder, dir.Join("cache/coreml"));
}

// A magenta block that the 160 x 160 stand-in detector sees as one stride-32 cell at (32, 32) of
// its input, i.e. (64, 64) in this 320 x 320 picture; a face drawn into it for the embedder.
Image MagentaFace() {
  Image image = Filled(320, 320, 0, 0, 0);
  // StandInModelsEndToEnd expects exactly this block as the face's box, so its place and size
  // cannot change on their own.
  Paint(image, 64, 64, 64, 64, 255, 0, 255);
  Paint(image, 80, 84, 8, 6, 120, 0, 120);
  Paint(image, 104, 84, 8, 6, 120, 0, 120);
  Paint(image, 90, 110, 14, 4, 150, 0, 150);
  return image;
}

// Unset and empty both let Open try CoreML first; "0" is not empty and so asks for the CPU just as
// "1" does. The provider must be the CPU in all four cases, by fallback in the first two and by
// request in the others.
TEST(FaceEngineOpenTest, FallsBackToTheCpuAndNamesTheModelPair) {
  struct Case {
    const char* cpu_env;  // QUELMA_FACES_CPU
  } cases[] = {{nullptr}, {""}, {"0"}, {"1"}};
  for (const Case& c : cases) {
    TempDir dir;
    ScopedEnv env("QUELMA_FACES_CPU", c.cpu_env);
    auto engine = OpenWith(dir, Model("det.onnx"), Model("emb.onnx"));
    ASSERT_TRUE(engine) << engine.error().message();
    EXPECT_EQ((*engine)->Provider(), "CPU");
    EXPECT_EQ((*engine)->Model(), "yunet-2023mar+sface-2021dec");
    // Only a CoreML attempt may make the cache folder, and with this runtime (no CoreML) none does.
    EXPECT_FALSE(fs::exists(dir.Join("cache/coreml"))) << (c.cpu_env ? c.cpu_env : "unset");
    (*engine)->Close();
  }
}

TEST(FaceEngineOpenTest, SFaceWhereItIsThereElseTheMobileFaceNet) {
  struct Case {
    const char* name;
    bool sface, mobilefacenet;
    const char* model;  // empty: no engine
    std::size_t dim;
  } cases[] = {
      {"only sface", true, false, "yunet-2023mar+sface-2021dec", 128},
      {"only mobilefacenet", false, true, "yunet-2023mar+mobilefacenet-112", 512},
      {"both", true, true, "yunet-2023mar+sface-2021dec", 128},
      {"neither", false, false, "", 0},
  };
  // With the variable set, Open makes a single attempt, on the CPU.
  ScopedEnv cpu("QUELMA_FACES_CPU", "1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string folder = dir.Join("resources");
    // The folder is put together by hand because OpenWith installs one embedder, and this test
    // also needs both and neither.
    fs::create_directories(folder);
    fs::create_symlink(testing::RuntimeLibrary(), fs::path(folder) / kRuntimeLibrary);
    fs::create_symlink(Model("det_160.onnx"), fs::path(folder) / kDetectorModel);
    if (c.sface) fs::create_symlink(Model("emb.onnx"), fs::path(folder) / kSFaceModel);
    if (c.mobilefacenet) fs::create_symlink(Model("mfn.onnx"), fs::path(folder) / kMobileFaceNetModel);
    auto engine = Engine::Open(folder, "");
    // An empty model name marks the row in which Open must fail.
    if (!*c.model) {
      ASSERT_FALSE(engine);
      // Callers can tell missing models from broken ones by this kind; the text below also tells
      // the user what to run.
      EXPECT_TRUE(engine.error().Is(base::kNotFound));
      EXPECT_EQ(engine.error().message(), "face models not found: run scripts/fetch-resources.sh");
      continue;
    }
    ASSERT_TRUE(engine) << engine.error().message();
    EXPECT_EQ((*engine)->Model(), c.model);
    EXPECT_EQ((*engine)->Embedder().InputSize(), 112);
    auto faces = (*engine)->Analyze(MagentaFace().View(), 1);
    ASSERT_TRUE(faces) << faces.error().message();
    ASSERT_EQ(faces->size(), 1u);
    // The length shows which embedder really ran, where Model() only gives its name: 128 values
    // from SFace's model, 512 from MobileFaceNet's.
    EXPECT_EQ((*faces)[0].Embedding.size(), c.dim);
  }
}

// Linux lists each thread of the process as an entry of this folder, so the count includes the
// calling thread.
int ThreadCount() {
  int n = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) n += task.exists() ? 1 : 0;
  return n;
}

// The calling thread's floating-point control word, where the processor has one we read here.
unsigned FloatMode() {
#if defined(__SSE__)
  // The register belongs to the thread, so it has to be read on the thread that ran the inference.
  return _mm_getcsr();
#else
  // Without such a register both readings are 0, and the comparison in the test below holds
  // without checking anything.
  return 0;
#endif
}

// The scan's workers are the parallelism: each inference runs on its caller's thread, so the
// sessions start no threads of their own, and none that spins waiting for work.
TEST(FaceEngineOpenTest, SessionsRunOnTheCallersThreadWithoutSpinning) {
  // StartedRuntime is dereferenced a few lines down, so the runtime must have been started by
  // then.
  testing::StartRuntime();
  auto options = MakeSessionOptions("", false);
  ASSERT_TRUE(options);
  const OrtApi* api = StartedRuntime()->api;
  for (const char* key : {"session.intra_op.allow_spinning", "session.inter_op.allow_spinning"}) {
    char value[8] = {};
    // The call reads the buffer's size from here and writes back the length of the value, so it is
    // set afresh for each key.
    std::size_t size = sizeof value;
    ASSERT_TRUE(Check(api->GetSessionConfigEntry(options->get(), key, value, &size))) << key;
    EXPECT_STREQ(value, "0") << key;
  }

  // Counted after the runtime has started but before the engine opens, so only threads added by
  // the engine can make a difference.
  const int before = ThreadCount();
  TempDir dir;
  ScopedEnv cpu("QUELMA_FACES_CPU", "1");
  // Both sessions stay open until the end of the test, so any threads they kept would still be
  // there at the last count.
  auto engine = OpenWith(dir, Model("det_160.onnx"), Model("mfn.onnx"), kMobileFaceNetModel);
  ASSERT_TRUE(engine) << engine.error().message();
  {
    // The workers join when this block ends; otherwise they could be counted as threads of the
    // sessions.
    std::vector<std::jthread> workers;
    for (int i = 0; i < 4; ++i) {
      workers.emplace_back([&] {
        // Read before Analyze on the same worker, as the value that must be found again
        // afterwards.
        const unsigned mode = FloatMode();
        EXPECT_TRUE((*engine)->Analyze(MagentaFace().View(), 1));
        // Inference flushes tiny values to zero for speed; the worker's own arithmetic afterwards
        // must not.
        EXPECT_EQ(FloatMode(), mode);
      });
    }
  }
  EXPECT_EQ(ThreadCount(), before);
}

TEST(FaceEngineOpenTest, ACacheFolderThatCannotBeMadeIsNoError) {
  TempDir dir;
  // A plain file stands where the cache folder's parent should be, so "file/coreml" cannot be
  // created. The temporary stream is closed at the end of the statement.
  std::ofstream(dir.Join("file")) << "x";
  std::string folder = dir.Join("resources");
  testing::MakeResourceFolder(folder, Model("det.onnx"), Model("emb.onnx"));
  // The second cache folder is an empty path; neither may stop the engine from opening.
  for (const std::string& cache : {dir.Join("file/coreml"), std::string()}) {
    auto engine = Engine::Open(folder, cache);
    ASSERT_TRUE(engine) << engine.error().message();
    EXPECT_EQ((*engine)->Provider(), "CPU");
  }
}

// Open puts "onnxruntime: " only before errors from starting the runtime; an error from a model
// passes through as it is. If CoreML is tried and fails, its error is dropped, and the one
// returned comes from the CPU attempt.
TEST(FaceEngineOpenTest, ModelErrorsReachTheCallerUnwrapped) {
  struct Case {
    const char* detector;
    const char* embedder;
    const char* error;
    // Rows that give only three values install their embedder as SFace. The file
    // emb_two_outputs.onnx appears under both names, and the tag in the error follows the name.
    const char* embedder_name = kSFaceModel;
  } cases[] = {
      {"det_no_kps8.onnx", "emb.onnx", "yunet: missing output kps_8"},
      {"det_dynamic.onnx", "emb.onnx", "yunet: unexpected input shape [1 3 -1 -1]"},
      {"det.onnx", "emb_two_outputs.onnx", "sface: want 1 output, found 2"},
      {"det.onnx", "det_two_inputs.onnx", "sface.onnx: want 1 input, found 2"},
      {"det.onnx", "emb_two_outputs.onnx", "mobilefacenet: want 1 output, found 2",
       kMobileFaceNetModel},
      {"det.onnx", "emb_oblong.onnx", "mobilefacenet: unexpected input shape [1 3 112 98]",
       kMobileFaceNetModel},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // The detector is created first, so the rows with a bad detector never reach their embedder.
    // In the row with two inputs the error says "sface.onnx", the name in the resource folder, not
    // that of the model file behind it.
    auto engine = OpenWith(dir, Model(c.detector), Model(c.embedder), c.embedder_name);
    ASSERT_FALSE(engine) << c.detector << " " << c.embedder;
    EXPECT_EQ(engine.error().message(), c.error);
  }
}

// The runtime starts once per process, so its failure is tried in a process of its own.
TEST(FaceEngineOpenDeathTest, ARuntimeThatFailedToStartStaysFailed) {
  // In this style the child runs the test program anew and goes straight to this test, so its
  // runtime has not been started. A plain fork would inherit whatever earlier tests had already
  // started.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The second folder is complete, so its failure can only be the first error remembered. The
  // child compares both errors itself and reports the result as its exit code; the parent checks
  // that code and the two texts on stderr. _Exit ends the child without running destructors or
  // exit handlers.
  EXPECT_EXIT(
      {
        TempDir dir;
        std::string broken = dir.Join("broken");
        fs::create_directories(broken);
        std::ofstream(broken + "/libonnxruntime.so") << "not a library";
        auto first = Engine::Open(broken, "");
        std::string good = dir.Join("good");
        testing::MakeResourceFolder(good, Model("det.onnx"), Model("emb.onnx"));
        auto second = Engine::Open(good, "");
        bool same = !first && !second && first.error() == second.error() &&
                    first.error().message().starts_with("onnxruntime: ") &&
                    first.error().Is(kRuntime);
        std::fprintf(stderr, "%s | %s\n", first ? "ok" : first.error().message().c_str(),
                     second ? "ok" : second.error().message().c_str());
        std::_Exit(same ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "onnxruntime: .* \\| onnxruntime: ");
}

// A detector that answers what the test says, for the exact numbers of the size rules.
class ScriptedDetector : public FaceDetector {
 public:
  explicit ScriptedDetector(std::vector<Detection> detections)
      : detections_(std::move(detections)) {}
  // The picture is ignored, so a second look at a bordered picture gets the same boxes as the
  // first. Everything else AnalyzeWith asks of a detector is left to the base class.
  base::Result<std::vector<Detection>> Detect(const ImageView&) const override {
    return detections_;
  }
  std::string Name() const override { return "scripted"; }

 private:
  std::vector<Detection> detections_;
};

// An embedder that fails on a given call (counted from 1), else returns a fixed unit vector.
class ScriptedEmbedder : public FaceEmbedder {
 public:
  // Calls are counted from 1, so the default of 0 never matches and the embedder does not fail.
  explicit ScriptedEmbedder(int fail_on = 0, base::Error error = base::Error("boom"))
      : fail_on_(fail_on), error_(std::move(error)) {}
  base::Result<std::vector<float>> Embed(const ImageView& face) const override {
    // Checks that the caller aligned the face to InputSize() and did not pass on a cut-out of some
    // other size.
    if (face.width != 112 || face.height != 112) return base::Fail("wrong size");
    if (++calls_ == fail_on_) return base::Fail(error_);
    // 0.36 + 0.64 = 1, so this has unit length as Embed promises.
    return std::vector<float>{0.6f, 0.8f};
  }
  int InputSize() const override { return 112; }
  std::string Name() const override { return "scripted"; }

 private:
  int fail_on_;
  base::Error error_;
  // Embed is const, yet has to count. The counter is a plain int, so one object serves one thread
  // at a time.
  mutable int calls_ = 0;
};

// A detection with its landmarks set where the alignment template has them, stretched to the box.
Detection Box(double x, double y, double w, double h, double score = 0.95) {
  Detection d;
  d.Box = {x, y, w, h};
  d.Score = score;
  for (int i = 0; i < 5; ++i) {
    // The template is laid out on a 112 x 112 square: a point at x = 56 would land 12 pixels into
    // a box 24 wide.
    d.Landmarks[i] = {x + kAlignTemplate[i].X / 112 * w, y + kAlignTemplate[i].Y / 112 * h};
  }
  return d;
}

// The gate takes the box's shorter side times the scale and drops what is below 24: 12 * 2 = 24
// stays, 11.9 * 2 = 23.8 goes. The boxes lie within the 20-pixel edge margin of this picture, but
// their score of 0.95 is above the 0.85 that calls for a second look.
TEST(FaceAnalyzeTest, SizeGateUsesTheFullSizeSide) {
  Image image = Filled(200, 200, 128, 100, 90);
  struct Case {
    const char* name;
    Detection d;
    double scale;
    bool kept;
    const char* reason;
  } cases[] = {
      {"23 pixels at scale 1 is dropped", Box(10, 10, 23, 40), 1, false, ""},
      {"24 pixels at scale 1 is kept but small", Box(10, 10, 24, 40), 1, true, "small"},
      {"12 x 30 at scale 2 counts as 24", Box(10, 10, 12, 30), 2, true, "small"},
      {"11.9 x 30 at scale 2 is dropped", Box(10, 10, 11.9, 30), 2, false, ""},
  };
  for (const Case& c : cases) {
    auto faces = AnalyzeWith(ScriptedDetector({c.d}), ScriptedEmbedder(), image.View(), c.scale);
    ASSERT_TRUE(faces) << c.name;
    ASSERT_EQ(faces->size(), c.kept ? 1u : 0u) << c.name;
    if (!c.kept) continue;
    const Face& f = (*faces)[0];
    // Only the Detection part is compared: the scale must not have been applied to the box or the
    // landmarks.
    EXPECT_EQ(static_cast<const Detection&>(f), c.d) << c.name << ": box stays in image pixels";
    EXPECT_EQ(f.PeopleExcluded, c.reason) << c.name;
    EXPECT_EQ(f.Embedding, (std::vector<float>{0.6f, 0.8f}));
    Image crop = testing::DecodeJpegBytes(f.Crop);
    // The crop has a fixed size, however small the box is.
    EXPECT_EQ(crop.width, 256) << c.name;
    EXPECT_EQ(crop.height, 256) << c.name;
  }
}

// The rules are tried in the order small, uncertain, blurry, and the first that applies wins: 10,
// 0.1 and 0 break all three and give "small". The limits themselves pass, as 48, 0.85 and 20 show.
TEST(FaceAnalyzeTest, ExclusionRules) {
  struct Case {
    double side, score, sharpness;
    const char* want;
  } cases[] = {
      {47.9, 0.99, 500, "small"},  {48, 0.84, 500, "uncertain"}, {48, 0.85, 19.9, "blurry"},
      {48, 0.85, 20, ""},          {10, 0.1, 0, "small"},         {300, 0.5, 0, "uncertain"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PeopleExclusion(c.side, c.score, c.sharpness), c.want)
        << c.side << " " << c.score << " " << c.sharpness;
  }
}

// The weights are 0.4 for the score and 0.3 each for size and sharpness. A side of 112 gives (112
// - 24) / 88 = 1, and a sharpness of 400 gives log(401) / log(401) = 1, so that row reaches 1;
// larger values are clamped and add nothing.
TEST(FaceAnalyzeTest, QualityScore) {
  struct Case {
    double score, side, sharpness, want;
  } cases[] = {
      {0.9, 68, 0, 0.51},  // 0.36 + 0.3 * 0.5 + 0
      {1, 112, 400, 1},    {1, 500, 5000, 1},   {0.7, 24, 0, 0.28},
      {0.8, 20, 0, 0.32},  // size term clamps at 0
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(Quality(c.score, c.side, c.sharpness), c.want, 1e-9)
        << c.score << " " << c.side << " " << c.sharpness;
  }
}

TEST(FaceAnalyzeTest, AnEmbedderFailureReturnsNoFaceAtAll) {
  Image image = Filled(300, 100, 60, 70, 80);
  // The third box is uncertain and touches the top edge, so a second look follows. If the picture
  // is not scaled down, its border is 300 * 0.25 = 75 pixels, and the repeated boxes map back to y
  // from -75 to -15, outside the picture, and are dropped. Three faces go on to the embedder.
  ScriptedDetector three({Box(0, 0, 60, 60, 0.99), Box(100, 0, 60, 60, 0.9),
                          Box(200, 0, 60, 60, 0.8)});
  // The second call fails when the first face is already complete. That face must not be returned,
  // or a caller would take part of the answer for the whole.
  auto faces = AnalyzeWith(three, ScriptedEmbedder(2, base::Error("sface: run failed")),
                           image.View(), 1);
  ASSERT_FALSE(faces);
  EXPECT_EQ(faces.error().message(), "sface: run failed");
}

TEST(FaceAnalyzeTest, AFaceTheEmbedderCannotDescribeIsLeftOut) {
  Image image = Filled(300, 100, 60, 70, 80);
  ScriptedDetector three({Box(0, 0, 60, 60, 0.99), Box(100, 0, 60, 60, 0.9),
                          Box(200, 0, 60, 60, 0.8)});
  // The same picture and the same failing call as above, but with the kind kNonFinite, which costs
  // only that one face.
  auto faces = AnalyzeWith(three, ScriptedEmbedder(2, base::Error(kNonFinite, "not finite")),
                           image.View(), 1);
  ASSERT_TRUE(faces);
  ASSERT_EQ(faces->size(), 2u);
  EXPECT_EQ((*faces)[0].Box.X, 0);
  // The third face follows the first directly: the loop went on after the gap and kept the order.
  EXPECT_EQ((*faces)[1].Box.X, 200);
}

TEST(FaceAnalyzeTest, StandInModelsEndToEnd) {
  TempDir dir;
  auto engine = OpenWith(dir, Model("det_160.onnx"), Model("emb.onnx"));
  ASSERT_TRUE(engine) << engine.error().message();
  Image image = MagentaFace();
  auto faces = (*engine)->Analyze(image.View(), 1);
  ASSERT_TRUE(faces) << faces.error().message();
  ASSERT_EQ(faces->size(), 1u);
  const Face& f = (*faces)[0];
  // The edge margin here is 0.1 * 320 = 32 pixels and the box runs from 64 to 128, so this face
  // cannot itself call for a second look.
  EXPECT_EQ(f.Box, (Rect{64, 64, 64, 64}));
  double length = 0;
  for (float v : f.Embedding) length += static_cast<double>(v) * v;
  EXPECT_EQ(f.Embedding.size(), 128u);
  // This is the squared length; no root is needed to compare it with 1.
  EXPECT_NEAR(length, 1, 1e-6);
  // A Face does not keep its aligned picture or its sharpness, so both are worked out again here.
  // The side passed to the rules is min(64, 64) * 1 = 64.
  Image aligned = Align(image.View(), f.Landmarks, 112);
  const double sharpness = Sharpness(aligned.View());
  EXPECT_EQ(f.PeopleExcluded, PeopleExclusion(64, f.Score, sharpness));
  EXPECT_DOUBLE_EQ(f.Quality, Quality(f.Score, 64, sharpness));
  Image crop = testing::DecodeJpegBytes(f.Crop);
  EXPECT_EQ(crop.width, 256);

  auto none = (*engine)->Analyze(Filled(320, 200, 0, 0, 0).View(), 1);
  // A picture without faces is a success with an empty list, not an error.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

const char* const kPhotos[] = {"sample_01.jpg", "sample_02.jpg", "sample_03.jpg",
                               "sample_04.jpg", "sample_05.jpg", "sample_06.jpg"};

std::string Photo(const char* name) { return std::string(QUELMA_SHARED_DIR "/media/faces/") + name; }

TEST(FaceRealDetectorTest, FindsTheFacesInTheSamplePhotos) {
  // RealDetector gives an empty path where the model is not installed; the test is then skipped
  // and does not fail.
  if (testing::RealDetector().empty()) GTEST_SKIP() << "no real detector model here";
  testing::StartRuntime();
  auto options = MakeSessionOptions("", false);
  ASSERT_TRUE(options);
  auto det = YuNet::Create(testing::RealDetector(), options->get());
  ASSERT_TRUE(det) << det.error().message();
  EXPECT_EQ((*det)->InputWidth(), 640);
  for (const char* name : kPhotos) {
    Image photo = testing::ReadJpeg(Photo(name));
    ASSERT_GT(photo.width, 0) << name;
    auto found = (*det)->Detect(photo.View());
    ASSERT_TRUE(found) << name << ": " << found.error().message();
    EXPECT_GE(found->size(), 1u) << name;
    for (const Detection& d : *found) {
      // The same 0.7 that DetectWithBorder uses as the threshold for reporting a face.
      EXPECT_GE(d.Score, 0.7);
      EXPECT_LE(d.Score, 1);
      // Boxes must lie within the photo even where a face is cut off by its edge.
      EXPECT_GE(d.Box.X, 0);
      EXPECT_GE(d.Box.Y, 0);
      EXPECT_LE(d.Box.X + d.Box.W, photo.width);
      EXPECT_LE(d.Box.Y + d.Box.H, photo.height);
      EXPECT_GT(d.Box.W, 20) << name;
      for (const Point& p : d.Landmarks) {
        EXPECT_GE(p.X, d.Box.X) << name;
        EXPECT_LE(p.X, d.Box.X + d.Box.W) << name;
        EXPECT_GE(p.Y, d.Box.Y) << name;
        EXPECT_LE(p.Y, d.Box.Y + d.Box.H) << name;
      }
      // Eyes above the mouth, left eye left of the right eye.
      EXPECT_LT(d.Landmarks[0].X, d.Landmarks[1].X) << name;
      EXPECT_LT(d.Landmarks[0].Y, d.Landmarks[3].Y) << name;
    }
  }
}

TEST(FaceRealDetectorTest, EightThreadsAnalyseAsOneDoes) {
  if (testing::RealDetector().empty()) GTEST_SKIP() << "no real detector model here";
  TempDir dir;
  auto engine = OpenWith(dir, testing::RealDetector(), Model("emb.onnx"));
  ASSERT_TRUE(engine) << engine.error().message();
  std::vector<Image> photos;
  for (const char* name : kPhotos) photos.push_back(testing::ReadJpeg(Photo(name)));
  // Two photos are repeated to make eight, so the same picture can also be in work on two threads
  // at once.
  photos.push_back(photos[0]);
  photos.push_back(photos[3]);
  // The results of analysing one photo after another, against which the threads are measured.
  std::vector<std::vector<Face>> alone;
  for (const Image& photo : photos) {
    auto faces = (*engine)->Analyze(photo.View(), 1);
    ASSERT_TRUE(faces) << faces.error().message();
    // The check after the threads needs this: a failed analysis leaves an empty list, which
    // differs from the expected one only if that has faces.
    EXPECT_FALSE(faces->empty());
    alone.push_back(std::move(*faces));
  }
  // Sized before the threads start, so each writes to its own element and the vector is never
  // moved under them.
  std::vector<std::vector<Face>> together(photos.size());
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < photos.size(); ++i) {
      // The index is captured by value because the loop changes it while the threads run.
      threads.emplace_back([&, i] {
        auto faces = (*engine)->Analyze(photos[i].View(), 1);
        if (faces) together[i] = std::move(*faces);
      });
    }
  }
  ASSERT_EQ(together.size(), alone.size());
  for (std::size_t i = 0; i < photos.size(); ++i) {
    ASSERT_EQ(together[i].size(), alone[i].size()) << i;
    for (std::size_t j = 0; j < alone[i].size(); ++j) {
      const Face& a = alone[i][j];
      const Face& b = together[i][j];
      EXPECT_EQ(static_cast<const Detection&>(a), static_cast<const Detection&>(b));
      // The values must be identical, not merely close: sharing the sessions may not change a
      // single bit.
      EXPECT_EQ(a.Embedding, b.Embedding);
      EXPECT_EQ(a.Crop, b.Crop);
      EXPECT_EQ(a.Quality, b.Quality);
      EXPECT_EQ(a.PeopleExcluded, b.PeopleExcluded);
    }
  }
}

}  // namespace
}  // namespace faces
