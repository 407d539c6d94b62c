// Lexical path handling with "/" separators. Never touches the file system;
// relative paths stay relative. Pure functions, any thread.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace velmorant {

// Collapses repeated separators, drops "." elements, removes each inner ".."
// with the element before it, drops ".." at the start of a rooted path, keeps
// it at the start of a relative one, removes a trailing separator; "" gives ".".
std::string cleanPath(std::string_view path);

// The non-empty elements joined with "/" and cleaned; all empty gives "".
std::string joinPathList(std::initializer_list<std::string_view> elems);

template <class... S>
std::string joinPath(const S&... elems) {
  return joinPathList({std::string_view(elems)...});
}

// The last element after cleaning: "/" for the root, "." for an empty path.
std::string baseName(std::string_view path);
// Everything but the last element, cleaned ("." when there is none).
std::string dirName(std::string_view path);

bool isAbsPath(std::string_view path);

}  // namespace velmorant
