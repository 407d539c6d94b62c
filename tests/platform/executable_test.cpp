// Telling executables for a machine from other files by their header.
#include "platform/executable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/files.h"
#include "platform/platform.h"
#include "testutil/tempdir.h"

namespace velmorant::platform {
namespace {

constexpr std::uint16_t kELFx86 = 62, kELFArm = 183;
constexpr std::uint32_t kMachx86 = 0x01000007, kMachArm = 0x0100000c;

std::string le32(std::uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s += static_cast<char>(v >> (8 * i) & 0xff);
  return s;
}
std::string be32(std::uint32_t v) {
  std::string s;
  for (int i = 3; i >= 0; --i) s += static_cast<char>(v >> (8 * i) & 0xff);
  return s;
}

// An ELF header: 64-bit little-endian, the given type and machine.
std::string elf(std::uint16_t type, std::uint16_t machine, char cls = 2, char data = 1,
                char abi = 0) {
  std::string h = std::string("\x7f" "ELF", 4) + cls + data + '\x01' + abi;
  h.resize(16, '\0');
  h += static_cast<char>(type & 0xff);
  h += static_cast<char>(type >> 8);
  h += static_cast<char>(machine & 0xff);
  h += static_cast<char>(machine >> 8);
  h.resize(64, '\0');
  return h;
}

// A thin 64-bit Mach-O header of the given CPU and file type.
std::string machO(std::uint32_t cpu, std::uint32_t fileType = 2) {
  std::string h = le32(0xfeedfacf) + le32(cpu) + le32(3) + le32(fileType);
  h.resize(32, '\0');
  return h;
}

// A universal file's header listing the CPUs (fat_arch or fat_arch_64).
std::string fat(std::vector<std::uint32_t> cpus, bool wide = false) {
  std::string h = be32(wide ? 0xcafebabf : 0xcafebabe) + be32(static_cast<std::uint32_t>(cpus.size()));
  for (auto cpu : cpus) {
    std::string entry = be32(cpu) + be32(3);
    entry.resize(wide ? 32 : 20, '\0');
    h += entry;
  }
  return h;
}

// Each header as the classification reads it, and which supported node
// takes it as its daemon file: only a thin executable of the node's own
// system and machine.
TEST(ExecutableHeader, ClassifiedAndTakenOnlyByItsOwnNode) {
  // A Java class file opens with the universal magic; its version reads as
  // dozens of architectures.
  const std::string javaClass = be32(0xcafebabe) + be32(0x00000034) + std::string(64, '\x07');
  struct Case {
    std::string name, header;
    std::string system, machine, slices, description;
    std::string takenBy;  // "linux/amd64", "darwin/amd64", "darwin/arm64" or ""
  } cases[] = {
      {"ELF executable", elf(2, kELFx86), "linux", "amd64", "",
       "an ELF executable for linux/amd64", "linux/amd64"},
      {"ELF position-independent", elf(3, kELFx86), "linux", "amd64", "",
       "an ELF executable for linux/amd64", "linux/amd64"},
      {"ELF of another machine", elf(3, kELFArm), "linux", "arm64", "",
       "an ELF executable for linux/arm64", ""},
      {"ELF of an unnamed machine", elf(2, 21), "linux", "ELF machine 21", "",
       "an ELF executable for linux/ELF machine 21", ""},
      {"ELF for another system", elf(2, kELFx86, 2, 1, 9), "", "", "",
       "an ELF executable for OS ABI 9", ""},
      {"ELF object file", elf(1, kELFx86), "", "", "", "an ELF file of type 1, not an executable",
       ""},
      {"ELF core dump", elf(4, kELFx86), "", "", "", "an ELF file of type 4, not an executable", ""},
      {"ELF 32-bit", elf(2, 3, 1), "", "", "", "a 32-bit ELF file", ""},
      {"ELF big-endian", elf(2, kELFx86, 2, 2), "", "", "", "a big-endian ELF file", ""},
      {"ELF cut short", elf(2, kELFx86).substr(0, 40), "", "", "", "a damaged ELF file", ""},
      {"thin x86-64", machO(kMachx86), "darwin", "amd64", "",
       "a thin Mach-O executable for darwin/amd64", "darwin/amd64"},
      {"thin arm64", machO(kMachArm), "darwin", "arm64", "",
       "a thin Mach-O executable for darwin/arm64", "darwin/arm64"},
      {"thin of another CPU", machO(0x12), "darwin", "Mach-O CPU type 0x12", "",
       "a thin Mach-O executable for darwin/Mach-O CPU type 0x12", ""},
      {"thin library", machO(kMachx86, 6), "", "", "", "a Mach-O file of type 6, not an executable",
       ""},
      {"thin cut short", machO(kMachArm).substr(0, 20), "", "", "", "a damaged Mach-O file", ""},
      {"32-bit Mach-O", le32(0xfeedface) + le32(7) + le32(3) + le32(2) + std::string(12, '\0'), "",
       "", "", "a 32-bit Mach-O file", ""},
      {"big-endian Mach-O", be32(0xfeedface) + std::string(24, '\0'), "", "", "",
       "a big-endian Mach-O file", ""},
      {"universal", fat({kMachx86, kMachArm}), "darwin", "", "amd64 arm64",
       "a universal Mach-O file with the slices amd64, arm64", ""},
      {"universal of one slice, 64-bit entries", fat({kMachArm}, true), "darwin", "", "arm64",
       "a universal Mach-O file with the slices arm64", ""},
      {"universal, list cut short", fat({kMachx86, kMachArm}).substr(0, 30), "", "", "",
       "a universal Mach-O file whose list of slices is cut short", ""},
      {"universal of nothing", fat({}), "", "", "", "a universal Mach-O file without slices", ""},
      {"Java class", javaClass, "", "", "", "an unknown format", ""},
      {"script", "#!/bin/sh\nexit 0\n", "", "", "", "a script", ""},
      {"ZIP", std::string("PK\x03\x04", 4) + "payload", "", "", "", "a ZIP archive", ""},
      {"empty", "", "", "", "", "an empty file", ""},
      {"text", "plain text", "", "", "", "an unknown format", ""},
  };
  for (const auto& c : cases) {
    const ExecutableHeader h = classifyExecutableHeader(c.header);
    EXPECT_EQ(h.system, c.system) << c.name;
    EXPECT_EQ(h.machine, c.machine) << c.name;
    std::string slices;
    for (const auto& s : h.slices) slices += (slices.empty() ? "" : " ") + s;
    EXPECT_EQ(slices, c.slices) << c.name;
    EXPECT_EQ(h.universal, !c.slices.empty()) << c.name;
    EXPECT_EQ(h.description, c.description) << c.name;
    for (const auto& node : kNodePlatforms) {
      const std::string name = std::string(node.system) + "/" + std::string(node.machine);
      const std::string refusal = executableRefusal(c.header, node.system, node.machine);
      if (name == c.takenBy) {
        EXPECT_EQ(refusal, "") << c.name << " on " << name;
      } else if (h.universal && node.system == "darwin") {
        EXPECT_EQ(refusal, c.description + ", not a thin executable") << c.name << " on " << name;
      } else {
        EXPECT_EQ(refusal, c.description) << c.name << " on " << name;
      }
    }
  }
}

TEST(ExecutableHeader, TheRunningExecutablePassesAndOtherFilesAreNamed) {
  auto self = executablePath();
  ASSERT_TRUE(self.ok());
  EXPECT_FALSE(checkNativeExecutable(*self)) << *self;

  test::TempDir dir;
  struct Case {
    std::string content, shows;
  } cases[] = {
      {std::string("PK\x03\x04", 4) + "payload", "a ZIP archive"},
      {"#!/bin/sh\nexit 0\n", "a script"},
      {"", "an empty file"},
      {elf(2, 1), "an ELF executable for linux/ELF machine 1"},
      {machO(0x12), "a thin Mach-O executable for darwin/Mach-O CPU type 0x12"},
      {"plain text", "an unknown format"},
  };
  for (const auto& c : cases) {
    const std::string path = dir.path("file");
    ASSERT_FALSE(writeFile(path, c.content));
    EXPECT_EQ(checkNativeExecutable(path).text(),
              path + " is not a " + std::string(osName()) + "/" + std::string(archName()) +
                  " executable (" + c.shows + ")");
  }
  EXPECT_TRUE(checkNativeExecutable(dir.path("missing")).isNotExist());
}

}  // namespace
}  // namespace velmorant::platform
