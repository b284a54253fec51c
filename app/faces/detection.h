// Face records as the detector gives them, and the box overlap measure shared with the scanner.
// Plain values, safe to copy between threads.
#pragma once

#include <array>
#include <vector>

namespace faces {

struct Point {
  double X = 0, Y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// Left, top, width, height in pixels.
struct Rect {
  double X = 0, Y = 0, W = 0, H = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct Detection {
  Rect Box;
  // Eye on the image's left, eye on the image's right, nose tip, mouth corner on the image's
  // left, mouth corner on the image's right.
  std::array<Point, 5> Landmarks{};
  double Score = 0;  // 0.7 to 1 for every detection the detector returns
  friend bool operator==(const Detection&, const Detection&) = default;
};

// Intersection over union of two boxes, 0 when the union is empty.
double IoU(const Rect& a, const Rect& b);

// Non-maximum suppression: highest score first (stable among equal scores), boxes without area
// skipped, a box overlapping a kept one by more than 0.3 dropped, at most 5000 kept.
std::vector<Detection> Nms(std::vector<Detection> detections);

}  // namespace faces
