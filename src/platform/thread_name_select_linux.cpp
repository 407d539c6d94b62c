#include <pthread.h>

#include <string>

#include "platform/thread_name.h"

namespace velmorant::platform {

void nameCurrentThread(std::string_view name) {
  // The kernel refuses names longer than 15 bytes instead of cutting them.
  std::string cut(name.substr(0, 15));
  (void)::pthread_setname_np(::pthread_self(), cut.c_str());
}

}  // namespace velmorant::platform
