#include "faces/image_ops.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "faces/test_models.h"

namespace faces {
namespace {

using testing::Filled;

// A picture whose every pixel is distinct, so that a wrong offset shows.
Image Gradient(int w, int h) {
  Image image(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = image.Pixel(x, y);
      p[0] = static_cast<std::uint8_t>(x * 7 + y);
      p[1] = static_cast<std::uint8_t>(y * 5 + 3);
      p[2] = static_cast<std::uint8_t>((x * y) & 0xff);
      p[3] = 17;  // alpha of a source is never read
    }
  }
  return image;
}

std::array<int, 3> Rgb(const Image& image, int x, int y) {
  const std::uint8_t* p = image.Pixel(x, y);
  return {p[0], p[1], p[2]};
}

TEST(FaceResizeTest, SameSizeCopiesColoursAndSetsAlpha) {
  Image src = Gradient(9, 7);
  Image out = Resize(src.View(), 9, 7);
  ASSERT_EQ(out.width, 9);
  for (int y = 0; y < 7; ++y) {
    for (int x = 0; x < 9; ++x) {
      EXPECT_EQ(Rgb(out, x, y), Rgb(src, x, y));
      EXPECT_EQ(out.Pixel(x, y)[3], 255);
    }
  }
}

TEST(FaceResizeTest, ShrinkingAveragesBlocksDroppingTheFraction) {
  Image src = Filled(4, 4, 0, 0, 0);
  // Top-left block 1, 2, 2, 2 (sum 7 / 4 = 1.75 -> 1); top-right all 9; bottom 255 and 0 mixed.
  int top_left[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
  int values[4] = {1, 2, 2, 2};
  for (int i = 0; i < 4; ++i) src.Pixel(top_left[i][0], top_left[i][1])[0] = values[i];
  testing::Paint(src, 2, 0, 2, 2, 9, 9, 9);
  testing::Paint(src, 0, 2, 1, 2, 255, 255, 255);
  Image out = Resize(src.View(), 2, 2);
  EXPECT_EQ(Rgb(out, 0, 0), (std::array<int, 3>{1, 0, 0}));
  EXPECT_EQ(Rgb(out, 1, 0), (std::array<int, 3>{9, 9, 9}));
  EXPECT_EQ(Rgb(out, 0, 1), (std::array<int, 3>{127, 127, 127}));  // 510 / 4
  EXPECT_EQ(Rgb(out, 1, 1), (std::array<int, 3>{0, 0, 0}));
}

// Every output pixel is the floor of its box's mean, whatever the widths (a row need not hold a
// whole number of the pixels added at once), the boxes' sizes and how large the sums grow.
TEST(FaceResizeTest, ShrinkingAgreesWithThePlainBoxMean) {
  struct Case {
    int w, h, out_w, out_h;
    bool white;  // every byte 255: the largest sums, whose means are whole
  };
  const Case cases[] = {
      {2000, 9, 640, 3, false}, {1999, 7, 641, 2, false}, {7, 5, 2, 2, false},
      {33, 17, 10, 9, false},   {1000, 1000, 3, 3, true}, {4097, 3, 1, 1, true},
  };
  for (const Case& c : cases) {
    Image src = c.white ? Filled(c.w, c.h, 255, 255, 255) : Gradient(c.w, c.h);
    Image out = Resize(src.View(), c.out_w, c.out_h);
    const double sx = static_cast<double>(c.w) / c.out_w, sy = static_cast<double>(c.h) / c.out_h;
    for (int y = 0; y < c.out_h; ++y) {
      const int y0 = static_cast<int>(std::floor(y * sy));
      const int y1 = std::max(y0 + 1, std::min(static_cast<int>(std::floor((y + 1) * sy)), c.h));
      for (int x = 0; x < c.out_w; ++x) {
        const int x0 = static_cast<int>(std::floor(x * sx));
        const int x1 = std::max(x0 + 1, std::min(static_cast<int>(std::floor((x + 1) * sx)), c.w));
        std::array<int, 3> want{};
        for (int ch = 0; ch < 3; ++ch) {
          long long sum = 0;
          for (int yy = y0; yy < y1; ++yy) {
            for (int xx = x0; xx < x1; ++xx) sum += src.Pixel(xx, yy)[ch];
          }
          want[ch] = static_cast<int>(sum / ((x1 - x0) * static_cast<long long>(y1 - y0)));
        }
        ASSERT_EQ(Rgb(out, x, y), want) << c.w << "x" << c.h << " at " << x << "," << y;
      }
    }
  }
}

TEST(FaceResizeTest, EnlargingDarkensTheBorderWithTheBlackFill) {
  Image out = Resize(Filled(10, 10, 255, 255, 255).View(), 20, 20);
  struct Case {
    int x, y, want;
  } cases[] = {{0, 0, 143}, {19, 0, 143}, {0, 19, 143}, {19, 19, 143}, {0, 7, 191},
               {19, 7, 191}, {7, 0, 191},  {7, 19, 191},  {1, 1, 255},  {10, 10, 255}};
  for (const Case& c : cases) {
    EXPECT_EQ(out.Pixel(c.x, c.y)[0], c.want) << c.x << "," << c.y;
    EXPECT_EQ(out.Pixel(c.x, c.y)[3], 255);
  }
}

TEST(FaceResizeTest, SizesBelowOneGiveAnEmptyImage) {
  for (auto [w, h] : {std::pair{0, 5}, {5, 0}, {-1, 3}}) {
    Image out = Resize(Filled(4, 4, 1, 2, 3).View(), w, h);
    EXPECT_EQ(out.width, 0);
    EXPECT_TRUE(out.pixels.empty());
  }
}

TEST(FaceBilinearTest, SamplesExactlyOnAPixelReturnItAndMixOtherwise) {
  Image src = Gradient(5, 5);
  const std::array<double, 3> fill{23, 21, 19};
  auto on = Bilinear(src.View(), 2, 3, fill);
  EXPECT_EQ((std::array<int, 3>{on[0], on[1], on[2]}), Rgb(src, 2, 3));
  // Halfway between columns 0 and 1 of row 0: R is 0 and 7 -> 3.5 -> 4 (half away from zero).
  EXPECT_EQ(Bilinear(src.View(), 0.5, 0, fill)[0], 4);
  // Entirely outside: the fill colour.
  auto out = Bilinear(src.View(), -3, 10, fill);
  EXPECT_EQ((std::array<int, 3>{out[0], out[1], out[2]}), (std::array<int, 3>{23, 21, 19}));
  // Half outside: half the fill.
  EXPECT_EQ(Bilinear(Filled(2, 2, 200, 200, 200).View(), -0.5, 0, fill)[0], 112);  // 100 + 11.5
}

TEST(FaceBilinearTest, PositionsThatAreNotNumbersGiveTheFill) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::array<double, 3> fill{1, 2, 3};
  Image src = Filled(4, 4, 200, 200, 200);
  for (auto [x, y] : {std::pair{nan, 0.0}, {0.0, nan}, {inf, 1.0}, {-inf, 1.0}, {1e300, 0.0}}) {
    auto rgb = Bilinear(src.View(), x, y, fill);
    EXPECT_EQ((std::array<int, 3>{rgb[0], rgb[1], rgb[2]}), (std::array<int, 3>{1, 2, 3}));
  }
}

TEST(FaceSimilarityTest, RecoversAKnownRotationScaleAndShift) {
  const double a = 0.8, b = 0.6, tx = 5, ty = -3;
  std::array<Point, 5> from{{{1, 2}, {7, 3}, {4, 6}, {2, 9}, {8, 8}}}, to;
  for (int i = 0; i < 5; ++i) {
    to[i] = {a * from[i].X - b * from[i].Y + tx, b * from[i].X + a * from[i].Y + ty};
  }
  Similarity t = SimilarityTransform(from, to);
  EXPECT_NEAR(t.a, a, 1e-12);
  EXPECT_NEAR(t.b, b, 1e-12);
  EXPECT_NEAR(t.tx, tx, 1e-12);
  EXPECT_NEAR(t.ty, ty, 1e-12);
}

TEST(FaceAlignTest, TemplateLandmarksReproduceTheTopLeftCorner) {
  Image src = Gradient(100, 120);  // narrower than 112: black beyond column 99
  Image out = Align(src.View(), kAlignTemplate, 112);
  ASSERT_EQ(out.width, 112);
  for (int y = 0; y < 112; y += 5) {
    for (int x = 0; x < 112; x += 3) {
      auto want = x < 100 ? Rgb(src, x, y) : std::array<int, 3>{0, 0, 0};
      EXPECT_EQ(Rgb(out, x, y), want) << x << "," << y;
    }
  }
}

TEST(FaceAlignTest, LandmarksAllAtOnePointGiveAPureShift) {
  Image src = Gradient(64, 64);
  std::array<Point, 5> same;
  same.fill({10, 12});
  // The template's mean is (56.02616, 71.90078): output (x, y) reads source (x - 46.02616 ...).
  Image out = Align(src.View(), same, 112);
  double mx = 0, my = 0;
  for (const Point& p : kAlignTemplate) {
    mx += p.X / 5;
    my += p.Y / 5;
  }
  for (int y = 60; y < 70; ++y) {
    for (int x = 50; x < 60; ++x) {
      auto want = Bilinear(src.View(), x - (mx - 10), y - (my - 12), {0, 0, 0});
      EXPECT_EQ(Rgb(out, x, y), (std::array<int, 3>{want[0], want[1], want[2]}));
    }
  }
}

TEST(FaceAlignTest, DegenerateLandmarksNeverReadOutsideTheSource) {
  std::array<Point, 5> wild{{{1e200, -1e200}, {1e200, 1e200}, {0, 0}, {-1e200, 0}, {3, 4}}};
  Image out = Align(Filled(8, 8, 50, 60, 70).View(), wild, 16);
  EXPECT_EQ(out.width, 16);
}

TEST(FaceCropTest, SquareAroundTheBoxCentreWithFillOutsideThePicture) {
  Image src = Gradient(40, 30);
  // Box 10x10 at (35, 5): side 16, top-left (32, 2); columns 40..47 lie outside.
  Image out = Crop(src.View(), {35, 5, 10, 10}, 16);
  ASSERT_EQ(out.width, 16);
  EXPECT_EQ(Rgb(out, 0, 0), Rgb(src, 32, 2));
  EXPECT_EQ(Rgb(out, 7, 9), Rgb(src, 39, 11));
  EXPECT_EQ(Rgb(out, 8, 9), (std::array<int, 3>{23, 21, 19}));
  EXPECT_EQ(Rgb(out, 15, 15), (std::array<int, 3>{23, 21, 19}));
}

TEST(FaceCropTest, EmptyBoxGivesOnePixelEnlarged) {
  Image src = Gradient(20, 20);
  struct Case {
    Rect box;
    std::array<int, 3> pixel;  // the one pixel of the square
  } cases[] = {
      {{4.6, 7.2, 0, 0}, Rgb(src, 4, 7)},               // round(4.6 - 0.5), round(7.2 - 0.5)
      {{-5, 3, 0, 0}, std::array<int, 3>{23, 21, 19}},  // outside the picture: the fill
  };
  for (const Case& c : cases) {
    Image out = Crop(src.View(), c.box, 2);
    ASSERT_EQ(out.width, 2);
    // Doubling one pixel: each output pixel is 0.75 x 0.75 of it, the rest black fill.
    for (int ch = 0; ch < 3; ++ch) {
      EXPECT_EQ(out.Pixel(1, 1)[ch], static_cast<int>(std::round(c.pixel[ch] * 0.5625)));
    }
  }
}

// The square as the crop's definition makes it: picture where it lies inside, fill elsewhere.
Image SquareOf(const Image& src, const Rect& box) {
  int side = std::max(1, static_cast<int>(std::ceil(1.6 * std::max(box.W, box.H))));
  int left = static_cast<int>(std::round(box.X + box.W / 2 - side / 2.0));
  int top = static_cast<int>(std::round(box.Y + box.H / 2 - side / 2.0));
  Image square = Filled(side, side, 23, 21, 19);
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      int sx = left + x, sy = top + y;
      if (sx >= 0 && sx < src.width && sy >= 0 && sy < src.height) {
        std::copy_n(src.Pixel(sx, sy), 3, square.Pixel(x, y));
      }
    }
  }
  return square;
}

TEST(FaceCropTest, ShrinkingMatchesResizingTheSquare) {
  Image src = Gradient(97, 83);
  const Rect boxes[] = {
      {20, 15, 30, 40},    // inside
      {-12, -9, 40, 30},   // past the top-left corner
      {70, 60, 35, 30},    // past the bottom-right corner
      {-200, 10, 30, 30},  // entirely outside
      {-10, -10, 120, 110},  // larger than the picture
      {10.5, 7.25, 33.3, 21.9},
  };
  for (const Rect& box : boxes) {
    for (int side : {7, 16, 33}) {
      Image want = Resize(SquareOf(src, box).View(), side, side);
      Image got = Crop(src.View(), box, side);
      EXPECT_EQ(got.pixels, want.pixels) << box.X << "," << box.Y << " side " << side;
    }
  }
}

TEST(FaceCropTest, NonsensicalBoxesStillGiveTheOutputSide) {
  Image src = Gradient(50, 40);
  const double inf = std::numeric_limits<double>::infinity();
  for (const Rect& box : {Rect{0, 0, 1e12, 1e12}, Rect{-1e300, 5, 10, 10}, Rect{0, 0, inf, 3},
                          Rect{std::nan(""), 0, 4, 4}}) {
    Image out = Crop(src.View(), box, 32);
    EXPECT_EQ(out.width, 32);
    EXPECT_EQ(out.height, 32);
  }
}

TEST(FaceCropTest, ShrinksToTheOutputSide) {
  Image out = Crop(Filled(600, 600, 90, 80, 70).View(), {100, 100, 300, 300}, 256);
  EXPECT_EQ(out.width, 256);
  EXPECT_EQ(Rgb(out, 128, 128), (std::array<int, 3>{90, 80, 70}));
}

TEST(FaceSharpnessTest, Cases) {
  EXPECT_EQ(Sharpness(Filled(10, 10, 120, 30, 200).View()), 0);
  EXPECT_EQ(Sharpness(Filled(2, 50, 0, 0, 0).View()), 0);
  EXPECT_EQ(Sharpness(Filled(50, 2, 0, 0, 0).View()), 0);
  // One bright pixel in the middle of a 3x3 image: one interior Laplacian, variance 0.
  Image single = Filled(3, 3, 0, 0, 0);
  testing::Paint(single, 1, 1, 1, 1, 255, 255, 255);
  EXPECT_EQ(Sharpness(single.View()), 0);
  // A 4x3 image with one bright pixel: interior Laplacians -4L and L, L = 255.
  Image two = Filled(4, 3, 0, 0, 0);
  testing::Paint(two, 1, 1, 1, 1, 255, 255, 255);
  const double l = 255.0 * (0.299 + 0.587 + 0.114);
  const double mean = (-4 * l + l) / 2, mean_sq = (16 * l * l + l * l) / 2;
  EXPECT_NEAR(Sharpness(two.View()), mean_sq - mean * mean, 1e-6);
}

}  // namespace
}  // namespace faces
