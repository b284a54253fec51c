// Hostile bytes through the path cleaner and the UTF-8 repair: no crash, no read out of bounds,
// and the promises of both hold for every input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/path.h"
#include "base/utf8.h"

namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  std::string clean = base::CleanPath(input);
  Require(!clean.empty());
  Require(base::CleanPath(clean) == clean);  // idempotent
  Require(clean.find("//") == std::string::npos);
  Require(clean == "/" || clean.back() != '/');
  Require(base::IsAbsPath(clean) == base::IsAbsPath(input));
  // Elements: never "." (unless the whole path is "."), ".." only as a leading run of a
  // relative path.
  bool leading = !base::IsAbsPath(clean);
  size_t start = base::IsAbsPath(clean) ? 1 : 0;
  while (start < clean.size()) {
    size_t end = clean.find('/', start);
    if (end == std::string::npos) end = clean.size();
    std::string_view element(clean.data() + start, end - start);
    Require(element != "." || clean == ".");
    if (element == "..") {
      Require(leading);
    } else {
      leading = false;
    }
    start = end + 1;
  }

  std::string valid = base::ValidUtf8(input);
  Require(base::IsValidUtf8(valid));
  Require(base::IsValidUtf8(input) == (valid == input));
  Require(valid.size() <= 3 * input.size());
  return 0;
}
