// The free sides of a detector model. A fully convolutional detector can look at a picture of any
// shape, but a model file may declare one fixed input size, and the runtime then refuses every
// other. Declaring the sides free lets a 4:3 photo be looked at as 640x480 instead of being padded
// to 640x640, a quarter of the work done on nothing.
#pragma once

#include <optional>
#include <string>

namespace faces {

struct FixedSides {
  int height = 0;
  int width = 0;
};

// Rewrites, in the bytes of an ONNX model, the last two sizes of its first graph input from fixed
// numbers to the named free sizes "h" and "w", in place and without changing the length of
// anything around them. Returns the fixed sizes it freed; nothing when the model does not hold
// them in the one form this rewrites (a size from 128 to 16383 stored alone), and then the bytes
// are as they were. Any bytes at all are safe to give it.
std::optional<FixedSides> FreeInputSides(std::string& model);

}  // namespace faces
