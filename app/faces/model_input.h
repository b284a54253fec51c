// Rewrites of a model's bytes before the runtime loads it, for speed only: what the model computes
// stays the same.
//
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

// The model with each PReLU whose slope is a float constant written as the same function in
// operations the runtime keeps in its blocked layout, x * slope + relu(x) * (1 - slope): the
// runtime has no blocked PReLU and converts the layout before and after every one, which took half
// of a face embedder's time. Nothing when no PReLU could be rewritten (none, a slope that is not a
// constant, an opset before numpy-style broadcasting) or the bytes cannot be read through. Any
// bytes at all are safe to give it.
std::optional<std::string> ExpandPRelu(const std::string& model);

}  // namespace faces
