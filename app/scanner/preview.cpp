/*
 * Joins folder and id into a file path, adding a slash only where the folder lacks one.
 */
#include "scanner/preview.h"

#include <fmt/format.h>

namespace scanner {

std::string PreviewPath(std::string_view dir, int64_t id) {
  // The empty test comes first because back() on an empty view is undefined.
  if (!dir.empty() && dir.back() == '/') return fmt::format("{}{}.jpg", dir, id);
  return fmt::format("{}/{}.jpg", dir, id);
}

}  // namespace scanner
