// Our thin layer over the ONNX Runtime C API, loaded at run time with dlopen: the process-wide
// environment, session options, sessions and their outputs. Errors carry the runtime's own text.
// A Session may run from many threads at once; everything else here is used by one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <onnxruntime_c_api.h>

#include "base/error.h"

namespace faces {

// The C API version this program is written against.
inline constexpr std::uint32_t kOrtApiVersion = 23;

struct Runtime {
  const OrtApi* api = nullptr;
  OrtEnv* env = nullptr;
  OrtMemoryInfo* cpu = nullptr;  // plain CPU memory, shared read-only by every tensor we make
  bool shared_arena = false;     // the sessions' working memory comes from one arena of the env
};

// Loads the library at `library_path` and creates the environment, once per process. Every call
// returns the outcome of that one start (a later path is ignored); a failure is permanent.
base::Result<const Runtime*> InitEnv(const std::string& library_path);

// The whole model file into `bytes`; false when it cannot be read (loading it by its path then
// says why).
bool ReadModelFile(const std::string& path, std::string& bytes);

// The runtime once InitEnv has succeeded, else null.
const Runtime* StartedRuntime();

// An OrtStatus turned into our error (and released); OK for null.
base::Status Check(OrtStatus* status);

struct SessionOptionsDeleter {
  void operator()(OrtSessionOptions* options) const;
};
using SessionOptionsPtr = std::unique_ptr<OrtSessionOptions, SessionOptionsDeleter>;

// Options for both models: one intra-op and one inter-op thread, no spinning; with `coreml` the CoreML
// provider (model cache in `cache_folder` when it can be created), which fails (and makes no
// folder) when the runtime has none.
base::Result<SessionOptionsPtr> MakeSessionOptions(const std::string& cache_folder, bool coreml);

struct TensorInfo {
  std::string name;
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  std::vector<std::int64_t> dims;  // -1 for a dimension without a fixed size
};

struct ModelIO {
  TensorInfo input;
  std::vector<std::string> outputs;
};

// "[1 3 -1 -1]"
std::string FormatDims(std::span<const std::int64_t> dims);

// One runtime-allocated output of a run.
class Output {
 public:
  explicit Output(OrtValue* value) : value_(value) {}
  Output(Output&& other) noexcept : value_(std::exchange(other.value_, nullptr)) {}
  Output& operator=(Output&&) = delete;
  ~Output();

  bool IsFloatTensor() const;
  // The float values; empty unless IsFloatTensor.
  std::span<const float> Floats() const;

 private:
  OrtValue* value_;
};

class Session {
 public:
  // Loads the model; its inputs and outputs are read from the loaded model. Fails with the
  // runtime's error, or "FILE: want 1 input, found N".
  static base::Result<std::unique_ptr<Session>> Create(const std::string& path,
                                                       const OrtSessionOptions* options);
  // The same from the model's bytes as read from `path` (which names it in errors).
  static base::Result<std::unique_ptr<Session>> CreateFromBytes(const std::string& path,
                                                                std::string_view model,
                                                                const OrtSessionOptions* options);
  ~Session();

  const ModelIO& IO() const { return io_; }

  // One run with one float input of the given shape over `data`; the runtime allocates the
  // outputs named. Safe from many threads at once.
  base::Result<std::vector<Output>> Run(std::span<const std::int64_t> shape, std::span<float> data,
                                        const std::vector<const char*>& output_names) const;

 private:
  Session() = default;
  base::Status ReadIO(const std::string& path);
  OrtSession* session_ = nullptr;
  ModelIO io_;
};

}  // namespace faces
