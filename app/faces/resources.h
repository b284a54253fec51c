// Where the face models and the ONNX Runtime library are found. The folder holds the runtime
// ("libonnxruntime.so"), the detector ("yunet.onnx") and an embedder: "sface.onnx" where SFace
// could be had, else "mobilefacenet.onnx", which the fetch script installs everywhere. When both
// are there SFace is used. Stateless; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace faces {

inline constexpr char kRuntimeLibrary[] = "libonnxruntime.so";
inline constexpr char kDetectorModel[] = "yunet.onnx";
inline constexpr char kSFaceModel[] = "sface.onnx";
inline constexpr char kMobileFaceNetModel[] = "mobilefacenet.onnx";
// The error text when no folder holds the resources (kind base::kNotFound).
inline constexpr char kModelsNotFound[] = "face models not found: run scripts/fetch-resources.sh";

// One folder to try. Folders found by walking up from the working folder must also be safe to
// load native code from (see SafeToLoad), since anyone may have put them there.
struct ResourceCandidate {
  std::string folder;
  bool from_walk = false;
  friend bool operator==(const ResourceCandidate&, const ResourceCandidate&) = default;
};

// The folders to try, in order: `env_value` (QUELMA_RESOURCES) when not empty, unchanged; when
// the executable is known, the folders its own layouts put beside it: <exe dir>/../Resources (an
// application bundle), <exe dir>/../lib/quelma (installed, as /usr/bin/quelma with
// /usr/lib/quelma), <exe dir>/../resources/<arch> and <exe dir>/../resources (the build tree,
// build/quelma beside the repository's resources); then for the working folder and each ancestor
// up to the root: <folder>/resources/<arch> and <folder>/resources.
std::vector<ResourceCandidate> ResourceCandidates(const std::string& env_value,
                                                  const std::optional<std::string>& exe_path,
                                                  const std::optional<std::string>& working_folder);

// The file name of the embedder to use from `folder`: kSFaceModel when it is there, else
// kMobileFaceNetModel when that is there (links followed, folders do not count), else nothing.
std::optional<std::string> EmbedderModel(const std::string& folder);

// True when the runtime, the detector and an embedder (EmbedderModel) are in `folder`.
bool HasAll(const std::string& folder);

// OK when the runtime library in `folder` and the folder itself belong to this user or root and
// cannot be written by others; otherwise an error saying which one fails.
base::Status SafeToLoad(const std::string& folder);

// The first candidate (from the environment, /proc/self/exe and the working folder) that holds
// what HasAll asks for, lexically cleaned. Fails (kind base::kNotFound) with "face models not found:
// run scripts/fetch-resources.sh".
base::Result<std::string> FindResources();

// FindResources over an explicit candidate list; walk candidates that hold the files but are
// not SafeToLoad are passed over with a log line.
base::Result<std::string> FirstResourceFolder(const std::vector<ResourceCandidate>& candidates);

// Lexically normalised, without a trailing separator (except for "/").
std::string CleanPath(const std::string& path);

}  // namespace faces
