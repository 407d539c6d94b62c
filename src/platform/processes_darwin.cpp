#include <algorithm>
#include <cstring>

#include "platform/processes.h"

namespace velmorant::platform::darwin {

Result<ProcArgs> parseProcArgs2(std::string_view buf) {
  int argc = 0;
  if (buf.size() < sizeof argc) return Error::New("procargs: buffer too short");
  std::memcpy(&argc, buf.data(), sizeof argc);
  buf.remove_prefix(sizeof argc);
  if (argc < 0) return Error::New("procargs: negative argument count");

  ProcArgs out;
  std::size_t end = buf.find('\0');
  if (end == std::string_view::npos) return Error::New("procargs: executable path not terminated");
  out.executable = std::string(buf.substr(0, end));
  // The kernel pads the path with NULs to a multiple of a 64-bit process's
  // word. Only that padding is skipped: an empty argv[0] is a NUL too, and
  // skipping every NUL would move each argument into its predecessor's place.
  constexpr std::size_t kWord = 8;
  const std::size_t argsAt = std::min((end + 1 + kWord - 1) / kWord * kWord, buf.size());
  std::size_t first = end + 1;
  while (first < argsAt && buf[first] == '\0') ++first;
  buf.remove_prefix(std::min(first, buf.size()));

  for (int i = 0; i < argc; ++i) {
    end = buf.find('\0');
    if (end == std::string_view::npos) return Error::New("procargs: argument not terminated");
    out.args.emplace_back(buf.substr(0, end));
    buf.remove_prefix(end + 1);
  }
  // The environment; a truncated last entry is dropped.
  while ((end = buf.find('\0')) != std::string_view::npos && end > 0) {
    out.env.emplace_back(buf.substr(0, end));
    buf.remove_prefix(end + 1);
  }
  return out;
}

}  // namespace velmorant::platform::darwin
