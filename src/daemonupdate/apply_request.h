// What the daemon updater hands to the self-update coordinator: a verified
// new daemon executable and its version. Plain data; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "core/queue.h"

namespace velmorant::daemonupdate {

struct ApplyRequest {
  std::int64_t Version = 0;
  // The verified executable on disk.
  std::string Path;
  // The manifest's SHA-256 of it; empty when the manifest gave none. Checked
  // again right before the executable is started.
  std::string SHA256;
};

using ApplyQueue = Queue<ApplyRequest>;

}  // namespace velmorant::daemonupdate
