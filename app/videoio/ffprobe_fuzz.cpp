// Any text as ffprobe output: an answer or an error, never a crash or an escaping exception.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "videoio/videoio.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)videoio::ParseFFProbe(text);
  (void)videoio::ParseCodecs(text);
  (void)videoio::ParseCreated(text);
  (void)videoio::ParseISO6709(text);
  return 0;
}
