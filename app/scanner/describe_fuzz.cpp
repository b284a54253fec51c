// File names and decoded pixels come from the person's disks: any name must give a date within
// the accepted ranges or none, and any bitmap (even one whose buffer is shorter than its size
// claims) must be judged and hashed without harm.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "imageio/imageio.h"
#include "scanner/describe.h"
#include "scanner/name_dates.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string name(reinterpret_cast<const char*>(data), size);
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  if (auto date = scanner::NameDate("/p/" + name, now)) {
    // 1990-01-01 minus a day for any time zone, and at most two days ahead.
    if (date->time_since_epoch().count() < 631065600 || *date > now + std::chrono::hours(48)) {
      std::abort();
    }
  }
  imageio::Meta meta;
  meta.Comment = name;
  (void)scanner::Screenshot("/p/" + name, meta);

  if (size >= 2) {
    imageio::Bitmap picture;
    picture.width = data[0] % 40;
    picture.height = data[1] % 40;
    picture.pixels.assign(data + 2, data + size);
    (void)scanner::LooksDrawn(picture);
    const std::uint64_t hash = scanner::VisualHash(picture);
    const bool sized = picture.width >= 9 && picture.height >= 8 &&
                       picture.pixels.size() >= size_t{4} * picture.width * picture.height;
    if ((hash != 0) != sized) std::abort();
  }
  return 0;
}
