// Error kinds of face analysis. Messages carry the texts the person sees; these kinds let callers
// tell the few cases apart that they act on.
#pragma once

#include "base/error.h"

namespace faces {

// The runtime library or the environment could not be started; permanent for the process.
inline constexpr base::ErrorKind kRuntime{"onnxruntime"};
// A model file does not have the inputs or outputs this program needs.
inline constexpr base::ErrorKind kBadModel{"bad model"};
// A model produced NaN or infinite values where a number was needed.
inline constexpr base::ErrorKind kNonFinite{"non-finite output"};

}  // namespace faces
