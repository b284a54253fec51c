// Slash-separated path text, handled purely lexically (no file system access), with the same
// results as Go's path/filepath on Unix. Paths stored in the library (roots, photos, folders) are
// compared as text, so every path that goes into the database passes through CleanPath first.
//
// All functions are pure and thread-safe.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace base {

// The shortest path naming the same file by purely lexical processing: repeated slashes become
// one, "." elements go, each ".." goes with the element before it, ".." at the start of a rooted
// path goes; no trailing slash except for "/" itself. The empty path becomes ".".
std::string CleanPath(std::string_view path);

// The non-empty elements joined with "/" and cleaned; "" when every element is empty.
std::string JoinPath(std::initializer_list<std::string_view> elements);

// Everything but the last element, cleaned ("/a/b" -> "/a", "a" -> ".", "" -> ".").
std::string DirPath(std::string_view path);

// The last element after trailing slashes are dropped ("/a/b/" -> "b", "" -> ".", "///" -> "/").
std::string BasePath(std::string_view path);

// True when the path begins with "/".
bool IsAbsPath(std::string_view path);

}  // namespace base
