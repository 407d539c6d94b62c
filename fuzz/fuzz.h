// Shared pieces of the fuzz targets (fuzz/<name>_fuzz.cpp). Each target
// defines LLVMFuzzerTestOneInput; built with libFuzzer (dev/fuzz) it explores,
// built with replay_main.cpp (the ordinary build) it replays its seed corpus
// and kept regressions as a unit test. Single-threaded, like libFuzzer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmorant::fuzz {

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A fault the target checks for itself (an escape, a broken round trip):
// prints what happened and aborts, which libFuzzer records as a crash.
[[noreturn]] void fail(std::string_view what, std::string_view detail = {});

// A directory of this process's own under the system's temporary directory,
// made on first use and removed with everything in it when the process ends.
const std::string& scratchRoot();

// Writes the bytes to the file, or fails.
void writeFileOrFail(const std::string& path, std::string_view data);

// Removes everything inside the directory (not the directory itself).
void emptyDirectory(const std::string& dir);

// The text split at line feeds (a trailing empty piece kept).
std::vector<std::string> splitLines(std::string_view text);

}  // namespace velmorant::fuzz
