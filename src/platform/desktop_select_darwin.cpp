#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "core/files.h"
#include "core/format.h"
#include "core/path.h"
#include "platform/desktop.h"
#include "platform/executable.h"

namespace velmorant::platform {

// The menu bar is there in a GUI login session. A daemon started before
// login or over ssh has no window server to reach, and Qt would end the
// process; CoreGraphics tells, loaded for the question only (Qt maps it
// anyway once it runs).
bool systemTrayPresent() {
  void* cg = ::dlopen("/System/Library/Frameworks/CoreGraphics.framework/CoreGraphics",
                      RTLD_LAZY | RTLD_LOCAL);
  if (!cg) return false;
  using CopySession = const void* (*)();
  using Release = void (*)(const void*);
  auto copySession = reinterpret_cast<CopySession>(::dlsym(cg, "CGSessionCopyCurrentDictionary"));
  auto release = reinterpret_cast<Release>(::dlsym(cg, "CFRelease"));
  const void* session = copySession ? copySession() : nullptr;
  if (session && release) release(session);
  return session != nullptr;
}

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
  if (!handle) return Error::New(velmorant::format("load %s: %s", std::string(name), ::dlerror()));
  return handle;
}

Result<void*> loadQtModule(std::string_view fileName, std::string_view /*bytes*/) {
  auto exe = executablePath();
  if (!exe) return exe.error();
  const std::string path = darwin::bundledModulePath(*exe, fileName);
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return Error::New(velmorant::format("load %s: %s", path, ::dlerror()));
  return handle;
}

}  // namespace velmorant::platform
