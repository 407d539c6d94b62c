// The name of a thread as tools see it (ps -L, top -H, /proc/PID/task/*/comm,
// debuggers): each long-lived worker of the daemon names itself, so its
// wake-ups and time can be told apart from the others'.
// Threading: names the calling thread only.
#pragma once

#include <string_view>

namespace velmorant::platform {

// Linux keeps the first 15 bytes; a name that cannot be set is left as it was.
void nameCurrentThread(std::string_view name);

}  // namespace velmorant::platform
