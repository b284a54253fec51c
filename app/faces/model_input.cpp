#include "faces/model_input.h"

#include <cstdint>
#include <vector>

namespace faces {
namespace {

// The fields walked, from ONNX's message definitions.
constexpr std::uint32_t kModelGraph = 7;       // ModelProto.graph
constexpr std::uint32_t kGraphInput = 11;      // GraphProto.input
constexpr std::uint32_t kValueType = 2;        // ValueInfoProto.type
constexpr std::uint32_t kTypeTensor = 1;       // TypeProto.tensor_type
constexpr std::uint32_t kTensorShape = 2;      // TypeProto.Tensor.shape
constexpr std::uint32_t kShapeDim = 1;         // TensorShapeProto.dim
constexpr std::uint8_t kDimValueTag = 0x08;    // Dimension.dim_value, a varint
constexpr std::uint8_t kDimParamTag = 0x12;    // Dimension.dim_param, a string

struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};

bool ReadVarint(const std::string& s, std::size_t& pos, std::size_t end, std::uint64_t& value) {
  value = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (pos >= end) return false;
    const auto byte = static_cast<std::uint8_t>(s[pos++]);
    value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

// The length-delimited fields numbered `number` in the message at `in`, in order; nothing when
// the message cannot be read through.
std::optional<std::vector<Span>> Fields(const std::string& s, Span in, std::uint32_t number) {
  std::vector<Span> found;
  std::size_t pos = in.begin;
  while (pos < in.end) {
    std::uint64_t tag = 0;
    if (!ReadVarint(s, pos, in.end, tag)) return std::nullopt;
    std::uint64_t skip = 0;
    switch (tag & 7) {
      case 0: {  // varint
        std::uint64_t ignored = 0;
        if (!ReadVarint(s, pos, in.end, ignored)) return std::nullopt;
        break;
      }
      case 1:  // 64 bits
        skip = 8;
        break;
      case 2: {  // length-delimited
        if (!ReadVarint(s, pos, in.end, skip) || skip > in.end - pos) return std::nullopt;
        if ((tag >> 3) == number) found.push_back({pos, pos + skip});
        break;
      }
      case 5:  // 32 bits
        skip = 4;
        break;
      default:  // groups: not in ONNX
        return std::nullopt;
    }
    if (skip > in.end - pos) return std::nullopt;
    pos += skip;
  }
  return found;
}

std::optional<Span> First(const std::string& s, Span in, std::uint32_t number) {
  auto fields = Fields(s, in, number);
  if (!fields || fields->empty()) return std::nullopt;
  return fields->front();
}

// The size a dimension holds when it is a dim_value alone in two varint bytes (128 to 16383),
// the form that a three-byte dim_param of one letter can take the place of.
std::optional<int> TwoByteSize(const std::string& s, Span dim) {
  if (dim.end - dim.begin != 3 || static_cast<std::uint8_t>(s[dim.begin]) != kDimValueTag) {
    return std::nullopt;
  }
  std::size_t pos = dim.begin + 1;
  std::uint64_t value = 0;
  if (!ReadVarint(s, pos, dim.end, value) || pos != dim.end || value < 128) return std::nullopt;
  return static_cast<int>(value);
}

}  // namespace

std::optional<FixedSides> FreeInputSides(std::string& model) {
  auto graph = First(model, {0, model.size()}, kModelGraph);
  if (!graph) return std::nullopt;
  auto input = First(model, *graph, kGraphInput);
  if (!input) return std::nullopt;
  auto type = First(model, *input, kValueType);
  if (!type) return std::nullopt;
  auto tensor = First(model, *type, kTypeTensor);
  if (!tensor) return std::nullopt;
  auto shape = First(model, *tensor, kTensorShape);
  if (!shape) return std::nullopt;
  auto dims = Fields(model, *shape, kShapeDim);
  if (!dims || dims->size() != 4) return std::nullopt;
  const Span h = (*dims)[2], w = (*dims)[3];
  const auto height = TwoByteSize(model, h), width = TwoByteSize(model, w);
  if (!height || !width) return std::nullopt;
  for (auto [dim, name] : {std::pair{h, 'h'}, std::pair{w, 'w'}}) {
    model[dim.begin] = static_cast<char>(kDimParamTag);
    model[dim.begin + 1] = 1;
    model[dim.begin + 2] = name;
  }
  return FixedSides{*height, *width};
}

}  // namespace faces
