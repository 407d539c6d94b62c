// The running executable's path, and what an executable file's header says
// it is. Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace velmorant::platform {

// An absolute path (a relative start path is joined to the working directory
// the process had at its start); symbolic links may remain.
Result<std::string> executablePath();

// How many of a file's first bytes checkNativeExecutable reads.
inline constexpr std::size_t kExecutableHeaderBytes = 4096;

// Whether the header (a file's first bytes) begins a 64-bit little-endian
// ELF executable (position-independent or not) for the machine `elfMachine`
// (e_machine: 62 x86-64, 183 AArch64).
bool isELFExecutable(std::string_view header, std::uint16_t elfMachine);

// Whether the header begins a Mach-O executable for the CPU `machCPUType`
// (0x01000007 x86-64, 0x0100000c arm64): a thin 64-bit one, or a universal
// (fat) file that lists that CPU among its architectures.
bool isMachOExecutable(std::string_view header, std::uint32_t machCPUType);

// The first kExecutableHeaderBytes of the file (fewer when it is shorter).
Result<std::string> readExecutableHeader(const std::string& path);

// What a header that is no executable for this machine holds instead, for
// messages: "an ELF file for another machine", "a Mach-O file for another
// machine", "a ZIP archive", "a script", "an empty file", "an unknown format".
std::string describeExecutableHeader(std::string_view header);

// Whether the file is an executable this system starts for this build's
// machine: ELF on Linux, Mach-O (thin or universal) on macOS, by its header.
// Errors: the file's open and read errors, and "%s is not a %s/%s
// executable (%s)" naming the file, system, architecture and what the header
// showed instead.
Error checkNativeExecutable(const std::string& path);

}  // namespace velmorant::platform
