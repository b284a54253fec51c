/*
 * Runs both embedders on small test models and checks the pure vector and blob functions with
 * exact numbers. The model tests go one way: start the runtime, make session options, Create an
 * embedder from a named model file, then Embed a painted picture. A model of the wrong shape has
 * to fail in Create, while a wrong output type or a value that is not finite shows only in Embed.
 * Error texts are compared whole, so rewording one in the embedder breaks a test here.
 */
#include "faces/embedder.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "faces/errors.h"
#include "faces/runtime.h"
#include "faces/test_models.h"

namespace faces {
namespace {

using testing::Filled;
using testing::Model;

// The runtime has to be up before MakeSessionOptions or Create is called, so SetUp starts it ahead
// of each test.
class SFaceTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::StartRuntime(); }

  // The options live only until this returns, while the embedder goes on being used: a session
  // must not depend on them after Create. EXPECT is used because ASSERT cannot return from a
  // function that gives a value.
  base::Result<std::unique_ptr<SFace>> Create(const std::string& model) {
    auto options = MakeSessionOptions("", false);
    EXPECT_TRUE(options);
    return SFace::Create(Model(model), options->get());
  }
};

double Length(const std::vector<float>& v) {
  double sum = 0;
  for (float x : v) sum += static_cast<double>(x) * x;
  return std::sqrt(sum);
}

// Four rows fail with the embedder's own tag. The last is refused with the model's file name in
// front, so that error does not come from the tagged shape check.
TEST_F(SFaceTest, RefusesModelsWithoutTheEmbeddersShape) {
  struct Case {
    const char* model;
    const char* error;
  } cases[] = {
      {"emb_two_outputs.onnx", "sface: want 1 output, found 2"},
      {"emb_oblong.onnx", "sface: unexpected input shape [1 3 112 98]"},
      {"det_dynamic.onnx", "sface: unexpected input shape [1 3 -1 -1]"},
      {"det.onnx", "sface: want 1 output, found 12"},  // square input: the outputs decide
      {"det_two_inputs.onnx", "det_two_inputs.onnx: want 1 input, found 2"},
  };
  for (const Case& c : cases) {
    auto emb = Create(c.model);
    ASSERT_FALSE(emb) << c.model;
    EXPECT_EQ(emb.error().message(), c.error);
  }
}

TEST_F(SFaceTest, EmbeddingsHaveUnitLengthAndTellFacesApart) {
  auto emb = Create("emb.onnx");
  ASSERT_TRUE(emb) << emb.error().message();
  EXPECT_EQ((*emb)->InputSize(), 112);
  EXPECT_EQ((*emb)->Name(), "sface-2021dec");
  Image a = Filled(112, 112, 200, 40, 90);
  Image b = Filled(112, 112, 10, 220, 30);
  // One quarter of b is painted near white, so the two pictures differ in pattern as well as in
  // colour.
  testing::Paint(b, 0, 0, 56, 56, 250, 250, 250);
  auto ea = (*emb)->Embed(a.View());
  auto eb = (*emb)->Embed(b.View());
  ASSERT_TRUE(ea && eb);
  EXPECT_EQ(ea->size(), 128u);
  EXPECT_NEAR(Length(*ea), 1, 1e-6);
  EXPECT_NEAR(Length(*eb), 1, 1e-6);
  EXPECT_NEAR(Cosine(*ea, *ea), 1, 1e-6);
  // The bound only asks that the two embeddings are not practically the same; it says nothing
  // about how far apart real faces lie.
  EXPECT_LT(Cosine(*ea, *eb), 0.99);
  // Same picture, same embedding, from many threads on the one session.
  std::vector<std::vector<float>> got(8);
  {
    // Each thread writes its own element of `got`, which was sized beforehand, and the jthreads
    // join at the end of this block. The comparison below therefore reads finished results.
    std::vector<std::jthread> threads;
    for (auto& g : got) threads.emplace_back([&] { g = (*emb)->Embed(a.View()).value(); });
  }
  for (const auto& g : got) EXPECT_EQ(g, *ea);
}

TEST_F(SFaceTest, FacesOfTheWrongSizeAreRefused) {
  auto emb = Create("emb.onnx");
  ASSERT_TRUE(emb);
  // One row short: the width is right, so the height must be checked as well.
  Image face = Filled(112, 111, 1, 2, 3);
  auto got = (*emb)->Embed(face.View());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "sface: face is 112x111, want 112");
}

TEST_F(SFaceTest, OutputsThatAreNotUsableEmbeddings) {
  Image face = Filled(112, 112, 100, 150, 200);
  auto zero = Create("emb_zero.onnx");
  ASSERT_TRUE(zero);
  auto z = (*zero)->Embed(face.View());
  ASSERT_TRUE(z) << z.error().message();
  // A zero output is a success, not an error: it has no direction to scale, so it stays zero.
  EXPECT_EQ(*z, std::vector<float>(128, 0.0f));
  auto real = Create("emb.onnx");
  // Every product has a zero factor, so the result is exactly 0 and such a face resembles nothing.
  EXPECT_EQ(Cosine(*z, (*real)->Embed(face.View()).value()), 0);

  auto ints = Create("emb_int.onnx");
  ASSERT_TRUE(ints);
  auto i = (*ints)->Embed(face.View());
  ASSERT_FALSE(i);
  EXPECT_EQ(i.error().message(), "sface: output is not float32");

  auto nan = Create("emb_nan.onnx");
  ASSERT_TRUE(nan);
  auto n = (*nan)->Embed(face.View());
  ASSERT_FALSE(n);
  // The kind matters more than the text here: AnalyzeWith leaves out one face on kNonFinite but
  // fails the whole picture on other embedder errors.
  EXPECT_TRUE(n.error().Is(kNonFinite));
}

// Only the runtime is shared; each test makes its own options, because it creates several
// embedders from them.
class MobileFaceNetTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::StartRuntime(); }
};

// The probe model answers the means of the three planes it was fed, so the test reads back what
// each embedder made of a face of one colour: SFace R, G, B as bytes, MobileFaceNet B, G, R
// scaled to -1..1. Both then scale the result to unit length.
TEST_F(MobileFaceNetTest, EachEmbedderFeedsItsOwnChannelOrderAndScale) {
  auto options = MakeSessionOptions("", false);
  ASSERT_TRUE(options);
  auto sface = SFace::Create(Model("mfn_probe.onnx"), options->get());
  auto mfn = MobileFaceNet::Create(Model("mfn_probe.onnx"), options->get());
  ASSERT_TRUE(sface && mfn);
  EXPECT_EQ((*mfn)->Name(), "mobilefacenet-112");
  EXPECT_EQ((*mfn)->InputSize(), 112);
  Image face = Filled(112, 112, 255, 0, 51);  // R 255, G 0, B 51
  struct Case {
    const FaceEmbedder* embedder;
    std::vector<double> planes;  // before normalisation
  } cases[] = {
      {sface->get(), {255, 0, 51}},
      {mfn->get(), {-0.6, -1, 1}},  // (51 - 127.5) / 127.5, (0 - 127.5) / 127.5, (255 - 127.5) / 127.5
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.embedder->Name());
    auto got = c.embedder->Embed(face.View());
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), 512u);
    double length = 0;
    for (double v : c.planes) length += v * v;
    length = std::sqrt(length);
    // For SFace the length is sqrt(255² + 0² + 51²), about 260.05, so the expected values are
    // about 0.981, 0 and 0.196. For MobileFaceNet it is sqrt(0.36 + 1 + 1), about 1.536, which
    // gives about -0.391, -0.651 and 0.651. Swapped channels or the wrong scale would change
    // these.
    for (int i = 0; i < 3; ++i) EXPECT_NEAR((*got)[i], c.planes[i] / length, 1e-5) << i;
    // The three means must be the only non-zero values, or the length computed above would not be
    // the one Embed divided by.
    for (std::size_t i = 3; i < got->size(); ++i) ASSERT_EQ((*got)[i], 0) << i;
  }
}

TEST_F(MobileFaceNetTest, ModelsAndFacesItCannotUse) {
  auto options = MakeSessionOptions("", false);
  ASSERT_TRUE(options);
  struct Case {
    const char* model;
    const char* error;  // of Create, else of Embed
    bool at_create;
  } cases[] = {
      {"emb_two_outputs.onnx", "mobilefacenet: want 1 output, found 2", true},
      {"emb_oblong.onnx", "mobilefacenet: unexpected input shape [1 3 112 98]", true},
      {"det_two_inputs.onnx", "det_two_inputs.onnx: want 1 input, found 2", true},
      {"emb_int.onnx", "mobilefacenet: output is not float32", false},
      {"emb_nan.onnx", "mobilefacenet: output is not finite", false},
  };
  Image face = Filled(112, 112, 10, 20, 30);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    auto emb = MobileFaceNet::Create(Model(c.model), options->get());
    if (c.at_create) {
      ASSERT_FALSE(emb);
      EXPECT_EQ(emb.error().message(), c.error);
      continue;
    }
    // The remaining rows have a usable input and a single output, so Create accepts them and the
    // fault appears only when the model runs.
    ASSERT_TRUE(emb) << emb.error().message();
    auto got = (*emb)->Embed(face.View());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
  }
  auto emb = MobileFaceNet::Create(Model("mfn.onnx"), options->get());
  ASSERT_TRUE(emb) << emb.error().message();
  // The temporary picture lives until the end of this statement, long enough for the view passed
  // to Embed.
  auto wrong = (*emb)->Embed(Filled(112, 111, 1, 2, 3).View());
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "mobilefacenet: face is 112x111, want 112");
  auto nan = MobileFaceNet::Create(Model("emb_nan.onnx"), options->get());
  ASSERT_TRUE(nan);
  EXPECT_TRUE((*nan)->Embed(face.View()).error().Is(kNonFinite));
}

TEST(FaceNormalizeTest, ScalesInSinglePrecisionByTheDoubleFactor) {
  std::vector<float> v{3, 4};
  NormalizeL2(v);
  // The squares sum to 25, so the length is 5 and the values become 3/5 and 4/5. The comparison is
  // exact: the results must be the floats nearest to 0.6 and 0.8.
  EXPECT_EQ(v, (std::vector<float>{0.6f, 0.8f}));
  std::vector<float> zero{0, 0, 0};
  NormalizeL2(zero);
  EXPECT_EQ(zero, (std::vector<float>{0, 0, 0}));
}

TEST(FaceEmbeddingBlobTest, EncodesLittleEndianSinglePrecision) {
  // 1.0f has the bits 0x3F800000, stored lowest byte first. The next case has two values,
  // 0xC0000000 and 0x3F000000, and so also fixes their order.
  EXPECT_EQ(EncodeEmbedding(std::vector<float>{1.0f}),
            (std::vector<std::uint8_t>{0x00, 0x00, 0x80, 0x3F}));
  EXPECT_EQ(EncodeEmbedding(std::vector<float>{-2.0f, 0.5f}),
            (std::vector<std::uint8_t>{0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x3F}));
  EXPECT_TRUE(EncodeEmbedding(std::vector<float>{}).empty());
}

TEST(FaceEmbeddingBlobTest, RoundTripIsBitForBit) {
  std::vector<float> values{0.0f, -0.0f, 1e-45f, std::numeric_limits<float>::max(), -3.25f,
                            0.1f, std::numeric_limits<float>::denorm_min()};
  auto back = DecodeEmbedding(EncodeEmbedding(values));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), values.size());
  // The bytes are compared because == on floats treats 0.0f and -0.0f as equal and would miss a
  // lost sign.
  EXPECT_EQ(std::memcmp(back->data(), values.data(), values.size() * 4), 0);
}

TEST(FaceEmbeddingBlobTest, DecodeRefusesPartialValues) {
  // 6 and 9 bytes hold one and two whole values plus a rest; the whole blob is refused, not cut to
  // the part that fits.
  for (std::size_t size : {1u, 2u, 3u, 6u, 9u}) {
    std::vector<std::uint8_t> blob(size, 0);
    auto got = DecodeEmbedding(blob);
    ASSERT_FALSE(got) << size;
    EXPECT_EQ(got.error().message(), fmt::format("embedding blob of {} bytes", size));
  }
  // Zero is a multiple of 4, so an empty blob decodes to an empty embedding.
  auto empty = DecodeEmbedding(std::vector<std::uint8_t>{});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(FaceCosineTest, Cases) {
  std::vector<float> a(128, 0), b(128, 0), c(127, 0);
  a[0] = 1;
  b[0] = 0.6f;
  b[1] = 0.8f;
  // 0.6f is about 2.4e-8 away from 0.6, hence a tolerance and no exact comparison.
  EXPECT_NEAR(Cosine(a, b), 0.6, 1e-7);
  // 128 values against 127: unequal lengths give 0 and not a product over the shared part.
  EXPECT_EQ(Cosine(a, c), 0);
  EXPECT_EQ(Cosine({}, {}), 0);
  EXPECT_EQ(Cosine(a, std::vector<float>(128, 0)), 0);
}

}  // namespace
}  // namespace faces
