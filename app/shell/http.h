// The request and response of the program's asset routes, as the shell hands them over from its
// `quelma://` scheme and from the loopback media server. Plain values, free of GTK and libsoup,
// so that the handlers behind them can be tested without a display.
//
// A response carries its body either as bytes in memory or as a slice of an open file that the
// shell streams (so that a video is never read whole into memory); the response owns that file
// and closes it when it goes away. Move-only.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fd.h"

namespace shell {

struct Header {
  std::string name;
  std::string value;
};

inline bool EqualFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

struct Request {
  std::string method = "GET";
  std::string path;  // percent-decoded, beginning with "/"; no query
  std::vector<Header> headers;

  // The first header of that name (case-insensitive), or null.
  const std::string* Find(std::string_view name) const {
    for (const auto& h : headers) {
      if (EqualFold(h.name, name)) return &h.value;
    }
    return nullptr;
  }
};

// An open file descriptor that closes itself.
using FileDescriptor = base::Fd;

struct Response {
  int status = 200;
  std::vector<Header> headers;
  // The body: `body` unless `file` is valid, in which case `length` bytes of `file` from `offset`.
  std::string body;
  FileDescriptor file;
  std::int64_t offset = 0;
  std::int64_t length = 0;
  // HEAD: headers only (Content-Length still tells the size).
  bool head_only = false;

  const std::string* Find(std::string_view name) const {
    for (const auto& h : headers) {
      if (EqualFold(h.name, name)) return &h.value;
    }
    return nullptr;
  }
  void Set(std::string name, std::string value) {
    for (auto& h : headers) {
      if (EqualFold(h.name, name)) {
        h.value = std::move(value);
        return;
      }
    }
    headers.push_back({std::move(name), std::move(value)});
  }
  void Remove(std::string_view name) {
    std::erase_if(headers, [&](const Header& h) { return EqualFold(h.name, name); });
  }
  std::int64_t BodySize() const {
    return file.open() ? length : static_cast<std::int64_t>(body.size());
  }
};

// The program's hook in front of the embedded page files: an answer, or nothing to pass the
// request on. Called on worker threads, concurrently.
using AssetHandler = std::function<std::optional<Response>(const Request&)>;

}  // namespace shell
