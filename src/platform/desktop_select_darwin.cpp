#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "core/files.h"
#include "core/format.h"
#include "core/path.h"
#include "platform/desktop.h"

namespace velmorant::platform {

bool systemTrayPresent() { return true; }

Result<void*> loadLibraryFromMemory(std::string_view name, std::string_view bytes) {
  // No anonymous files here: a private temporary file, removed once loaded.
  std::string path = joinPath(tempDirectory(), std::string(name) + ".XXXXXX");
  UniqueFd fd(::mkstemp(path.data()));
  if (!fd.valid()) return Error::Sys("mkstemp", path, errno);
  Error e = writeAll(fd.get(), bytes, path);
  if (!e) e = fd.close(path);
  void* handle = e ? nullptr : ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  (void)::unlink(path.c_str());
  if (e) return e;
  if (!handle) return Error::New(format("load %s: %s", std::string(name), ::dlerror()));
  return handle;
}

}  // namespace velmorant::platform
