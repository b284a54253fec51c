// Stored scan options come from the library file and from the page: any bytes must load into
// usable options, encode to text that loads back to the same options, and drive the skip rules
// without harm.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "scanner/options.h"
#include "scanner/roots.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  scanner::Options options = scanner::LoadOptions(text);
  const std::string encoded = scanner::EncodeOptions(options);
  if (!(scanner::LoadOptions(encoded) == options)) std::abort();
  if (scanner::EncodeOptions(scanner::LoadOptions(encoded)) != encoded) std::abort();

  scanner::Filter filter(options, "/home/u");
  // The input also serves as a path and a name.
  const std::string path = scanner::CleanPath("/r/" + std::string(text));
  (void)filter.WantFile(scanner::BaseName(path));
  (void)filter.SkipDir(path, scanner::BaseName(path), false);
  (void)filter.WantPath("/r", path);
  (void)scanner::Covers("/r", path);
  return 0;
}
