#include <dlfcn.h>

#include "platform/desktop.h"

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

}  // namespace velmorant::platform
