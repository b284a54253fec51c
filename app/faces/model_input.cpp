#include "faces/model_input.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <map>
#include <string_view>
#include <vector>

namespace faces {
namespace {

// The fields walked, from ONNX's message definitions.
constexpr std::uint32_t kModelGraph = 7;        // ModelProto.graph
constexpr std::uint32_t kModelOpset = 8;        // ModelProto.opset_import
constexpr std::uint32_t kOpsetDomain = 1;       // OperatorSetIdProto.domain
constexpr std::uint32_t kOpsetVersion = 2;      // OperatorSetIdProto.version
constexpr std::uint32_t kGraphNode = 1;         // GraphProto.node
constexpr std::uint32_t kGraphInitializer = 5;  // GraphProto.initializer
constexpr std::uint32_t kNodeInput = 1;         // NodeProto.input
constexpr std::uint32_t kNodeOutput = 2;        // NodeProto.output
constexpr std::uint32_t kNodeName = 3;          // NodeProto.name
constexpr std::uint32_t kNodeOpType = 4;        // NodeProto.op_type
constexpr std::uint32_t kNodeDocString = 6;     // NodeProto.doc_string
constexpr std::uint32_t kNodeDomain = 7;        // NodeProto.domain
constexpr std::uint32_t kTensorDims = 1;        // TensorProto.dims
constexpr std::uint32_t kTensorType = 2;        // TensorProto.data_type
constexpr std::uint32_t kTensorFloats = 4;      // TensorProto.float_data
constexpr std::uint32_t kTensorName = 8;        // TensorProto.name
constexpr std::uint32_t kTensorRaw = 9;         // TensorProto.raw_data
constexpr std::uint32_t kTensorDocString = 12;  // TensorProto.doc_string
constexpr std::uint64_t kFloat = 1;             // TensorProto.DataType.FLOAT
constexpr std::uint32_t kGraphInput = 11;       // GraphProto.input
constexpr std::uint32_t kValueType = 2;         // ValueInfoProto.type
constexpr std::uint32_t kTypeTensor = 1;        // TypeProto.tensor_type
constexpr std::uint32_t kTensorShape = 2;       // TypeProto.Tensor.shape
constexpr std::uint32_t kShapeDim = 1;          // TensorShapeProto.dim
constexpr std::uint8_t kDimValueTag = 0x08;     // Dimension.dim_value, a varint
constexpr std::uint8_t kDimParamTag = 0x12;     // Dimension.dim_param, a string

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

// One field of a message: its number, wire type, what it holds (the bytes of a length-delimited
// field, else the value's own bytes), the whole field from its tag on, and a varint's value.
struct Field {
  std::uint32_t number = 0;
  int wire = 0;
  Span payload;
  Span whole;
  std::uint64_t value = 0;
};

// Every field of the message at `in`, in order; nothing when it cannot be read through.
std::optional<std::vector<Field>> AllFields(const std::string& s, Span in) {
  std::vector<Field> found;
  std::size_t pos = in.begin;
  while (pos < in.end) {
    Field field;
    field.whole.begin = pos;
    std::uint64_t tag = 0;
    if (!ReadVarint(s, pos, in.end, tag) || (tag >> 3) > 0x1fffffff) return std::nullopt;
    field.number = static_cast<std::uint32_t>(tag >> 3);
    field.wire = static_cast<int>(tag & 7);
    std::uint64_t skip = 0;
    switch (field.wire) {
      case 0:  // varint
        field.payload.begin = pos;
        if (!ReadVarint(s, pos, in.end, field.value)) return std::nullopt;
        break;
      case 1:  // 64 bits
        skip = 8;
        break;
      case 2:  // length-delimited
        if (!ReadVarint(s, pos, in.end, skip)) return std::nullopt;
        break;
      case 5:  // 32 bits
        skip = 4;
        break;
      default:  // groups: not in ONNX
        return std::nullopt;
    }
    if (skip > in.end - pos) return std::nullopt;
    if (field.wire != 0) field.payload.begin = pos;
    pos += skip;
    field.payload.end = pos;
    field.whole.end = pos;
    found.push_back(field);
  }
  return found;
}

// The length-delimited fields numbered `number` in the message at `in`, in order; nothing when
// the message cannot be read through.
std::optional<std::vector<Span>> Fields(const std::string& s, Span in, std::uint32_t number) {
  auto all = AllFields(s, in);
  if (!all) return std::nullopt;
  std::vector<Span> found;
  for (const Field& field : *all) {
    if (field.number == number && field.wire == 2) found.push_back(field.payload);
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

std::string Text(const std::string& s, Span span) {
  return s.substr(span.begin, span.end - span.begin);
}

void AppendVarint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

void AppendBytes(std::string& out, std::uint32_t number, std::string_view bytes) {
  AppendVarint(out, (std::uint64_t{number} << 3) | 2);
  AppendVarint(out, bytes.size());
  out.append(bytes);
}

// A float constant of the graph, as a PReLU's slope.
struct FloatConstant {
  std::string name;
  std::vector<std::uint64_t> dims;
  std::vector<float> values;
};

// The tensor at `in` when it is a float constant held in the model itself, as raw little-endian
// bytes or as packed floats, with as many values as its dims say (at most 2^20).
std::optional<FloatConstant> ReadFloatConstant(const std::string& s, Span in) {
  auto fields = AllFields(s, in);
  if (!fields) return std::nullopt;
  FloatConstant constant;
  std::optional<Span> data;
  bool is_float = false;
  for (const Field& f : *fields) {
    if (f.number == kTensorDims && f.wire == 0) {
      constant.dims.push_back(f.value);
    } else if (f.number == kTensorDims && f.wire == 2) {
      std::size_t pos = f.payload.begin;
      while (pos < f.payload.end) {
        std::uint64_t dim = 0;
        if (!ReadVarint(s, pos, f.payload.end, dim)) return std::nullopt;
        constant.dims.push_back(dim);
      }
    } else if (f.number == kTensorType && f.wire == 0) {
      is_float = f.value == kFloat;
    } else if (f.number == kTensorName && f.wire == 2) {
      constant.name = Text(s, f.payload);
    } else if ((f.number == kTensorRaw || f.number == kTensorFloats) && f.wire == 2) {
      if (data) return std::nullopt;
      data = f.payload;
    } else if (f.number != kTensorDocString) {
      return std::nullopt;  // data elsewhere (a segment, an external file) or of another kind
    }
  }
  std::uint64_t count = 1;
  for (std::uint64_t dim : constant.dims) {
    if (dim > (std::uint64_t{1} << 20)) return std::nullopt;
    count *= dim;
    if (count > (std::uint64_t{1} << 20)) return std::nullopt;
  }
  if (!is_float || !data || constant.name.empty() || data->end - data->begin != count * 4) {
    return std::nullopt;
  }
  constant.values.resize(count);
  std::memcpy(constant.values.data(), s.data() + data->begin, count * 4);
  return constant;
}

// Names of ours are made from a node's output and this, which no name of the model may hold.
constexpr std::string_view kExpanded = "/prelu_expanded/";

std::string Node(std::string_view op, std::initializer_list<std::string_view> inputs,
                 std::string_view output) {
  std::string node;
  for (std::string_view input : inputs) AppendBytes(node, kNodeInput, input);
  AppendBytes(node, kNodeOutput, output);
  AppendBytes(node, kNodeName, output);
  AppendBytes(node, kNodeOpType, op);
  return node;
}

// The node at `in` written out as x * slope + relu(x) * (1 - slope), as graph fields, when it is
// a PReLU of the standard domain whose slope is a float constant; its (1 - slope) constant is
// added to `initializers`.
std::optional<std::string> ExpandedPRelu(const std::string& s, Span in,
                                         const std::map<std::string, FloatConstant>& constants,
                                         std::string& initializers) {
  auto fields = AllFields(s, in);
  if (!fields) return std::nullopt;
  std::vector<std::string> inputs, outputs;
  std::string op, domain;
  for (const Field& f : *fields) {
    if (f.wire != 2) return std::nullopt;
    if (f.number == kNodeInput) {
      inputs.push_back(Text(s, f.payload));
    } else if (f.number == kNodeOutput) {
      outputs.push_back(Text(s, f.payload));
    } else if (f.number == kNodeOpType) {
      op = Text(s, f.payload);
    } else if (f.number == kNodeDomain) {
      domain = Text(s, f.payload);
    } else if (f.number != kNodeName && f.number != kNodeDocString) {
      return std::nullopt;  // attributes or anything else: not a plain PReLU
    }
  }
  if (op != "PRelu" || !(domain.empty() || domain == "ai.onnx") || inputs.size() != 2 ||
      outputs.size() != 1 || inputs[0].empty() || outputs[0].empty()) {
    return std::nullopt;
  }
  auto slope = constants.find(inputs[1]);
  if (slope == constants.end()) return std::nullopt;
  const std::string& x = inputs[0];
  const std::string& y = outputs[0];
  const std::string base = y + std::string(kExpanded);
  const std::string kept = base + "relu", scaled = base + "scaled", mixed = base + "relu_scaled",
                    rest = base + "one_minus_slope";
  std::string tensor;
  for (std::uint64_t dim : slope->second.dims) {
    AppendVarint(tensor, std::uint64_t{kTensorDims} << 3);
    AppendVarint(tensor, dim);
  }
  AppendVarint(tensor, std::uint64_t{kTensorType} << 3);
  AppendVarint(tensor, kFloat);
  AppendBytes(tensor, kTensorName, rest);
  std::vector<float> one_minus(slope->second.values.size());
  for (std::size_t i = 0; i < one_minus.size(); ++i) one_minus[i] = 1.0f - slope->second.values[i];
  AppendBytes(tensor, kTensorRaw,
              std::string_view(reinterpret_cast<const char*>(one_minus.data()),
                               one_minus.size() * sizeof(float)));
  AppendBytes(initializers, kGraphInitializer, tensor);
  std::string nodes;
  AppendBytes(nodes, kGraphNode, Node("Relu", {x}, kept));
  AppendBytes(nodes, kGraphNode, Node("Mul", {x, inputs[1]}, scaled));
  AppendBytes(nodes, kGraphNode, Node("Mul", {kept, rest}, mixed));
  AppendBytes(nodes, kGraphNode, Node("Add", {scaled, mixed}, y));
  return nodes;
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

std::optional<std::string> ExpandPRelu(const std::string& model) {
  // Raw tensor bytes are little-endian; the floats are copied as they lie in memory.
  if constexpr (std::endian::native != std::endian::little) return std::nullopt;
  if (model.find(kExpanded) != std::string::npos) return std::nullopt;
  auto top = AllFields(model, {0, model.size()});
  if (!top) return std::nullopt;
  const Field* graph = nullptr;
  bool broadcasts = false;  // Mul and Add broadcast numpy-style from opset 7 on
  for (const Field& f : *top) {
    if (f.number == kModelGraph && f.wire == 2) {
      if (graph != nullptr) return std::nullopt;
      graph = &f;
    } else if (f.number == kModelOpset && f.wire == 2) {
      auto set = AllFields(model, f.payload);
      if (!set) return std::nullopt;
      std::string domain;
      std::uint64_t version = 0;
      for (const Field& g : *set) {
        if (g.number == kOpsetDomain && g.wire == 2) domain = Text(model, g.payload);
        if (g.number == kOpsetVersion && g.wire == 0) version = g.value;
      }
      if ((domain.empty() || domain == "ai.onnx") && version >= 7) broadcasts = true;
    }
  }
  if (graph == nullptr || !broadcasts) return std::nullopt;
  auto fields = AllFields(model, graph->payload);
  if (!fields) return std::nullopt;
  std::map<std::string, FloatConstant> constants;
  for (const Field& f : *fields) {
    if (f.number != kGraphInitializer || f.wire != 2) continue;
    if (auto constant = ReadFloatConstant(model, f.payload)) {
      constants[constant->name] = std::move(*constant);
    }
  }
  if (constants.empty()) return std::nullopt;
  std::string rewritten, initializers;
  int expanded = 0;
  for (const Field& f : *fields) {
    if (f.number == kGraphNode && f.wire == 2) {
      if (auto nodes = ExpandedPRelu(model, f.payload, constants, initializers)) {
        rewritten += *nodes;
        ++expanded;
        continue;
      }
    }
    rewritten.append(model, f.whole.begin, f.whole.end - f.whole.begin);
  }
  if (expanded == 0) return std::nullopt;
  rewritten += initializers;
  std::string out;
  for (const Field& f : *top) {
    if (&f == graph) {
      AppendBytes(out, kModelGraph, rewritten);
    } else {
      out.append(model, f.whole.begin, f.whole.end - f.whole.begin);
    }
  }
  return out;
}

}  // namespace faces
