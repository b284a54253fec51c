// RGBA images as face analysis sees them: 8 bits per channel, pixel (0, 0) top left, rows `stride`
// bytes apart. ImageView borrows pixels (the caller keeps them alive for the call); Image owns
// them. Only R, G and B of a source are read; every Image made here has alpha 255.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace faces {

struct ImageView {
  const std::uint8_t* pixels = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;  // bytes from one row to the next, at least 4 * width

  const std::uint8_t* Pixel(int x, int y) const {
    return pixels + static_cast<std::ptrdiff_t>(y) * stride + static_cast<std::ptrdiff_t>(x) * 4;
  }
};

struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4 bytes, rows back to back

  Image() = default;
  // An image of the given size, every pixel (0, 0, 0, 255).
  Image(int w, int h);

  int stride() const { return width * 4; }
  ImageView View() const { return {pixels.data(), width, height, stride()}; }
  std::uint8_t* Pixel(int x, int y) {
    return pixels.data() + (static_cast<std::size_t>(y) * width + x) * 4;
  }
  const std::uint8_t* Pixel(int x, int y) const {
    return pixels.data() + (static_cast<std::size_t>(y) * width + x) * 4;
  }
};

}  // namespace faces
