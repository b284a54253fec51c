#include "base/log.h"

#include <unistd.h>

#include <string>

namespace base {

void LogLine(std::string_view part, std::string_view text) {
  std::string line;
  line.reserve(part.size() + text.size() + 3);
  line.append(part).append(": ").append(text);
  for (char& c : line) {
    if (c == '\n') c = ' ';  // one event, one line
  }
  line.push_back('\n');
  // One write keeps lines from different threads whole.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace base
