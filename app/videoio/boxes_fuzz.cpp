// Any bytes through the MP4 location walk: it must end, read only in range and never crash.
#include <cstddef>
#include <cstdint>

#include "videoio/videoio.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  videoio::MemoryReader reader({data, size});
  (void)videoio::LocationFrom(reader, size);
  if (size >= 4) {
    (void)videoio::FindBox(reader, 0, size,
                           std::string_view(reinterpret_cast<const char*>(data), 4));
  }
  return 0;
}
