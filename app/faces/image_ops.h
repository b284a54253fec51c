// The pixel operations around the two face models: scaling, alignment to the embedder's
// five-point template, the square preview crop and a sharpness measure. Pure functions: each
// returns a new image and never changes its input; safe from any number of threads.
#pragma once

#include <array>
#include <cstdint>

#include "faces/detection.h"
#include "faces/image.h"

namespace faces {

// The five template points of a 112 x 112 face, in landmark order.
extern const std::array<Point, 5> kAlignTemplate;

// The colour that fills a crop where the square reaches past the picture.
inline constexpr std::array<double, 3> kCropFill{23, 21, 19};

// x' = a*x - b*y + tx, y' = b*x + a*y + ty.
struct Similarity {
  double a = 1, b = 0, tx = 0, ty = 0;
};

// The rotation-and-scale plus shift that maps `from` onto `to` in the least-squares sense.
Similarity SimilarityTransform(const std::array<Point, 5>& from, const std::array<Point, 5>& to);

// Bilinear sample at (x, y); neighbours outside the image count as `fill`. A position that is not
// finite or lies absurdly far outside the image yields the fill colour.
std::array<std::uint8_t, 3> Bilinear(const ImageView& image, double x, double y,
                                     const std::array<double, 3>& fill);

// The face warped so that its landmarks sit on the template scaled to side x side.
Image Align(const ImageView& image, const std::array<Point, 5>& landmarks, int side);

// The image scaled to w x h: box average when shrinking along both axes, bilinear otherwise.
// A size below 1 gives an empty image.
Image Resize(const ImageView& image, int w, int h);

// The square 1.6 times the box's longer side around its centre, scaled to side x side.
Image Crop(const ImageView& image, const Rect& box, int side);

// Variance of the Laplacian of the luma over the interior pixels; 0 for images under 3 pixels.
double Sharpness(const ImageView& image);

}  // namespace faces
