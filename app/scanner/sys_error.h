// File-system errors in the system's wording: "stat /x: no such file or directory". A missing
// file has the kind kNotFound, so callers can tell "gone" from "cannot read".
#pragma once

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "base/error.h"

namespace scanner {

inline base::Error SysError(std::string_view op, std::string_view path, int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  const base::ErrorKind& kind = err == ENOENT ? base::kNotFound : base::kGeneric;
  return base::Error(kind, fmt::format("{} {}: {}", op, path, text));
}

}  // namespace scanner
