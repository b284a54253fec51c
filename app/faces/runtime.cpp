#include "faces/runtime.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string_view>
#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include <onnxruntime_session_options_config_keys.h>

#include "base/log.h"
#include "faces/errors.h"

namespace faces {
namespace {

struct EnvState {
  std::once_flag once;
  std::optional<base::Error> failure;
  Runtime runtime;
};

EnvState& State() {
  static EnvState* state = new EnvState();  // lives for the process, like the runtime itself
  return *state;
}

// The runtime's log lines go to our log, one line each, never raw to the terminal.
void LogFromRuntime(void*, OrtLoggingLevel severity, const char* category, const char*,
                    const char*, const char* message) {
  const char* level = severity >= ORT_LOGGING_LEVEL_FATAL ? "fatal" : "error";
  base::Log("faces", "onnxruntime {} ({}): {}", level, category ? category : "", message ? message : "");
}

base::Status StartRuntime(const std::string& library_path, Runtime& runtime) {
  // RTLD_LOCAL keeps the runtime's symbols to itself; it is never unloaded.
  void* handle = dlopen(library_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    return base::Fail(kRuntime, why ? why : fmt::format("cannot load {}", library_path));
  }
  using GetApiBase = const OrtApiBase* (*)();
  auto get_api_base = reinterpret_cast<GetApiBase>(dlsym(handle, "OrtGetApiBase"));
  if (!get_api_base) {
    return base::Fail(kRuntime, fmt::format("{}: no OrtGetApiBase", library_path));
  }
  const OrtApiBase* base_api = get_api_base();
  const OrtApi* api = base_api ? base_api->GetApi(kOrtApiVersion) : nullptr;
  if (!api) {
    return base::Fail(kRuntime,
                      fmt::format("{} does not offer API version {}", library_path, kOrtApiVersion));
  }
  runtime.api = api;
  OrtEnv* env = nullptr;
  if (auto status = Check(api->CreateEnvWithCustomLogger(LogFromRuntime, nullptr,
                                                         ORT_LOGGING_LEVEL_ERROR, "quelma", &env));
      !status) {
    return base::Fail(status.error().As(kRuntime));
  }
  runtime.env = env;
  if (auto status = Check(api->DisableTelemetryEvents(env)); !status) {
    return base::Fail(status.error().Wrap("disable telemetry").As(kRuntime));
  }
  OrtMemoryInfo* cpu = nullptr;
  if (auto status = Check(api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &cpu));
      !status) {
    return base::Fail(status.error().As(kRuntime));
  }
  runtime.cpu = cpu;
  // One arena serves every session's runs, and it grows by what a run asks for. A session's own
  // arena doubles each region it adds, so it held up to twice what its runs needed, and each
  // session held its own. Without it each session keeps an arena of its own, as before.
  const char* keys[] = {"arena_extend_strategy"};
  const std::size_t values[] = {1};  // kSameAsRequested
  OrtArenaCfg* arena = nullptr;
  if (auto status = Check(api->CreateArenaCfgV2(keys, values, 1, &arena)); !status) {
    base::Log("faces", "no shared arena: {}", status.error().message());
  } else {
    auto registered = Check(api->CreateAndRegisterAllocator(env, cpu, arena));
    api->ReleaseArenaCfg(arena);
    if (registered) {
      runtime.shared_arena = true;
    } else {
      base::Log("faces", "no shared arena: {}", registered.error().message());
    }
  }
  return base::Ok();
}

// Creates the folder and its missing parents with permission 0755; true when it exists after.
bool MakeFolders(const std::string& folder) {
  std::filesystem::path path(folder);
  std::filesystem::path partial;
  for (const auto& part : path) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

// Whether the runtime was built with the execution provider ("CoreMLExecutionProvider").
bool HasProvider(const OrtApi* api, std::string_view name) {
  char** names = nullptr;
  int count = 0;
  if (OrtStatus* status = api->GetAvailableProviders(&names, &count)) {
    api->ReleaseStatus(status);
    return false;
  }
  bool found = false;
  for (int i = 0; i < count; ++i) found = found || name == names[i];
  if (OrtStatus* status = api->ReleaseAvailableProviders(names, count)) api->ReleaseStatus(status);
  return found;
}

}  // namespace

bool ReadModelFile(const std::string& path, std::string& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

base::Result<const Runtime*> InitEnv(const std::string& library_path) {
  EnvState& state = State();
  std::call_once(state.once, [&] {
    if (auto status = StartRuntime(library_path, state.runtime); !status) {
      state.failure = status.error();
    }
  });
  if (state.failure) return base::Fail(*state.failure);
  return &state.runtime;
}

const Runtime* StartedRuntime() {
  EnvState& state = State();
  if (state.failure || !state.runtime.cpu) return nullptr;
  return &state.runtime;
}

base::Status Check(OrtStatus* status) {
  if (!status) return base::Ok();
  const OrtApi* api = State().runtime.api;
  std::string message = api->GetErrorMessage(status);
  api->ReleaseStatus(status);
  return base::Fail(std::move(message));
}

void SessionOptionsDeleter::operator()(OrtSessionOptions* options) const {
  if (options) State().runtime.api->ReleaseSessionOptions(options);
}

base::Result<SessionOptionsPtr> MakeSessionOptions(const std::string& cache_folder, bool coreml) {
  const Runtime* runtime = StartedRuntime();
  if (!runtime) return base::Fail(kRuntime, "the runtime is not started");
  const OrtApi* api = runtime->api;
  OrtSessionOptions* raw = nullptr;
  TRY(Check(api->CreateSessionOptions(&raw)));
  SessionOptionsPtr options(raw);
  TRY(Check(api->SetIntraOpNumThreads(options.get(), 1)));
  TRY(Check(api->SetInterOpNumThreads(options.get(), 1)));
  if (runtime->shared_arena) {
    TRY(Check(
        api->AddSessionConfigEntry(options.get(), kOrtSessionOptionsConfigUseEnvAllocators, "1")));
  }
  // The callers are the parallelism (one inference per scan worker): a pool thread spinning while
  // it waits for work would only take a core from another worker.
  TRY(Check(api->AddSessionConfigEntry(options.get(), kOrtSessionOptionsConfigAllowIntraOpSpinning,
                                       "0")));
  TRY(Check(api->AddSessionConfigEntry(options.get(), kOrtSessionOptionsConfigAllowInterOpSpinning,
                                       "0")));
  if (coreml) {
    // The Linux runtime has no CoreML: fail here, before its cache folder is made for nothing.
    if (!HasProvider(api, "CoreMLExecutionProvider")) {
      return base::Fail(kRuntime, "this runtime has no CoreML");
    }
    std::vector<const char*> keys{"ModelFormat", "MLComputeUnits"};
    std::vector<const char*> values{"MLProgram", "ALL"};
    if (!cache_folder.empty() && MakeFolders(cache_folder)) {
      keys.push_back("ModelCacheDirectory");
      values.push_back(cache_folder.c_str());
    }
    TRY(Check(api->SessionOptionsAppendExecutionProvider(options.get(), "CoreML", keys.data(),
                                                         values.data(), keys.size())));
  }
  return options;
}

std::string FormatDims(std::span<const std::int64_t> dims) {
  std::string out = "[";
  for (std::size_t i = 0; i < dims.size(); ++i) {
    if (i) out += ' ';
    out += std::to_string(dims[i]);
  }
  return out + "]";
}

Output::~Output() {
  if (value_) State().runtime.api->ReleaseValue(value_);
}

bool Output::IsFloatTensor() const {
  if (!value_) return false;
  const OrtApi* api = State().runtime.api;
  int is_tensor = 0;
  if (!Check(api->IsTensor(value_, &is_tensor)) || !is_tensor) return false;
  OrtTensorTypeAndShapeInfo* info = nullptr;
  if (!Check(api->GetTensorTypeAndShape(value_, &info))) return false;
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  bool ok = static_cast<bool>(Check(api->GetTensorElementType(info, &type)));
  api->ReleaseTensorTypeAndShapeInfo(info);
  return ok && type == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
}

std::span<const float> Output::Floats() const {
  if (!IsFloatTensor()) return {};
  const OrtApi* api = State().runtime.api;
  OrtTensorTypeAndShapeInfo* info = nullptr;
  if (!Check(api->GetTensorTypeAndShape(value_, &info))) return {};
  std::size_t count = 0;
  bool ok = static_cast<bool>(Check(api->GetTensorShapeElementCount(info, &count)));
  api->ReleaseTensorTypeAndShapeInfo(info);
  void* data = nullptr;
  if (!ok || count == 0 || !Check(api->GetTensorMutableData(value_, &data)) || !data) return {};
  return {static_cast<const float*>(data), count};
}

namespace {

base::Result<TensorInfo> DescribeTypeInfo(const OrtApi* api, OrtTypeInfo* type_info,
                                          std::string name) {
  TensorInfo info;
  info.name = std::move(name);
  const OrtTensorTypeAndShapeInfo* tensor = nullptr;
  auto status = Check(api->CastTypeInfoToTensorInfo(type_info, &tensor));
  if (status && tensor) {
    status = Check(api->GetTensorElementType(tensor, &info.type));
    std::size_t count = 0;
    if (status) status = Check(api->GetDimensionsCount(tensor, &count));
    if (status) {
      info.dims.resize(count);
      status = Check(api->GetDimensions(tensor, info.dims.data(), count));
    }
  }
  api->ReleaseTypeInfo(type_info);
  if (!status) return base::Fail(status.error());
  return info;
}

}  // namespace

base::Result<std::unique_ptr<Session>> Session::Create(const std::string& path,
                                                       const OrtSessionOptions* options) {
  const Runtime* runtime = StartedRuntime();
  if (!runtime) return base::Fail(kRuntime, "the runtime is not started");
  std::unique_ptr<Session> session(new Session());
  TRY(Check(runtime->api->CreateSession(runtime->env, path.c_str(), options, &session->session_)));
  TRY(session->ReadIO(path));
  return session;
}

base::Result<std::unique_ptr<Session>> Session::CreateFromBytes(const std::string& path,
                                                                std::string_view model,
                                                                const OrtSessionOptions* options) {
  const Runtime* runtime = StartedRuntime();
  if (!runtime) return base::Fail(kRuntime, "the runtime is not started");
  std::unique_ptr<Session> session(new Session());
  TRY(Check(runtime->api->CreateSessionFromArray(runtime->env, model.data(), model.size(),
                                                 options, &session->session_)));
  TRY(session->ReadIO(path));
  return session;
}

base::Status Session::ReadIO(const std::string& path) {
  const OrtApi* api = State().runtime.api;
  OrtAllocator* allocator = nullptr;
  TRY(Check(api->GetAllocatorWithDefaultOptions(&allocator)));
  auto name_of = [&](bool input, std::size_t i) -> base::Result<std::string> {
    char* raw = nullptr;
    TRY(Check(input ? api->SessionGetInputName(session_, i, allocator, &raw)
                    : api->SessionGetOutputName(session_, i, allocator, &raw)));
    std::string name = raw ? raw : "";
    if (raw) (void)Check(api->AllocatorFree(allocator, raw));
    return name;
  };

  std::size_t inputs = 0, outputs = 0;
  TRY(Check(api->SessionGetInputCount(session_, &inputs)));
  TRY(Check(api->SessionGetOutputCount(session_, &outputs)));
  if (inputs != 1) {
    return base::Fail(kBadModel, fmt::format("{}: want 1 input, found {}",
                                             std::filesystem::path(path).filename().string(),
                                             inputs));
  }
  std::string input_name = TRY(name_of(true, 0));
  OrtTypeInfo* type_info = nullptr;
  TRY(Check(api->SessionGetInputTypeInfo(session_, 0, &type_info)));
  io_.input = TRY(DescribeTypeInfo(api, type_info, std::move(input_name)));
  for (std::size_t i = 0; i < outputs; ++i) {
    io_.outputs.push_back(TRY(name_of(false, i)));
  }
  return base::Ok();
}

Session::~Session() {
  if (session_) State().runtime.api->ReleaseSession(session_);
}

namespace {

// Flushes denormal floats to zero on this thread while it lives. The face models' activations
// decay into denormals in places, and the processor takes a slow path for every operation on one:
// measured here, it made an embedding seven times slower and a detection half again as slow. The
// runtime's own option for this only reaches its pool threads and the thread that opens the
// session, not the scan workers that run the inferences, so each run sets it for itself and gives
// the thread back as it found it. Values this small change no face found nor any embedding.
class FlushDenormals {
 public:
#if defined(__SSE__)
  FlushDenormals() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | kFlushToZero | kDenormalsAreZero); }
  ~FlushDenormals() { _mm_setcsr(saved_); }

 private:
  static constexpr unsigned kFlushToZero = 0x8000, kDenormalsAreZero = 0x0040;
  unsigned saved_;
#elif defined(__aarch64__)
  FlushDenormals() : saved_(__builtin_aarch64_get_fpcr64()) {
    __builtin_aarch64_set_fpcr64(saved_ | kFlushToZero);
  }
  ~FlushDenormals() { __builtin_aarch64_set_fpcr64(saved_); }

 private:
  static constexpr std::uint64_t kFlushToZero = std::uint64_t{1} << 24;
  std::uint64_t saved_;
#endif
  FlushDenormals(const FlushDenormals&) = delete;
  FlushDenormals& operator=(const FlushDenormals&) = delete;
};

}  // namespace

base::Result<std::vector<Output>> Session::Run(std::span<const std::int64_t> shape,
                                               std::span<float> data,
                                               const std::vector<const char*>& output_names) const {
  const FlushDenormals flush;
  const Runtime& runtime = State().runtime;
  const OrtApi* api = runtime.api;
  OrtValue* input = nullptr;
  TRY(Check(api->CreateTensorWithDataAsOrtValue(runtime.cpu, data.data(), data.size_bytes(),
                                                shape.data(), shape.size(),
                                                ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &input)));
  const char* input_name = io_.input.name.c_str();
  std::vector<OrtValue*> raw(output_names.size(), nullptr);
  auto status = Check(api->Run(session_, nullptr, &input_name, &input, 1, output_names.data(),
                               output_names.size(), raw.data()));
  api->ReleaseValue(input);
  std::vector<Output> outputs;
  outputs.reserve(raw.size());
  for (OrtValue* value : raw) outputs.emplace_back(value);  // owned even when the run failed
  if (!status) return base::Fail(status.error());
  return outputs;
}

}  // namespace faces
