/*
 * Answers page requests from files compiled into the program. The request path is screened for
 * "..", put behind a fixed resource prefix and looked up; a hit is copied into a response whose
 * content type comes from the name's ending, and a miss becomes a plain 404.
 */
#include "shell/assets.h"

#include <gio/gio.h>

#include <mutex>
#include <utility>

extern "C" GResource* quelma_assets_get_resource(void);
extern "C" void quelma_assets_register_resource(void);

namespace shell {

namespace {

constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".ico", "image/x-icon"},
    {".woff2", "font/woff2"},
    {".woff", "font/woff"},
    {".ttf", "font/ttf"},
    {".pbf", "application/x-protobuf"},
    {".wasm", "application/wasm"},
    {".txt", "text/plain; charset=utf-8"},
};

Response NotFoundPage() {
  Response r;
  r.status = 404;
  r.Set("Content-Type", "text/plain; charset=utf-8");
  r.body = "404 page not found\n";
  return r;
}

}  // namespace

std::string_view PageContentType(std::string_view name) {
  for (const auto& [ext, type] : kTypes) {
    // The size test comes first because the subtraction is unsigned: for "a" and ".html", 1 - 5
    // would wrap and substr would throw. The match is case-sensitive, and the leading dot keeps
    // "app.mjs" from matching ".js".
    if (name.size() >= ext.size() && name.substr(name.size() - ext.size()) == ext) return type;
  }
  return "application/octet-stream";
}

Response EmbeddedFile(const Request& request) {
  std::string_view path = request.path;
  if (path.empty() || path == "/") path = "/index.html";
  // Resource paths never hold "..": a path with it simply names nothing.
  if (path.find("/../") != std::string_view::npos || path.ends_with("/..")) return NotFoundPage();
  std::string key = "/quelma/dist";
  key += path;
  static std::once_flag registered;
  // Concurrent first requests wait here until registration has finished, so no lookup runs before
  // it.
  std::call_once(registered, quelma_assets_register_resource);
  GBytes* bytes = g_resource_lookup_data(quelma_assets_get_resource(), key.c_str(),
                                         G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (bytes == nullptr) return NotFoundPage();
  gsize size = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  Response r;
  r.Set("Content-Type", std::string(PageContentType(path)));
  r.Set("Cache-Control", "no-cache");
  // The data belongs to `bytes`, so it is copied before the unref. HEAD fills the body too, which
  // lets BodySize() report the real length.
  r.body.assign(data, size);
  g_bytes_unref(bytes);
  r.head_only = request.method == "HEAD";
  return r;
}

}  // namespace shell
