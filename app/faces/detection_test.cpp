#include "faces/detection.h"

#include <array>
#include <cmath>
#include <filesystem>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "base/test_files.h"
#include "faces/detector.h"
#include "faces/errors.h"
#include "faces/model_input.h"
#include "faces/runtime.h"
#include "faces/test_models.h"

namespace faces {
namespace {

using testing::Filled;
using testing::Model;
using testing::Paint;

Detection At(double x, double y, double w, double h, double score) {
  Detection d;
  d.Box = {x, y, w, h};
  d.Score = score;
  return d;
}

TEST(FaceIoUTest, Cases) {
  struct Case {
    Rect a, b;
    double want;
  } cases[] = {
      {{0, 0, 10, 10}, {0, 0, 10, 10}, 1},
      {{0, 0, 10, 10}, {5, 0, 10, 10}, 50.0 / 150},
      {{0, 0, 10, 10}, {10, 0, 10, 10}, 0},   // touching edges
      {{0, 0, 10, 10}, {20, 20, 5, 5}, 0},    // apart
      {{0, 0, 10, 10}, {2, 2, 4, 4}, 16.0 / 100},
      {{0, 0, 0, 0}, {0, 0, 0, 0}, 0},        // empty union
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(IoU(c.a, c.b), c.want);
    EXPECT_DOUBLE_EQ(IoU(c.b, c.a), c.want);
  }
}

TEST(FaceNmsTest, OverlapLimitIsStrictlyAboveThreePercentTenths) {
  // Box b overlaps a by exactly 0.3 (IoU 60/200) when shifted 7 of 10 pixels... built directly:
  // a = 10x10 at 0; b = 10x10 at x; IoU = (10 - x) * 10 / (200 - (10 - x) * 10).
  // IoU 0.3 -> overlap 60/200... solve (10-x)*10 = 0.3 * (200 - (10-x)*10): 10-x = 60/13.
  const double x_at_03 = 10 - 60.0 / 13;
  Detection a = At(0, 0, 10, 10, 0.9);
  Detection at_limit = At(x_at_03, 0, 10, 10, 0.8);
  double iou = IoU(a.Box, at_limit.Box);
  ASSERT_LE(iou, 0.3);
  EXPECT_EQ(Nms({a, at_limit}).size(), 2u) << iou;
  // IoU 0.31: only the higher-scoring box stays.
  const double x_at_031 = 10 - (0.31 * 200 / 1.31) / 10;
  Detection over = At(x_at_031, 0, 10, 10, 0.95);
  auto kept = Nms({a, over});
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].Score, 0.95);
}

TEST(FaceNmsTest, OrderAndSkips) {
  struct Case {
    const char* name;
    std::vector<Detection> in;
    std::vector<double> want_x;  // kept boxes' X, in order
  } cases[] = {
      {"highest score first", {At(0, 0, 5, 5, 0.7), At(10, 0, 5, 5, 0.9), At(20, 0, 5, 5, 0.8)},
       {10, 20, 0}},
      {"equal scores keep collection order",
       {At(30, 0, 5, 5, 0.8), At(10, 0, 5, 5, 0.8), At(20, 0, 5, 5, 0.8)}, {30, 10, 20}},
      {"boxes without area are skipped", {At(0, 0, 0, 5, 0.99), At(10, 0, 5, 0, 0.98),
                                          At(20, 0, 5, 5, 0.7)}, {20}},
      {"overlap with a kept box drops the weaker", {At(0, 0, 10, 10, 0.8), At(1, 1, 10, 10, 0.9)},
       {1}},
      {"empty", {}, {}},
  };
  for (const Case& c : cases) {
    auto kept = Nms(c.in);
    std::vector<double> xs;
    for (const auto& d : kept) xs.push_back(d.Box.X);
    EXPECT_EQ(xs, c.want_x) << c.name;
  }
}

TEST(FaceNmsTest, KeepsAtMostFiveThousand) {
  std::vector<Detection> many;
  for (int i = 0; i < 6000; ++i) many.push_back(At(i * 20, 0, 10, 10, 0.8));
  EXPECT_EQ(Nms(many).size(), 5000u);
}

class YuNetTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::StartRuntime(); }

  std::unique_ptr<YuNet> Load(const std::string& model) {
    auto options = MakeSessionOptions("", false);
    EXPECT_TRUE(options) << options.error().message();
    auto det = YuNet::Create(Model(model), options->get());
    EXPECT_TRUE(det) << det.error().message();
    return det ? std::move(*det) : nullptr;
  }
};

TEST_F(YuNetTest, RefusesModelsWithoutTheDetectorsShape) {
  struct Case {
    const char* model;
    const char* error;
  } cases[] = {
      {"det_dynamic.onnx", "yunet: unexpected input shape [1 3 -1 -1]"},
      {"det_no_kps8.onnx", "yunet: missing output kps_8"},
      {"det_no_strides.onnx", "yunet: no stride outputs in det_no_strides.onnx"},
      {"det_zero_stride.onnx", "yunet: bad stride output cls_0"},
      {"det_two_inputs.onnx", "det_two_inputs.onnx: want 1 input, found 2"},
      {"emb.onnx", "yunet: unexpected input shape [1 3 112 112]"},  // no strides, checked later
  };
  auto options = MakeSessionOptions("", false);
  ASSERT_TRUE(options);
  for (const Case& c : cases) {
    auto det = YuNet::Create(Model(c.model), options->get());
    ASSERT_FALSE(det) << c.model;
    if (std::string(c.model) == "emb.onnx") {
      EXPECT_EQ(det.error().message(), "yunet: no stride outputs in emb.onnx");
    } else {
      EXPECT_EQ(det.error().message(), c.error) << c.model;
    }
  }
  auto missing = YuNet::Create(Model("nothing-here.onnx"), options->get());
  EXPECT_FALSE(missing);
}

TEST_F(YuNetTest, StridesComeOnlyFromNumericSuffixes) {
  auto det = Load("det_odd_names.onnx");  // outputs "out" and "cls_x" besides the stride-8 four
  ASSERT_TRUE(det);
  EXPECT_EQ(det->Strides(), std::vector<int>{8});
  auto full = Load("det.onnx");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->Strides(), (std::vector<int>{8, 16, 32}));
  EXPECT_EQ(full->InputWidth(), 64);
  EXPECT_EQ(full->Name(), "yunet-2023mar");
}

// The stand-in detector answers coloured blocks: cyan at stride 8, yellow at 16, magenta at 32;
// each box is one cell, landmarks at fixed places in the cell.
TEST_F(YuNetTest, FindsFacesExactlyWhereTheBlocksAre) {
  auto det = Load("det.onnx");
  ASSERT_TRUE(det);
  struct Block {
    int x, y, w, h;
    std::uint8_t r, g, b;
  };
  struct Case {
    const char* name;
    int w, h;
    std::vector<Block> blocks;
    std::vector<Rect> want;  // best first; equal scores in stride, row, column order
  } cases[] = {
      {"one cell per stride", 64, 64,
       {{40, 24, 8, 8, 0, 255, 255}, {32, 48, 16, 16, 255, 255, 0}, {0, 0, 32, 32, 255, 0, 255}},
       {{40, 24, 8, 8}, {32, 48, 16, 16}, {0, 0, 32, 32}}},
      {"a larger picture is shrunk and the boxes scaled back", 128, 128,
       {{80, 48, 16, 16, 0, 255, 255}}, {{80, 48, 16, 16}}},
      {"a non-square picture sits in the top-left corner", 128, 64,  // scale 0.5: 64 x 32
       {{0, 0, 16, 16, 0, 255, 255}, {96, 32, 32, 32, 255, 255, 0}},
       {{0, 0, 16, 16}, {96, 32, 32, 32}}},
      {"a box past the right edge is cut there", 60, 64,  // used as is: 60 x 64
       {{48, 16, 12, 16, 255, 255, 0}}, {{48, 16, 12, 16}}},
      {"nothing bright, nothing found", 64, 64, {}, {}},
  };
  for (const Case& c : cases) {
    Image image = Filled(c.w, c.h, 0, 0, 0);
    for (const Block& b : c.blocks) {
      Paint(image, b.x, b.y, b.w, b.h, b.r, b.g, b.b);
    }
    auto found = det->Detect(image.View());
    ASSERT_TRUE(found) << c.name << ": " << found.error().message();
    std::vector<Rect> boxes;
    for (const Detection& d : *found) boxes.push_back(d.Box);
    EXPECT_EQ(boxes, c.want) << c.name;
  }
}

TEST_F(YuNetTest, ScoresLandmarksAndTheThreshold) {
  auto det = Load("det.onnx");
  ASSERT_TRUE(det);
  // A yellow stride-16 cell at column 3 of a 60-wide picture: three quarters of it is picture.
  Image image = Filled(60, 64, 0, 0, 0);
  Paint(image, 48, 16, 12, 16, 255, 255, 0);
  auto found = det->Detect(image.View());
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  const Detection& d = (*found)[0];
  EXPECT_NEAR(d.Score, 0.75, 1e-6);
  // Landmarks in cell units (0.3, 0.35), (0.9, 0.35), ... from the cell's corner (48, 16); the
  // right eye lies beyond the picture's edge and stays there.
  EXPECT_NEAR(d.Landmarks[0].X, 48 + 0.3 * 16, 1e-4);
  EXPECT_NEAR(d.Landmarks[0].Y, 16 + 0.35 * 16, 1e-4);
  EXPECT_NEAR(d.Landmarks[1].X, 48 + 0.9 * 16, 1e-4);
  EXPECT_GT(d.Landmarks[1].X, 60);

  // Brightness sets the score: 0.69 of full is skipped, 0.71 kept.
  for (auto [level, want] : {std::pair{176, 0u}, {181, 1u}}) {  // 176/255 = 0.69, 181/255 = 0.71
    Image dim = Filled(64, 64, 0, 0, 0);
    Paint(dim, 16, 16, 16, 16, level, level, 0);
    auto got = det->Detect(dim.View());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), want) << level;
  }
}

TEST_F(YuNetTest, SmallerPicturesAreEnlargedToTheInput) {
  auto det = Load("det.onnx");
  ASSERT_TRUE(det);
  Image image = Filled(32, 32, 0, 0, 0);
  Paint(image, 0, 0, 16, 16, 255, 0, 255);  // magenta, doubled to the stride-32 cell (0, 0)
  auto found = det->Detect(image.View());
  ASSERT_TRUE(found);
  ASSERT_FALSE(found->empty());
  // A stride-32 box of the doubled picture, in the given picture's pixels.
  EXPECT_EQ(found->front().Box, (Rect{0, 0, 16, 16}));
}

TEST_F(YuNetTest, BadOutputsFailTheCallAndLeaveTheDetectorUsable) {
  struct Case {
    const char* model;
    const char* error;
  } cases[] = {
      {"det_double.onnx", "yunet: output obj_16 is not float32"},
      {"det_short.onnx", "yunet: output size mismatch at stride 16"},
  };
  Image image = Filled(64, 64, 255, 255, 255);
  for (const Case& c : cases) {
    auto det = Load(c.model);
    ASSERT_TRUE(det);
    for (int again = 0; again < 2; ++again) {
      auto found = det->Detect(image.View());
      ASSERT_FALSE(found) << c.model;
      EXPECT_EQ(found.error().message(), c.error);
    }
  }
}

TEST_F(YuNetTest, NonFiniteScoresAreDropped) {
  auto det = Load("det_nan.onnx");  // cls_8 is NaN everywhere
  ASSERT_TRUE(det);
  Image image = Filled(64, 64, 0, 0, 0);
  Paint(image, 8, 8, 8, 8, 0, 255, 255);      // stride 8: NaN, dropped
  Paint(image, 32, 32, 16, 16, 255, 255, 0);  // stride 16: kept
  auto found = det->Detect(image.View());
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].Box, (Rect{32, 32, 16, 16}));
}

// A real detector's fully convolutional graph runs at the picture's shape, rounded up to its
// coarsest stride and never beyond its declared size; a model whose outputs keep sizes of their
// own (the stand-in's) stays at its declared size.
TEST_F(YuNetTest, RunsAtThePicturesShapeWhenTheModelAllows) {
  auto standin = Load("det_160.onnx");
  ASSERT_TRUE(standin);
  EXPECT_EQ(standin->RunSize(160, 120), (std::array<int, 2>{160, 160}));
  if (testing::RealDetector().empty()) GTEST_SKIP() << "no real detector model here";
  auto options = MakeSessionOptions("", false);
  ASSERT_TRUE(options);
  auto real = YuNet::Create(testing::RealDetector(), options->get());
  ASSERT_TRUE(real) << real.error().message();
  EXPECT_EQ((*real)->InputSide(), 640);
  const std::pair<std::array<int, 2>, std::array<int, 2>> cases[] = {
      {{640, 480}, {640, 480}}, {{640, 427}, {640, 448}}, {{360, 640}, {384, 640}},
      {{640, 640}, {640, 640}}, {{640, 1}, {640, 32}},    {{10, 3}, {32, 32}},
  };
  for (const auto& [picture, run] : cases) {
    EXPECT_EQ((*real)->RunSize(picture[0], picture[1]), run) << picture[0] << "x" << picture[1];
  }
  // A picture of every shape is looked at without an error.
  for (auto [w, h] : {std::pair{1600, 1200}, {1200, 1600}, {1920, 1080}, {4096, 7}}) {
    Image image = Filled(w, h, 90, 90, 90);
    EXPECT_TRUE((*real)->Detect(image.View())) << w << "x" << h;
  }
}

// The sides are freed in place only where they are stored as this can rewrite them; anything
// else, cut or damaged models included, is left as it was.
TEST(FaceModelInputTest, FreesFixedSidesInPlaceOrLeavesTheBytes) {
  testing::StartRuntime();
  struct Case {
    std::string name, bytes;
    std::optional<std::array<int, 2>> freed;  // height, width
  };
  std::vector<Case> cases = {
      {"det_160.onnx", base::testing::ReadFile(Model("det_160.onnx")), std::array{160, 160}},
      {"det_wide.onnx", base::testing::ReadFile(Model("det_wide.onnx")), std::nullopt},  // 64 high: one byte
      {"det_dynamic.onnx", base::testing::ReadFile(Model("det_dynamic.onnx")), std::nullopt},
      {"empty", "", std::nullopt},
      {"text", "not a model at all", std::nullopt},
  };
  if (!testing::RealDetector().empty()) {
    cases.push_back({"real", base::testing::ReadFile(testing::RealDetector()), std::array{640, 640}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = c.bytes;
    auto freed = FreeInputSides(bytes);
    ASSERT_EQ(freed.has_value(), c.freed.has_value());
    ASSERT_EQ(bytes.size(), c.bytes.size());
    if (!freed) {
      EXPECT_EQ(bytes, c.bytes);
      continue;
    }
    EXPECT_EQ(freed->height, (*c.freed)[0]);
    EXPECT_EQ(freed->width, (*c.freed)[1]);
    int changed = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) changed += bytes[i] != c.bytes[i] ? 1 : 0;
    EXPECT_LE(changed, 6);
    std::string again = bytes;
    EXPECT_FALSE(FreeInputSides(again));  // free already
    // The runtime reads the rewritten model, with the sides free.
    auto options = MakeSessionOptions("", false);
    ASSERT_TRUE(options);
    auto session = Session::CreateFromBytes(c.name, bytes, options->get());
    ASSERT_TRUE(session) << session.error().message();
    EXPECT_EQ(FormatDims((*session)->IO().input.dims), "[1 3 -1 -1]");
  }
  // Cut anywhere or with a byte changed, a model is freed or left alone, never read past its end.
  const std::string model = base::testing::ReadFile(Model("det_160.onnx"));
  for (std::size_t cut = 0; cut < model.size(); cut += 7) {
    std::string bytes = model.substr(0, cut);
    const std::string before = bytes;
    if (!FreeInputSides(bytes)) {
      EXPECT_EQ(bytes, before) << cut;
    }
  }
  for (std::size_t at = 0; at < model.size(); at += 13) {
    std::string bytes = model;
    bytes[at] = static_cast<char>(bytes[at] ^ 0x80);
    const std::string before = bytes;
    if (!FreeInputSides(bytes)) {
      EXPECT_EQ(bytes, before) << at;
    }
  }
}

// What a model computes for a fixed input of `elements` values spread over -2..2, its first
// output.
std::vector<float> RunOnce(const std::string& name, const std::string& bytes,
                           std::vector<std::int64_t> shape) {
  auto options = MakeSessionOptions("", false);
  EXPECT_TRUE(options);
  auto session = Session::CreateFromBytes(name, bytes, options->get());
  EXPECT_TRUE(session) << session.error().message();
  if (!session) return {};
  std::size_t elements = 1;
  for (std::int64_t side : shape) elements *= static_cast<std::size_t>(side);
  std::vector<float> input(elements);
  for (std::size_t i = 0; i < elements; ++i) input[i] = static_cast<float>(i * 37 % 101) / 25 - 2;
  const std::string output = (*session)->IO().outputs.at(0);
  auto outs = (*session)->Run(shape, input, {output.c_str()});
  EXPECT_TRUE(outs) << outs.error().message();
  if (!outs) return {};
  auto floats = (*outs)[0].Floats();
  return {floats.begin(), floats.end()};
}

TEST(FaceModelInputTest, PReLUsBecomeTheSameFunctionInOtherOperations) {
  testing::StartRuntime();
  // Left as they are: a slope that is not a constant, an opset before numpy-style broadcasting,
  // a model without PReLUs, and bytes that are no model.
  for (const char* name : {"prelu_slope_input.onnx", "prelu_opset6.onnx", "det.onnx"}) {
    EXPECT_FALSE(ExpandPRelu(base::testing::ReadFile(Model(name)))) << name;
  }
  EXPECT_FALSE(ExpandPRelu(""));
  EXPECT_FALSE(ExpandPRelu("not a model at all"));
  struct Case {
    std::string name;
    std::vector<std::int64_t> shape;
  };
  std::vector<Case> cases = {{Model("prelu.onnx"), {1, 4, 6, 6}}};
  const auto real =
      std::filesystem::path(testing::RuntimeLibrary()).parent_path() / "mobilefacenet.onnx";
  if (std::filesystem::exists(real)) cases.push_back({real.string(), {1, 3, 112, 112}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = base::testing::ReadFile(c.name);
    const auto expanded = ExpandPRelu(bytes);
    ASSERT_TRUE(expanded);
    EXPECT_FALSE(ExpandPRelu(*expanded));  // none left
    const std::vector<float> want = RunOnce(c.name, bytes, c.shape);
    const std::vector<float> got = RunOnce(c.name, *expanded, c.shape);
    ASSERT_EQ(got.size(), want.size());
    ASSERT_FALSE(want.empty());
    float largest = 0;
    for (float v : want) largest = std::max(largest, std::abs(v));
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_NEAR(got[i], want[i], 1e-5f * largest) << i;
    }
  }
  // Cut anywhere or with a byte changed, a model is rewritten or left alone, never read past its
  // end.
  const std::string model = base::testing::ReadFile(Model("prelu.onnx"));
  for (std::size_t cut = 0; cut < model.size(); cut += 5) (void)ExpandPRelu(model.substr(0, cut));
  for (std::size_t at = 0; at < model.size(); at += 3) {
    std::string bytes = model;
    bytes[at] = static_cast<char>(bytes[at] ^ 0x80);
    (void)ExpandPRelu(bytes);
  }
}

TEST_F(YuNetTest, EmptyPicturesFindNothing) {
  auto det = Load("det.onnx");
  ASSERT_TRUE(det);
  for (auto [w, h] : {std::pair{0, 10}, {10, 0}, {0, 0}}) {
    ImageView view{nullptr, w, h, w * 4};
    auto found = det->Detect(view);
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->empty());
  }
}

TEST_F(YuNetTest, ManyThreadsOnOneSessionAgreeWithOne) {
  auto det = Load("det_160.onnx");
  ASSERT_TRUE(det);
  std::vector<Image> images;
  for (int i = 0; i < 8; ++i) {
    Image image = Filled(200 + i * 10, 180, 0, 0, 0);
    Paint(image, 10 + i * 8, 20, 24, 24, 0, 255, 255);
    Paint(image, 100, 60 + i * 4, 48, 48, 255, 255, 0);
    images.push_back(std::move(image));
  }
  std::vector<std::vector<Detection>> alone;
  for (const Image& image : images) alone.push_back(det->Detect(image.View()).value());
  std::vector<std::vector<Detection>> together(images.size());
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < images.size(); ++i) {
      threads.emplace_back([&, i] {
        for (int round = 0; round < 3; ++round) {
          auto found = det->Detect(images[i].View());
          if (found) together[i] = *found;
        }
      });
    }
  }
  EXPECT_EQ(together, alone);
}

}  // namespace
}  // namespace faces
