#include "faces/image_ops.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace faces {

const std::array<Point, 5> kAlignTemplate{{
    {38.2946, 51.6963},
    {73.5318, 51.5014},
    {56.0252, 71.7366},
    {41.5493, 92.3655},
    {70.7299, 92.2041},
}};

namespace {

constexpr std::array<double, 3> kBlack{0, 0, 0};

// Rounded half away from zero and clamped to 0..255, as std::round and std::clamp give it, without
// a call into the maths library for every channel of every sample.
std::uint8_t ToByte(double v) {
  if (!(v > 0)) return 0;
  if (v >= 254.5) return 255;
  const int whole = static_cast<int>(v);
  return static_cast<std::uint8_t>(whole + (v - whole >= 0.5 ? 1 : 0));
}

// Positions further out than this are all fill; it also keeps the integer conversions below
// defined whatever a model's landmarks say.
constexpr double kFarAway = 1e9;

}  // namespace

Similarity SimilarityTransform(const std::array<Point, 5>& from, const std::array<Point, 5>& to) {
  double msx = 0, msy = 0, mdx = 0, mdy = 0;
  for (int i = 0; i < 5; ++i) {
    msx += from[i].X;
    msy += from[i].Y;
    mdx += to[i].X;
    mdy += to[i].Y;
  }
  msx /= 5;
  msy /= 5;
  mdx /= 5;
  mdy /= 5;
  double n = 0, m = 0, d = 0;
  for (int i = 0; i < 5; ++i) {
    double sx = from[i].X - msx, sy = from[i].Y - msy;
    double dx = to[i].X - mdx, dy = to[i].Y - mdy;
    n += sx * dx + sy * dy;
    m += sx * dy - sy * dx;
    d += sx * sx + sy * sy;
  }
  if (d == 0) return {1, 0, mdx - msx, mdy - msy};
  Similarity t;
  t.a = n / d;
  t.b = m / d;
  t.tx = mdx - (t.a * msx - t.b * msy);
  t.ty = mdy - (t.b * msx + t.a * msy);
  return t;
}

std::array<std::uint8_t, 3> Bilinear(const ImageView& image, double x, double y,
                                     const std::array<double, 3>& fill) {
  if (!(std::fabs(x) < kFarAway && std::fabs(y) < kFarAway)) {  // also catches NaN
    return {ToByte(fill[0]), ToByte(fill[1]), ToByte(fill[2])};
  }
  double fx0 = std::floor(x), fy0 = std::floor(y);
  double fx = x - fx0, fy = y - fy0;
  auto x0 = static_cast<std::int64_t>(fx0), y0 = static_cast<std::int64_t>(fy0);
  struct Tap {
    std::int64_t x, y;
    double w;
  };
  const Tap taps[4] = {{x0, y0, (1 - fx) * (1 - fy)},
                       {x0 + 1, y0, fx * (1 - fy)},
                       {x0, y0 + 1, (1 - fx) * fy},
                       {x0 + 1, y0 + 1, fx * fy}};
  double sum[3] = {0, 0, 0};
  for (const Tap& t : taps) {
    if (t.w == 0) continue;
    if (t.x >= 0 && t.x < image.width && t.y >= 0 && t.y < image.height) {
      const std::uint8_t* p = image.Pixel(static_cast<int>(t.x), static_cast<int>(t.y));
      for (int c = 0; c < 3; ++c) sum[c] += t.w * p[c];
    } else {
      for (int c = 0; c < 3; ++c) sum[c] += t.w * fill[c];
    }
  }
  return {ToByte(sum[0]), ToByte(sum[1]), ToByte(sum[2])};
}

Image Align(const ImageView& image, const std::array<Point, 5>& landmarks, int side) {
  Image out(side, side);
  if (out.width == 0) return out;
  double k = side / 112.0;
  std::array<Point, 5> target;
  for (int i = 0; i < 5; ++i) target[i] = {kAlignTemplate[i].X * k, kAlignTemplate[i].Y * k};
  Similarity t = SimilarityTransform(landmarks, target);
  double d = t.a * t.a + t.b * t.b;
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      double u = x - t.tx, v = y - t.ty;
      // d == 0 (a degenerate fit) gives non-finite positions, which sample as fill.
      auto rgb = Bilinear(image, (t.a * u + t.b * v) / d, (t.a * v - t.b * u) / d, kBlack);
      std::uint8_t* p = out.Pixel(x, y);
      p[0] = rgb[0];
      p[1] = rgb[1];
      p[2] = rgb[2];
    }
  }
  return out;
}

namespace {

// floor(a / n) for n > 0 and a below 2^52, where a quotient that is not whole lies further from
// the next whole number (1 / n) than a double's rounding reaches: a floating division, which
// costs a fraction of an integer one.
std::uint64_t DivideBy(std::uint64_t a, double n) {
  return static_cast<std::uint64_t>(static_cast<double>(a) / n);
}

// The box average of Resize over a picture of src_w x src_h, whose rows y0 to y1 (not included)
// `set_rows(y0, y1, sums)` sets the per-column R, G, B, A sums to (four to a column, so that a row
// adds as whole pixels; the fourth is not used). Crop uses it to shrink its square without making
// it first.
template <typename Sum, typename SetRows>
void BoxShrinkWith(Image& out, int src_w, int src_h, const std::vector<int>& col0,
                   const std::vector<int>& col1, SetRows& set_rows) {
  const int w = out.width, h = out.height;
  const double sy = static_cast<double>(src_h) / h;
  std::vector<Sum> row_sum(static_cast<std::size_t>(src_w) * 4);
  // The largest sum a box can reach: (floor(sx) + 1) columns of (floor(sy) + 1) rows.
  const double most = (std::floor(static_cast<double>(src_w) / w) + 1) * (std::floor(sy) + 1) * 255;
  [[maybe_unused]] const bool fits_31_bits = most < 2147483648.0;
  for (int y = 0; y < h; ++y) {
    int y0 = static_cast<int>(std::floor(y * sy));
    int y1 = std::max(y0 + 1, std::min(static_cast<int>(std::floor((y + 1) * sy)), src_h));
    set_rows(y0, y1, row_sum.data());
    std::uint8_t* dst = out.Pixel(0, y);
    const auto rows = static_cast<std::uint64_t>(y1 - y0);
    int x = 0;
#if defined(__SSE2__)
    // A box's sums in 31 bits take the four channels of a column at once, and two divisions.
    if (fits_31_bits) {
      const __m128i zero = _mm_setzero_si128();
      for (; x < w; ++x, dst += 4) {
        __m128i sum = zero;
        for (int xx = col0[x]; xx < col1[x]; ++xx) {
          const Sum* column = row_sum.data() + static_cast<std::size_t>(xx) * 4;
          if constexpr (sizeof(Sum) == 2) {
            const __m128i words = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(column));
            sum = _mm_add_epi32(sum, _mm_unpacklo_epi16(words, zero));
          } else {
            sum = _mm_add_epi32(sum, _mm_loadu_si128(reinterpret_cast<const __m128i*>(column)));
          }
        }
        const __m128d n =
            _mm_set1_pd(static_cast<double>(static_cast<std::uint64_t>(col1[x] - col0[x]) * rows));
        const __m128i rg = _mm_cvttpd_epi32(_mm_div_pd(_mm_cvtepi32_pd(sum), n));
        const __m128i b = _mm_cvttpd_epi32(_mm_div_pd(_mm_cvtepi32_pd(_mm_srli_si128(sum, 8)), n));
        dst[0] = static_cast<std::uint8_t>(_mm_cvtsi128_si32(rg));
        dst[1] = static_cast<std::uint8_t>(_mm_cvtsi128_si32(_mm_srli_si128(rg, 4)));
        dst[2] = static_cast<std::uint8_t>(_mm_cvtsi128_si32(b));
      }
    }
#endif
    for (; x < w; ++x, dst += 4) {
      std::uint64_t r = 0, g = 0, b = 0;
      for (int xx = col0[x]; xx < col1[x]; ++xx) {
        r += row_sum[xx * 4];
        g += row_sum[xx * 4 + 1];
        b += row_sum[xx * 4 + 2];
      }
      const std::uint64_t count = static_cast<std::uint64_t>(col1[x] - col0[x]) * rows;
      const auto n = static_cast<double>(count);
      dst[0] = static_cast<std::uint8_t>(DivideBy(r, n));
      dst[1] = static_cast<std::uint8_t>(DivideBy(g, n));
      dst[2] = static_cast<std::uint8_t>(DivideBy(b, n));
    }
  }
}

template <typename SetRows>
Image BoxShrink(int src_w, int src_h, int w, int h, SetRows&& set_rows) {
  Image out(w, h);
  const double sx = static_cast<double>(src_w) / w;
  const double sy = static_cast<double>(src_h) / h;
  // Column ranges are the same for every row: work them out once.
  std::vector<int> col0(w), col1(w);
  for (int x = 0; x < w; ++x) {
    int x0 = static_cast<int>(std::floor(x * sx));
    col0[x] = x0;
    col1[x] = std::max(x0 + 1, std::min(static_cast<int>(std::floor((x + 1) * sx)), src_w));
  }
  // A box is at most floor(sy) + 1 rows high. Up to 257 rows, the sums of a column fit in 16
  // bits, which adds twice the channels at once and halves the sums' memory.
  if (std::floor(sy) + 1 <= 257) {
    BoxShrinkWith<std::uint16_t>(out, src_w, src_h, col0, col1, set_rows);
  } else {
    BoxShrinkWith<std::uint32_t>(out, src_w, src_h, col0, col1, set_rows);
  }
  return out;
}

// Sets the four sums of each of `count` RGBA columns to that column's pixels in `rows` rows from
// `first`, `stride` bytes apart. A column's rows are added in registers and its sums stored once:
// adding each row into the sums in memory cost more than reading the picture, the bulk of
// shrinking a photo for the detector. Widening four pixels at a time keeps it at memory speed.
template <typename Sum>
void SumRows(const std::uint8_t* first, std::ptrdiff_t stride, int rows, int count, Sum* acc) {
  int i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (; i + 4 <= count; i += 4, first += 16, acc += 16) {
    __m128i words[4] = {zero, zero, zero, zero};
    const std::uint8_t* p = first;
    for (int r = 0; r < rows; ++r, p += stride) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i lo = _mm_unpacklo_epi8(bytes, zero), hi = _mm_unpackhi_epi8(bytes, zero);
      if constexpr (sizeof(Sum) == 2) {
        words[0] = _mm_add_epi16(words[0], lo);
        words[1] = _mm_add_epi16(words[1], hi);
      } else {
        words[0] = _mm_add_epi32(words[0], _mm_unpacklo_epi16(lo, zero));
        words[1] = _mm_add_epi32(words[1], _mm_unpackhi_epi16(lo, zero));
        words[2] = _mm_add_epi32(words[2], _mm_unpacklo_epi16(hi, zero));
        words[3] = _mm_add_epi32(words[3], _mm_unpackhi_epi16(hi, zero));
      }
    }
    constexpr int kVectors = static_cast<int>(sizeof(Sum));  // 16 sums of 4 pixels
    for (int k = 0; k < kVectors; ++k) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(acc) + k, words[k]);
    }
  }
#endif
  for (; i < count; ++i, first += 4, acc += 4) {
    for (int c = 0; c < 4; ++c) {
      Sum sum = 0;
      for (int r = 0; r < rows; ++r) sum = static_cast<Sum>(sum + first[r * stride + c]);
      acc[c] = sum;
    }
  }
}

// Adds `rows` rows of the crop's fill to the sums of `count` columns.
template <typename Sum>
void AddFill(int rows, int count, Sum* acc) {
  for (int i = 0; i < count; ++i, acc += 4) {
    for (int c = 0; c < 3; ++c) {
      acc[c] = static_cast<Sum>(acc[c] + rows * static_cast<int>(kCropFill[c]));
    }
  }
}

// Sets the sums of `count` columns to `rows` rows of the crop's fill.
template <typename Sum>
void SetFill(int rows, int count, Sum* acc) {
  std::fill(acc, acc + static_cast<std::ptrdiff_t>(count) * 4, Sum{0});
  AddFill(rows, count, acc);
}

}  // namespace

Image Resize(const ImageView& image, int w, int h) {
  if (w <= 0 || h <= 0 || image.width <= 0 || image.height <= 0) return Image(w, h);
  double sx = static_cast<double>(image.width) / w;
  double sy = static_cast<double>(image.height) / h;
  if (sx > 1 && sy > 1) {
    return BoxShrink(image.width, image.height, w, h, [&](int y0, int y1, auto* acc) {
      SumRows(image.Pixel(0, y0), image.stride, y1 - y0, image.width, acc);
    });
  }
  Image out(w, h);
  for (int y = 0; y < h; ++y) {
    double src_y = (y + 0.5) * sy - 0.5;
    for (int x = 0; x < w; ++x) {
      auto rgb = Bilinear(image, (x + 0.5) * sx - 0.5, src_y, kBlack);
      std::uint8_t* p = out.Pixel(x, y);
      p[0] = rgb[0];
      p[1] = rgb[1];
      p[2] = rgb[2];
    }
  }
  return out;
}

Image Crop(const ImageView& image, const Rect& box, int side) {
  double longer = std::max(box.W, box.H);
  double raw_side = std::ceil(1.6 * longer);
  if (!(raw_side >= 1)) raw_side = 1;
  // A detector's box never exceeds its picture, so its square is at most 1.6 times the picture;
  // the generous limit only keeps a nonsensical box from asking for gigabytes.
  raw_side = std::min(raw_side, 2.0 * std::max(image.width, image.height) + std::max(side, 1));
  int square = static_cast<int>(raw_side);
  double left = std::round(box.X + box.W / 2 - square / 2.0);
  double top = std::round(box.Y + box.H / 2 - square / 2.0);
  if (!(std::fabs(left) < kFarAway && std::fabs(top) < kFarAway)) left = top = -kFarAway;
  auto x0 = static_cast<std::int64_t>(left), y0 = static_cast<std::int64_t>(top);
  if (square > side && side > 0) {
    // Shrinking: average straight from the picture, without the square in memory (for a face
    // in a 12-megapixel photo the square alone would be tens of megabytes of fresh pages).
    const std::int64_t in_x0 = std::clamp<std::int64_t>(-x0, 0, square);
    const std::int64_t in_x1 = std::clamp<std::int64_t>(image.width - x0, in_x0, square);
    return BoxShrink(square, square, side, side, [&](int r0, int r1, auto* acc) {
      // The square's rows r0..r1 that lie in the picture, and how many of them lie outside.
      const std::int64_t in0 = std::clamp<std::int64_t>(-y0, r0, r1);
      const std::int64_t in1 = std::clamp<std::int64_t>(image.height - y0, in0, r1);
      const int inside = in_x0 < in_x1 ? static_cast<int>(in1 - in0) : 0;
      const int outside = (r1 - r0) - inside;
      if (inside == 0) {
        SetFill(r1 - r0, square, acc);
        return;
      }
      SetFill(r1 - r0, static_cast<int>(in_x0), acc);
      SumRows(image.Pixel(static_cast<int>(x0 + in_x0), static_cast<int>(y0 + in0)), image.stride,
              inside, static_cast<int>(in_x1 - in_x0), acc + in_x0 * 4);
      if (outside > 0) AddFill(outside, static_cast<int>(in_x1 - in_x0), acc + in_x0 * 4);
      SetFill(r1 - r0, static_cast<int>(square - in_x1), acc + in_x1 * 4);
    });
  }
  Image out(square, square);
  for (int y = 0; y < square; ++y) {
    std::int64_t sy = y0 + y;
    for (int x = 0; x < square; ++x) {
      std::int64_t sx = x0 + x;
      std::uint8_t* p = out.Pixel(x, y);
      if (sx >= 0 && sx < image.width && sy >= 0 && sy < image.height) {
        const std::uint8_t* s = image.Pixel(static_cast<int>(sx), static_cast<int>(sy));
        p[0] = s[0];
        p[1] = s[1];
        p[2] = s[2];
      } else {
        p[0] = static_cast<std::uint8_t>(kCropFill[0]);
        p[1] = static_cast<std::uint8_t>(kCropFill[1]);
        p[2] = static_cast<std::uint8_t>(kCropFill[2]);
      }
    }
  }
  if (square == side) return out;
  return Resize(out.View(), side, side);
}

double Sharpness(const ImageView& image) {
  if (image.width < 3 || image.height < 3) return 0;
  const int w = image.width, h = image.height;
  std::vector<double> luma(static_cast<std::size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* p = image.Pixel(0, y);
    for (int x = 0; x < w; ++x, p += 4) {
      luma[static_cast<std::size_t>(y) * w + x] = 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
    }
  }
  double sum = 0, sum_sq = 0;
  for (int y = 1; y < h - 1; ++y) {
    for (int x = 1; x < w - 1; ++x) {
      std::size_t i = static_cast<std::size_t>(y) * w + x;
      double lap = luma[i - 1] + luma[i + 1] + luma[i - w] + luma[i + w] - 4 * luma[i];
      sum += lap;
      sum_sq += lap * lap;
    }
  }
  double n = static_cast<double>(w - 2) * (h - 2);
  double mean = sum / n;
  return std::max(0.0, sum_sq / n - mean * mean);
}

}  // namespace faces
