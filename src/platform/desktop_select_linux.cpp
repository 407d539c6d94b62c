#include <dlfcn.h>
#include <sys/mman.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <string>

#include "core/files.h"
#include "core/format.h"
#include "platform/desktop.h"

namespace velmorant::platform {

namespace {

// libxcb through dlopen: the question costs the process nothing when there
// is no display, and libxcb is unloaded again afterwards.
class Xcb {
 public:
  Xcb() : lib_(::dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL)) {
    if (!lib_) return;
    // The chain stops at the first symbol that is not found and leaves the later pointers null, so
    // nothing here may be called unless ok() is true.
    ok_ = find(connect, "xcb_connect") && find(hasError, "xcb_connection_has_error") &&
          find(disconnect, "xcb_disconnect") && find(internAtom, "xcb_intern_atom") &&
          find(internAtomReply, "xcb_intern_atom_reply") &&
          find(getSelectionOwner, "xcb_get_selection_owner") &&
          find(getSelectionOwnerReply, "xcb_get_selection_owner_reply");
  }
  ~Xcb() {
    if (lib_) ::dlclose(lib_);
  }
  Xcb(const Xcb&) = delete;
  Xcb& operator=(const Xcb&) = delete;

  bool ok() const { return ok_; }

  decltype(&::xcb_connect) connect = nullptr;
  decltype(&::xcb_connection_has_error) hasError = nullptr;
  decltype(&::xcb_disconnect) disconnect = nullptr;
  decltype(&::xcb_intern_atom) internAtom = nullptr;
  decltype(&::xcb_intern_atom_reply) internAtomReply = nullptr;
  decltype(&::xcb_get_selection_owner) getSelectionOwner = nullptr;
  decltype(&::xcb_get_selection_owner_reply) getSelectionOwnerReply = nullptr;

 private:
  template <class F>
  bool find(F& fn, const char* symbol) {
    fn = reinterpret_cast<F>(::dlsym(lib_, symbol));
    return fn != nullptr;
  }

  void* lib_;
  bool ok_ = false;
};

}  // namespace

bool systemTrayPresent() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return false;
  Xcb xcb;
  if (!xcb.ok()) return false;
  int screen = 0;
  xcb_connection_t* c = xcb.connect(display, &screen);
  bool present = false;
  if (c && xcb.hasError(c) == 0) {
    // Each screen has a tray selection of its own. With DISPLAY ":0.1", xcb_connect sets screen to
    // 1 and the name becomes "_NET_SYSTEM_TRAY_S1".
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
    auto atomCookie =
        xcb.internAtom(c, 1, static_cast<uint16_t>(selection.size()), selection.c_str());
    if (xcb_intern_atom_reply_t* atom = xcb.internAtomReply(c, atomCookie, nullptr)) {
      if (atom->atom != XCB_ATOM_NONE) {
        auto ownerCookie = xcb.getSelectionOwner(c, atom->atom);
        if (auto* owner = xcb.getSelectionOwnerReply(c, ownerCookie, nullptr)) {
          // A tray manager owns the selection for as long as it runs, so an owner window is the
          // sign of a tray.
          present = owner->owner != XCB_WINDOW_NONE;
          // Replies are allocated with malloc by libxcb and belong to the caller.
          std::free(owner);
        }
      }
      std::free(atom);
    }
  }
  // xcb_connect never returns null; an error connection is disconnected too.
  if (c) xcb.disconnect(c);
  return present;
}

Result<void*> loadLibraryFromMemory(std::string_view name, std::string_view bytes) {
  const std::string label(name);
  UniqueFd fd(::memfd_create(label.c_str(), MFD_CLOEXEC));
  if (!fd.valid()) return Error::Sys("memfd_create", label, errno);
  // The whole library must be in the file before dlopen maps it.
  if (Error e = writeAll(fd.get(), bytes, label)) return e;
  // The mapping made by dlopen keeps the contents; the descriptor can go.
  const std::string path = "/proc/self/fd/" + std::to_string(fd.get());
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return Error::New(velmorant::format("load %s: %s", label, ::dlerror()));
  return handle;
}

Result<void*> loadSymbolFromMemory(std::string_view name, std::string_view bytes,
                                   const char* symbol) {
  auto lib = loadLibraryFromMemory(name, bytes);
  if (!lib) return lib.error();
  void* address = ::dlsym(*lib, symbol);
  if (!address) return Error::New(std::string(symbol) + " not found");
  return address;
}

}  // namespace velmorant::platform
