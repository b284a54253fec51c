// The page's own files (frontend/dist), compiled into the program as a GResource at build time.
#pragma once

#include <optional>
#include <string_view>

#include "shell/http.h"

namespace shell {

// The embedded file for a request path ("/" is index.html), with its content type; a 404 answer
// for a path that names no embedded file. Thread-safe.
Response EmbeddedFile(const Request& request);

// The content type of a page file by its name ("index.html", "app.js").
std::string_view PageContentType(std::string_view name);

}  // namespace shell
