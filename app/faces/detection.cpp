/*
 * Measures how far two boxes overlap and uses that to thin out detections, best score first.
 */
#include "faces/detection.h"

#include <algorithm>

namespace faces {

double IoU(const Rect& a, const Rect& b) {
  // Without the clamp, boxes apart on both axes would multiply two negative lengths into a
  // positive area.
  double ix = std::max(0.0, std::min(a.X + a.W, b.X + b.W) - std::max(a.X, b.X));
  double iy = std::max(0.0, std::min(a.Y + a.H, b.Y + b.H) - std::max(a.Y, b.Y));
  double intersection = ix * iy;
  double union_area = a.W * a.H + b.W * b.H - intersection;
  return union_area > 0 ? intersection / union_area : 0;
}

std::vector<Detection> Nms(std::vector<Detection> detections) {
  constexpr std::size_t kMaxKept = 5000;
  constexpr double kMaxOverlap = 0.3;
  std::stable_sort(detections.begin(), detections.end(),
                   [](const Detection& a, const Detection& b) { return a.Score > b.Score; });
  std::vector<Detection> kept;
  for (const Detection& d : detections) {
    if (kept.size() >= kMaxKept) break;
    if (d.Box.W <= 0 || d.Box.H <= 0) continue;
    // Only kept boxes count: if A drops B, a C that overlaps B alone stays.
    bool overlaps = std::any_of(kept.begin(), kept.end(), [&](const Detection& k) {
      return IoU(k.Box, d.Box) > kMaxOverlap;
    });
    if (!overlaps) kept.push_back(d);
  }
  return kept;
}

}  // namespace faces
