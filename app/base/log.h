// Plain log lines: one line to standard error, prefixed by the part's name
// ("scan: cannot read \"/x\": ..."). Thread-safe: each line is written with one call.
#pragma once

#include <string_view>

#include <fmt/format.h>

namespace base {

void LogLine(std::string_view part, std::string_view text);

template <typename... Args>
void Log(std::string_view part, fmt::format_string<Args...> format, Args&&... args) {
  LogLine(part, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace base
