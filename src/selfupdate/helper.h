// The self-update helper: a short-lived process of the new daemon version
// that stops the running daemon in order, puts itself in place as the
// canonical daemon executable, records the new version and starts the new
// daemon; when that one does not stay up, it puts the previous executable and
// records back and starts the previous daemon. Runs on the main thread of its
// own process; blocks.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/format.h"

namespace velmorant::selfupdate {

struct HelperSettings {
  // How long the old daemon may take to stop and let go of the install root.
  Duration lockWait = std::chrono::seconds(60);
  Duration lockPoll = std::chrono::milliseconds(100);
  // A new daemon that ends within this time is taken as failed.
  Duration watch = std::chrono::milliseconds(1500);
  // How long a rename onto the canonical path is retried, and how often.
  Duration replaceDeadline = std::chrono::seconds(90);
  Duration replaceRetry = std::chrono::seconds(1);
};

// The -self-update mode; returns the process exit status (2: refused before
// anything was touched, 1: failed, 0: the new daemon runs).
int runSelfUpdate(const std::string& installRoot, const std::string& payloadPath,
                  std::int64_t version, std::int64_t parentPid,
                  const HelperSettings& settings = {});

// The command line the running daemon starts the helper with: a contract
// between versions, which every build accepts.
std::vector<std::string> selfUpdateArguments(const std::string& installRoot, std::int64_t parentPid,
                                             const std::string& payloadPath, std::int64_t version);

// Where the executable that was replaced last is kept: beside the target.
std::string previousExecutablePath(const std::string& target);

// Copies source to a new temporary file beside target (0600 while written,
// then 0755), keeps the current target as its previous executable and renames
// the copy over the target, so the target path always names a whole
// executable. A rename that fails is retried every replaceRetry until
// replaceDeadline, then its error is returned.
Error replaceDaemonBinary(const std::string& target, const std::string& source,
                          const HelperSettings& settings = {});

// Puts the previous executable back over the target.
Error restorePreviousDaemonBinary(const std::string& target);

}  // namespace velmorant::selfupdate
