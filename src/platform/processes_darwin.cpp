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
  buf.remove_prefix(end);
  // The path is followed by NUL padding up to the first argument.
  std::size_t first = buf.find_first_not_of('\0');
  if (first == std::string_view::npos)
    buf = {};
  else
    buf.remove_prefix(first);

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
