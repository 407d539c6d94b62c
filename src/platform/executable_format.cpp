// The executable formats of both systems, known on both: the header checks
// are plain byte reading, and a node's system and machine are parameters.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/files.h"
#include "core/format.h"
#include "platform/executable.h"
#include "platform/platform.h"

namespace velmorant::platform {

namespace {

std::uint32_t readLE(std::string_view s, std::size_t at, std::size_t bytes) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < bytes; ++i) {
    v |= static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
  }
  return v;
}

std::uint32_t readBE32(std::string_view s, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return v;
}

std::string elfMachineName(std::uint32_t machine) {
  switch (machine) {
    case 62: return "amd64";
    case 183: return "arm64";
    case 3: return "386";
    case 40: return "arm";
    default: return velmorant::format("ELF machine %d", machine);
  }
}

std::string machCPUName(std::uint32_t cpu) {
  switch (cpu) {
    case 0x01000007: return "amd64";
    case 0x0100000c: return "arm64";
    case 7: return "386";
    case 12: return "arm";
    default: return velmorant::format("Mach-O CPU type 0x%x", cpu);
  }
}

ExecutableHeader notExecutable(std::string description) {
  ExecutableHeader h;
  h.description = std::move(description);
  return h;
}

ExecutableHeader classifyELF(std::string_view header) {
  constexpr std::size_t kELF64HeaderSize = 64;
  constexpr unsigned char kClass64 = 2, kLittleEndian = 1, kCurrentVersion = 1;
  constexpr unsigned char kABINone = 0, kABILinux = 3;
  constexpr std::uint32_t kTypeExecutable = 2, kTypeShared = 3;  // PIE executables are "shared"
  if (header.size() > 4 && static_cast<unsigned char>(header[4]) == 1) {
    return notExecutable("a 32-bit ELF file");
  }
  if (header.size() > 5 && static_cast<unsigned char>(header[5]) == 2) {
    return notExecutable("a big-endian ELF file");
  }
  if (header.size() < kELF64HeaderSize || static_cast<unsigned char>(header[4]) != kClass64 ||
      static_cast<unsigned char>(header[5]) != kLittleEndian ||
      static_cast<unsigned char>(header[6]) != kCurrentVersion) {
    return notExecutable("a damaged ELF file");
  }
  const std::uint32_t type = readLE(header, 16, 2);
  if (type != kTypeExecutable && type != kTypeShared) {
    return notExecutable(velmorant::format("an ELF file of type %d, not an executable", type));
  }
  const unsigned abi = static_cast<unsigned char>(header[7]);
  if (abi != kABINone && abi != kABILinux) {
    return notExecutable(velmorant::format("an ELF executable for OS ABI %d", abi));
  }
  ExecutableHeader h;
  h.system = "linux";
  h.machine = elfMachineName(readLE(header, 18, 2));
  h.description = velmorant::format("an ELF executable for %s/%s", h.system, h.machine);
  return h;
}

ExecutableHeader classifyUniversal(std::string_view header, bool wide) {
  // A universal file lists a handful of architectures; the same magic opens
  // a Java class file, whose version would read as dozens.
  constexpr std::uint32_t kMaxArchitectures = 16;
  const std::uint32_t count = header.size() >= 8 ? readBE32(header, 4) : 0;
  if (count > kMaxArchitectures) return notExecutable("an unknown format");
  if (count == 0) return notExecutable("a universal Mach-O file without slices");
  const std::size_t entrySize = wide ? 32 : 20;
  if (header.size() < 8 + count * entrySize) {
    return notExecutable("a universal Mach-O file whose list of slices is cut short");
  }
  ExecutableHeader h;
  h.system = "darwin";
  h.universal = true;
  std::string list;
  for (std::uint32_t i = 0; i < count; ++i) {
    h.slices.push_back(machCPUName(readBE32(header, 8 + i * entrySize)));
    list += (i ? ", " : "") + h.slices.back();
  }
  h.description = "a universal Mach-O file with the slices " + list;
  return h;
}

ExecutableHeader classifyMachO(std::string_view header) {
  constexpr std::uint32_t kTypeExecute = 2;
  if (header.size() < 32) return notExecutable("a damaged Mach-O file");
  const std::uint32_t type = readLE(header, 12, 4);
  if (type != kTypeExecute) {
    return notExecutable(velmorant::format("a Mach-O file of type %d, not an executable", type));
  }
  ExecutableHeader h;
  h.system = "darwin";
  h.machine = machCPUName(readLE(header, 4, 4));
  h.description = velmorant::format("a thin Mach-O executable for %s/%s", h.system, h.machine);
  return h;
}

}  // namespace

ExecutableHeader classifyExecutableHeader(std::string_view header) {
  if (header.empty()) return notExecutable("an empty file");
  if (header.starts_with("\x7f" "ELF")) return classifyELF(header);
  if (header.size() >= 4) {
    const std::uint32_t le = readLE(header, 0, 4), be = readBE32(header, 0);
    if (le == 0xfeedfacf) return classifyMachO(header);
    if (le == 0xfeedface) return notExecutable("a 32-bit Mach-O file");
    if (be == 0xfeedface || be == 0xfeedfacf) return notExecutable("a big-endian Mach-O file");
    if (be == 0xcafebabe || be == 0xcafebabf) return classifyUniversal(header, be == 0xcafebabf);
  }
  if (header.starts_with("PK\x03\x04")) return notExecutable("a ZIP archive");
  if (header.starts_with("#!")) return notExecutable("a script");
  return notExecutable("an unknown format");
}

std::string executableRefusal(std::string_view header, std::string_view system,
                              std::string_view machine) {
  const ExecutableHeader h = classifyExecutableHeader(header);
  if (h.system != system) return h.description;
  if (h.universal) return h.description + ", not a thin executable";
  if (h.machine != machine) return h.description;
  return {};
}

Result<std::string> readExecutableHeader(const std::string& path) {
  auto f = openFile(path, O_RDONLY | O_CLOEXEC);
  if (!f) return f.error();
  std::string header(kExecutableHeaderBytes, '\0');
  std::size_t got = 0;
  while (got < header.size()) {
    ssize_t n = ::read(f->get(), header.data() + got, header.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::Sys("read", path, errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  header.resize(got);
  return header;
}

Error checkNativeExecutable(const std::string& path) {
  auto header = readExecutableHeader(path);
  if (!header) return header.error();
  const std::string refusal = executableRefusal(*header, osName(), archName());
  if (refusal.empty()) return {};
  return errorf("%s is not a %s/%s executable (%s)", path, osName(), archName(), refusal);
}

}  // namespace velmorant::platform
