// The face models are read at every start: whatever their bytes, freeing the input's sides either
// rewrites exactly those sides, keeping every length, or leaves the bytes untouched, and writing
// out PReLUs gives a model with none left to write out, or nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "faces/model_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string before(reinterpret_cast<const char*>(data), size);
  if (const auto expanded = faces::ExpandPRelu(before)) {
    if (expanded->empty() || faces::ExpandPRelu(*expanded)) std::abort();
  }
  std::string bytes = before;
  const auto freed = faces::FreeInputSides(bytes);
  if (bytes.size() != before.size()) std::abort();
  if (!freed && bytes != before) std::abort();
  if (freed) {
    if (freed->height < 128 || freed->height > 16383 || freed->width < 128 ||
        freed->width > 16383) {
      std::abort();
    }
    std::size_t changed = 0;
    for (std::size_t i = 0; i < size; ++i) changed += bytes[i] != before[i] ? 1 : 0;
    if (changed > 6) std::abort();
  }
  return 0;
}
