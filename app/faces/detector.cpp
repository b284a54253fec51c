/*
 * Finds faces by scaling a picture to fit the model's input, running the model once, and decoding
 * its output grids back into boxes and landmarks in the picture's pixels. Create settles the
 * session, the input size, the strides and the order of the outputs, which DetectAbove then only
 * reads. DetectAbove asks RunSize for the shape, borrows an input buffer through RunSlot for the
 * length of the run, and hands the cells that pass the score to Nms. The outputs are ordered kind
 * by kind, then by ascending stride, and the decoding and the shape probe both index them that
 * way.
 */
#include "faces/detector.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <set>
#include <thread>

#include "faces/errors.h"
#include "faces/image_ops.h"
#include "faces/model_input.h"
#include "faces/runtime.h"

namespace faces {
namespace {

// Compared with the square root of cls times obj, not with either alone: 0.9 and 0.5 give about
// 0.67, so Detect drops that cell.
constexpr double kMinScore = 0.7;
// The order matters: DetectAbove reads the kinds by index, and kPerCell in FollowsTheInputsShape
// lists their values per cell in the same order.
constexpr const char* kKinds[] = {"cls", "obj", "bbox", "kps"};

double Clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

// The stride named by an output's suffix: the text after the first "_" as a decimal integer.
std::optional<long long> StrideOf(const std::string& name) {
  auto pos = name.find('_');
  if (pos == std::string::npos) return std::nullopt;
  std::string_view digits(name.data() + pos + 1, name.size() - pos - 1);
  if (digits.empty()) return std::nullopt;
  // A sign is let through so that "cls_-8" counts as a stride, which Create then rejects, while a
  // suffix such as "8x" only means that the output names no stride.
  std::size_t start = (digits[0] == '-' || digits[0] == '+') ? 1 : 0;
  if (start == digits.size() || !std::all_of(digits.begin() + start, digits.end(),
                                             [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  long long value = 0;
  // from_chars reads a minus but not a plus, so the plus is skipped.
  const char* first = digits.data() + (digits[0] == '+' ? 1 : 0);
  auto [end, ec] = std::from_chars(first, digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return std::numeric_limits<long long>::max();  // too large to be a usable stride
  }
  return value;
}

// Sizes the detector's input buffer, 1x3xHxW floats, for a picture of `cols` x `rows` at its
// top left. Only the part outside the picture is cleared here: the picture's part is written
// over anyway.
void PrepareInput(std::vector<float>& buffer, int w, int h, int cols, int rows) {
  const std::size_t plane = static_cast<std::size_t>(w) * h;
  // A reused buffer keeps its old contents through resize, so whatever the picture won't cover has
  // to be cleared below, or the last picture would show in the margin.
  buffer.resize(plane * 3);
  for (int c = 0; c < 3; ++c) {
    float* p = buffer.data() + c * plane;
    for (int y = 0; y < rows; ++y) {
      float* row = p + static_cast<std::size_t>(y) * w;
      // Needs cols <= w and rows <= h, which the caller ensures. With w = 640 and cols = 600,
      // columns 600 to 639 are cleared.
      std::fill(row + cols, row + w, 0.0f);
    }
    std::fill(p + static_cast<std::size_t>(rows) * w, p + plane, 0.0f);
  }
}

bool AllFinite(std::span<const float> values) {
  return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

}  // namespace

// Defined here because destroying the unique_ptr needs the complete Session, which the header only
// declares.
YuNet::~YuNet() = default;

base::Result<std::unique_ptr<YuNet>> YuNet::Create(const std::string& path,
                                                   const OrtSessionOptions* options) {
  std::unique_ptr<YuNet> det(new YuNet());
  // The model with its sides freed, when they can be: it then looks at a picture in the
  // picture's own shape. Its fixed sizes stay the largest it is given.
  std::optional<FixedSides> fixed;
  std::string model;
  if (ReadModelFile(path, model) && (fixed = FreeInputSides(model))) {
    if (auto session = Session::CreateFromBytes(path, model, options)) {
      det->session_ = std::move(*session);
    } else {
      // From here on `fixed` also tells which session is loaded: cleared, it makes the code below
      // take the sizes from the model as declared.
      fixed.reset();
    }
  }
  if (!det->session_) det->session_ = TRY(Session::Create(path, options));
  const ModelIO& io = det->session_->IO();
  const auto& dims = io.input.dims;
  if (fixed) {
    det->in_h_ = fixed->height;
    det->in_w_ = fixed->width;
  } else {
    if (dims.size() != 4 || dims[1] != 3 || dims[2] <= 0 || dims[3] <= 0) {
      return base::Fail(kBadModel,
                        fmt::format("yunet: unexpected input shape {}", FormatDims(dims)));
    }
    // The bound also keeps the casts to int below within range.
    if (dims[2] > 16384 || dims[3] > 16384) {
      return base::Fail(kBadModel,
                        fmt::format("yunet: unexpected input shape {}", FormatDims(dims)));
    }
    det->in_h_ = static_cast<int>(dims[2]);
    det->in_w_ = static_cast<int>(dims[3]);
  }

  // The set merges the stride that several kinds share and sorts it, so strides_ ends up ascending
  // and strides_.back() is the coarsest, as RunSize and FollowsTheInputsShape expect.
  std::set<long long> strides;
  for (const std::string& name : io.outputs) {
    if (auto stride = StrideOf(name)) {
      // A stride of 0 or below leaves the cell grid undefined.
      if (*stride <= 0 || *stride > std::numeric_limits<int>::max()) {
        return base::Fail(kBadModel, fmt::format("yunet: bad stride output {}", name));
      }
      strides.insert(*stride);
    }
  }
  if (strides.empty()) {
    return base::Fail(kBadModel, fmt::format("yunet: no stride outputs in {}",
                                             std::filesystem::path(path).filename().string()));
  }
  for (long long s : strides) det->strides_.push_back(static_cast<int>(s));
  // For strides 8, 16 and 32 this gives cls_8, cls_16, cls_32, obj_8 and so on, so kind k at
  // stride index i sits at k * 3 + i: obj_16 is at 4. A kind that lacks one of the strides fails
  // the load here.
  for (const char* kind : kKinds) {
    for (int s : det->strides_) {
      std::string name = fmt::format("{}_{}", kind, s);
      if (std::find(io.outputs.begin(), io.outputs.end(), name) == io.outputs.end()) {
        return base::Fail(kBadModel, fmt::format("yunet: missing output {}", name));
      }
      det->outputs_.push_back(std::move(name));
    }
  }
  // The pointers are taken only once outputs_ is complete: growing the vector could move the
  // strings and leave earlier pointers dangling.
  for (const std::string& name : det->outputs_) det->output_names_.push_back(name.c_str());
  if (fixed) {
    // Only a model whose outputs follow its input's shape may be given other shapes; one whose
    // outputs have sizes of their own is loaded again as declared.
    det->free_sides_ = true;
    if (!det->FollowsTheInputsShape()) {
      det->free_sides_ = false;
      det->session_.reset();
      det->session_ = TRY(Session::Create(path, options));
    }
  }
  return det;
}

// A run slot with an input buffer, kept between runs: a fresh multi-megabyte buffer per photo
// costs more in page faults than the copy into it. There is one for each slot rather than one
// for each scan worker.
class YuNet::RunSlot {
 public:
  explicit RunSlot(const YuNet& detector) : detector_(detector) {
    // The slot is awaited before the mutex is taken. The other way round, a waiter would hold the
    // mutex that a finishing run needs to give its slot back, and both would hang.
    detector_.run_slots_.acquire();
    std::lock_guard lock(detector_.inputs_mutex_);
    // Without a spare the buffer starts empty, and PrepareInput gives it its size.
    if (!detector_.spare_inputs_.empty()) {
      input_ = std::move(detector_.spare_inputs_.back());
      detector_.spare_inputs_.pop_back();
    }
  }
  ~RunSlot() {
    {
      // The buffer goes back before the slot is released, so that the next holder finds it.
      // Released first, the slot could go to a run that allocates another buffer, and there could
      // be more buffers than slots.
      std::lock_guard lock(detector_.inputs_mutex_);
      detector_.spare_inputs_.push_back(std::move(input_));
    }
    detector_.run_slots_.release();
  }
  RunSlot(const RunSlot&) = delete;
  RunSlot& operator=(const RunSlot&) = delete;

  std::vector<float>& Input() { return input_; }

 private:
  const YuNet& detector_;
  std::vector<float> input_;
};

std::ptrdiff_t YuNet::RunSlots() {
  const auto processors = static_cast<int>(std::thread::hardware_concurrency());
  // Rounded up: 12 processors give 2 slots. A processor count of 0, which the library returns when
  // it can't tell, gives 1, and the upper bound is the most the semaphore can hold.
  return std::clamp((processors + 7) / 8, 1, kMaxRunSlots);
}

std::array<int, 2> YuNet::RunSize(int width, int height) const {
  if (!free_sides_) return {in_w_, in_h_};
  // Every side a multiple of the coarsest stride, so that each level's grid is whole.
  const int step = strides_.back();
  // With a step of 32 a side of 427 becomes 448 and one of 5 becomes 32. The limit is applied
  // last, so it wins over the rounding.
  auto side = [&](int picture, int most) {
    return std::min(most, std::max(step, (picture + step - 1) / step * step));
  };
  return {side(width, in_w_), side(height, in_h_)};
}

bool YuNet::FollowsTheInputsShape() const {
  // The smallest shape unlike the input size that every level can divide.
  const int step = strides_.back();
  const int w = 2 * step, h = step;
  // Without a smaller shape to try nothing can be proved, so the model keeps its declared size.
  if (w > in_w_ || h > in_h_ || (w == in_w_ && h == in_h_)) return false;
  std::vector<float> input(static_cast<std::size_t>(w) * h * 3, 0.0f);
  const std::int64_t shape[4] = {1, 3, h, w};
  auto outs = session_->Run(shape, input, output_names_);
  // A failed run counts as a no, not as an error: Create then loads the model as declared.
  if (!outs) return false;
  const std::size_t strides = strides_.size();
  // One cls, one obj, four box values and five landmark points of two coordinates. At 64 x 32 and
  // stride 8 there are 32 cells, so bbox must hold exactly 128 values.
  constexpr std::size_t kPerCell[4] = {1, 1, 4, 10};
  for (std::size_t i = 0; i < strides; ++i) {
    const std::size_t cells = static_cast<std::size_t>(w / strides_[i]) * (h / strides_[i]);
    for (std::size_t k = 0; k < 4; ++k) {
      if ((*outs)[k * strides + i].Floats().size() != cells * kPerCell[k]) return false;
    }
  }
  return true;
}

base::Result<std::vector<Detection>> YuNet::Detect(const ImageView& image) const {
  return DetectAbove(image, kMinScore);
}

base::Result<std::vector<Detection>> YuNet::DetectAbove(const ImageView& image,
                                                        double min_score) const {
  const int w = image.width, h = image.height;
  if (w <= 0 || h <= 0) return std::vector<Detection>{};
  // The smaller ratio makes both sides fit. At an input of 640 x 640, a picture of 1000 x 667 gets
  // 0.64 and becomes 640 x 427; a small picture is enlarged.
  const double scale = std::min(static_cast<double>(in_w_) / w, static_cast<double>(in_h_) / h);
  // A very narrow picture could round to 0 on one side, hence the minimum of 1.
  const int nw = std::max(1, static_cast<int>(std::round(w * scale)));
  const int nh = std::max(1, static_cast<int>(std::round(h * scale)));
  Image resized;
  ImageView work = image;
  if (nw != w || nh != h) {
    resized = Resize(image, nw, nh);
    work = resized.View();
  }

  const auto [run_w, run_h] = RunSize(nw, nh);
  const std::size_t plane = static_cast<std::size_t>(run_w) * run_h;
  const int rows_in = std::min(nh, run_h), cols_in = std::min(nw, run_w);
  const std::int64_t shape[4] = {1, 3, run_h, run_w};
  // The lambda ends the slot's life with the run, so decoding doesn't keep other threads waiting.
  auto ran = [&] {
    RunSlot slot(*this);
    std::vector<float>& input = slot.Input();
    PrepareInput(input, run_w, run_h, cols_in, rows_in);
    for (int y = 0; y < rows_in; ++y) {
      const std::uint8_t* p = work.Pixel(0, y);
      float* b = input.data() + static_cast<std::size_t>(y) * run_w;
      float* g = b + plane;
      float* r = g + plane;
      for (int x = 0; x < cols_in; ++x, p += 4) {
        // The planes are filled in the reverse of the pixel's byte order, with values left at 0 to
        // 255; the fourth byte is skipped.
        b[x] = p[2];
        g[x] = p[1];
        r[x] = p[0];
      }
    }
    return session_->Run(shape, input, output_names_);
  }();
  std::vector<Output> outs = TRY(std::move(ran));

  const std::size_t strides = strides_.size();
  std::vector<Detection> found;
  for (std::size_t i = 0; i < strides; ++i) {
    const int s = strides_[i];
    const Output* kind_out[4] = {&outs[i], &outs[strides + i], &outs[2 * strides + i],
                                 &outs[3 * strides + i]};
    for (int k = 0; k < 4; ++k) {
      if (!kind_out[k]->IsFloatTensor()) {
        return base::Fail(
            kBadModel, fmt::format("yunet: output {} is not float32", outputs_[k * strides + i]));
      }
    }
    const int cols = run_w / s, rows = run_h / s;
    const std::size_t n = static_cast<std::size_t>(cols) * rows;
    std::span<const float> cls = kind_out[0]->Floats(), obj = kind_out[1]->Floats(),
                           bbox = kind_out[2]->Floats(), kps = kind_out[3]->Floats();
    // Checked before the loops so that the indexing below stays inside the spans; longer outputs
    // are accepted.
    if (cls.size() < n || obj.size() < n || bbox.size() < 4 * n || kps.size() < 10 * n) {
      return base::Fail(kBadModel, fmt::format("yunet: output size mismatch at stride {}", s));
    }
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c < cols; ++c) {
        const std::size_t k = static_cast<std::size_t>(r) * cols + c;
        // A model that yields NaN or infinity says nothing about this cell: drop it.
        if (!std::isfinite(cls[k]) || !std::isfinite(obj[k])) continue;
        const double score = std::sqrt(Clamp01(cls[k]) * Clamp01(obj[k]));
        if (score < min_score) continue;
        std::span<const float> b = bbox.subspan(4 * k, 4), lm = kps.subspan(10 * k, 10);
        if (!AllFinite(b) || !AllFinite(lm)) continue;
        // The centre is an offset in cells from the cell's own column and row: an offset of 0.5 in
        // column 10 at stride 8 gives 84.
        const double cx = (b[0] + c) * s, cy = (b[1] + r) * s;
        // Sizes are logarithms in units of the stride, so 0 means one stride. A large value
        // overflows to infinity, and the cell is dropped below.
        const double bw = std::exp(static_cast<double>(b[2])) * s;
        const double bh = std::exp(static_cast<double>(b[3])) * s;
        if (!std::isfinite(bw) || !std::isfinite(bh)) continue;
        Detection d;
        const double x = (cx - bw / 2) / scale, y = (cy - bh / 2) / scale;
        // The box is clipped to the picture, and one wholly outside keeps a width or height of 0.
        // Landmarks are not clipped.
        const double x1 = std::max(0.0, x), y1 = std::max(0.0, y);
        const double x2 = std::min(static_cast<double>(w), x + bw / scale);
        const double y2 = std::min(static_cast<double>(h), y + bh / scale);
        d.Box = {x1, y1, std::max(0.0, x2 - x1), std::max(0.0, y2 - y1)};
        for (int j = 0; j < 5; ++j) {
          d.Landmarks[j] = {(lm[2 * j] + c) * s / scale, (lm[2 * j + 1] + r) * s / scale};
        }
        d.Score = score;
        if (!std::isfinite(d.Box.X) || !std::isfinite(d.Box.Y) || !std::isfinite(d.Box.W) ||
            !std::isfinite(d.Box.H)) {
          continue;
        }
        found.push_back(d);
      }
    }
  }
  // Runs over the boxes of all strides together, since one face can be found at more than one
  // level.
  return Nms(std::move(found));
}

}  // namespace faces
