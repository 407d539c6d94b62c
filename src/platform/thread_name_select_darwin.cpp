#include <pthread.h>

#include <string>

#include "platform/thread_name.h"

namespace velmorant::platform {

void nameCurrentThread(std::string_view name) {
  // macOS names only the calling thread, up to 63 bytes.
  std::string cut(name.substr(0, 63));
  (void)::pthread_setname_np(cut.c_str());
}

}  // namespace velmorant::platform
