// The executable formats of both systems, known on both: the header checks
// are plain byte reading, and each system's choice lives in its select file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/files.h"
#include "core/format.h"
#include "platform/executable.h"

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

}  // namespace

bool isELFExecutable(std::string_view header, std::uint16_t elfMachine) {
  constexpr std::size_t kELF64HeaderSize = 64;
  constexpr unsigned char kClass64 = 2, kLittleEndian = 1, kCurrentVersion = 1;
  constexpr std::uint32_t kTypeExecutable = 2, kTypeShared = 3;  // PIE executables are "shared"
  if (header.size() < kELF64HeaderSize || header.substr(0, 4) != "\x7f" "ELF") return false;
  if (static_cast<unsigned char>(header[4]) != kClass64 ||
      static_cast<unsigned char>(header[5]) != kLittleEndian ||
      static_cast<unsigned char>(header[6]) != kCurrentVersion) {
    return false;
  }
  const std::uint32_t type = readLE(header, 16, 2);
  if (type != kTypeExecutable && type != kTypeShared) return false;
  return readLE(header, 18, 2) == elfMachine;
}

bool isMachOExecutable(std::string_view header, std::uint32_t machCPUType) {
  constexpr std::uint32_t kMagic64 = 0xfeedfacf;  // as read little-endian
  constexpr std::uint32_t kFatMagic = 0xcafebabe, kFatMagic64 = 0xcafebabf;  // big-endian
  constexpr std::uint32_t kTypeExecute = 2;
  // A universal file lists a handful of architectures; the same magic opens
  // a Java class file, whose version would read as dozens.
  constexpr std::uint32_t kMaxArchitectures = 16;
  if (header.size() >= 32 && readLE(header, 0, 4) == kMagic64) {
    return readLE(header, 4, 4) == machCPUType && readLE(header, 12, 4) == kTypeExecute;
  }
  if (header.size() < 8) return false;
  const std::uint32_t magic = readBE32(header, 0);
  if (magic != kFatMagic && magic != kFatMagic64) return false;
  const std::uint32_t count = readBE32(header, 4);
  if (count == 0 || count > kMaxArchitectures) return false;
  const std::size_t entrySize = magic == kFatMagic64 ? 32 : 20;
  if (header.size() < 8 + count * entrySize) return false;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (readBE32(header, 8 + i * entrySize) == machCPUType) return true;
  }
  return false;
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

std::string describeExecutableHeader(std::string_view header) {
  if (header.empty()) return "an empty file";
  if (header.starts_with("\x7f" "ELF")) return "an ELF file for another machine";
  if (header.size() >= 4) {
    const std::uint32_t le = readLE(header, 0, 4), be = readBE32(header, 0);
    if (le == 0xfeedfacf || le == 0xfeedface || be == 0xcafebabe || be == 0xcafebabf) {
      return "a Mach-O file for another machine";
    }
  }
  if (header.starts_with("PK\x03\x04")) return "a ZIP archive";
  if (header.starts_with("#!")) return "a script";
  return "an unknown format";
}

}  // namespace velmorant::platform
