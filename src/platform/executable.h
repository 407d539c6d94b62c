// The running executable's path, and what an executable file's header says
// it is. Any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace velmorant::platform {

// An absolute path (a relative start path is joined to the working directory
// the process had at its start); symbolic links may remain.
Result<std::string> executablePath();

// How many of a file's first bytes checkNativeExecutable reads.
inline constexpr std::size_t kExecutableHeaderBytes = 4096;

// The first kExecutableHeaderBytes of the file (fewer when it is shorter).
Result<std::string> readExecutableHeader(const std::string& path);

// A system and machine a daemon is built for, as reports name them.
struct NodePlatform {
  std::string_view system, machine;
};
// Every platform the daemon channel serves.
inline constexpr std::array<NodePlatform, 3> kNodePlatforms = {
    NodePlatform{"linux", "amd64"}, NodePlatform{"darwin", "amd64"},
    NodePlatform{"darwin", "arm64"}};

// What a file's header (its first bytes) says the file is.
struct ExecutableHeader {
  // "linux" for a 64-bit little-endian ELF executable (position-independent
  // or not), "darwin" for a 64-bit Mach-O executable or a universal Mach-O
  // file; empty for anything else.
  std::string system;
  // A thin executable's machine: "amd64", "arm64", or how the header names
  // another one ("386", "ELF machine 40", "Mach-O CPU type 0x12"); empty for
  // a universal file and for what is no executable.
  std::string machine;
  // A universal Mach-O file: the machine of each slice, in the file's order.
  bool universal = false;
  std::vector<std::string> slices;
  // What the file is, for messages: "an ELF executable for linux/amd64",
  // "a thin Mach-O executable for darwin/arm64", "a universal Mach-O file
  // with the slices amd64, arm64", or why it is no executable: "a script",
  // "a ZIP archive", "a 32-bit ELF file", "a Mach-O file of type 6, not an
  // executable", "an empty file", "an unknown format".
  std::string description;
};
ExecutableHeader classifyExecutableHeader(std::string_view header);

// Why a node of `system` and `machine` refuses a daemon file with this
// header, or an empty text when it takes it. A node takes only a thin
// executable of its own system and machine: a universal file would be run as
// one slice by the self-update and as another by launchd at the next login,
// against a Python environment built for the first.
std::string executableRefusal(std::string_view header, std::string_view system,
                              std::string_view machine);

// Whether the file is what this build takes as its daemon: the executable
// refusal for this system and machine, by the file's header. Errors: the
// file's open and read errors, and "%s is not a %s/%s executable (%s)" naming
// the file, system, architecture and the reason.
Error checkNativeExecutable(const std::string& path);

}  // namespace velmorant::platform
