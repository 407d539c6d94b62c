// The process entry: declares the flags, picks exactly one mode and turns its
// outcome into an exit status. Runs on the main thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/flags.h"

namespace velmorant::app {

// The name the executable calls itself in its messages, whatever it was started as.
inline constexpr const char* kProgramName = "velmorant-setup";

struct Options {
  std::string daemon;
  bool openBrowser = false;
  bool selfUpdate = false;
  std::string selfUpdatePayload;
  std::string selfUpdateVersion;
  std::int64_t selfUpdateParentPid = 0;
  std::string install;
  std::string registerRoot;
};

// Declares the command line's flags, each writing into its field of o.
void declareFlags(FlagSet& flags, Options& o);

// Runs the process for the arguments after the program name; returns the
// exit status. Messages go to standard error.
int run(const std::vector<std::string>& args);

}  // namespace velmorant::app
