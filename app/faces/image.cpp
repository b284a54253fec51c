/*
 * Builds an owned image of opaque black pixels, or an empty one for non-positive sizes.
 */
#include "faces/image.h"

namespace faces {

Image::Image(int w, int h) : width(w), height(h) {
  if (w <= 0 || h <= 0) {
    width = height = 0;
    return;
  }
  pixels.assign(static_cast<std::size_t>(w) * h * 4, 0);
  for (std::size_t i = 3; i < pixels.size(); i += 4) pixels[i] = 255;
}

}  // namespace faces
