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
std::string elf(std::uint16_t type, std::uint16_t machine, char cls = 2, char data = 1) {
  std::string h = std::string("\x7f" "ELF", 4) + cls + data + '\x01';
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

TEST(ExecutableHeader, ELFForTheMachineOnly) {
  struct Case {
    std::string name, header;
    bool x86, arm;
  } cases[] = {
      {"executable", elf(2, kELFx86), true, false},
      {"position-independent", elf(3, kELFArm), false, true},
      {"object file", elf(1, kELFx86), false, false},
      {"core dump", elf(4, kELFx86), false, false},
      {"32-bit", elf(2, kELFx86, 1), false, false},
      {"big-endian", elf(2, kELFx86, 2, 2), false, false},
      {"cut short", elf(2, kELFx86).substr(0, 40), false, false},
      {"Mach-O", machO(kMachx86), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isELFExecutable(c.header, kELFx86), c.x86) << c.name;
    EXPECT_EQ(isELFExecutable(c.header, kELFArm), c.arm) << c.name;
  }
}

TEST(ExecutableHeader, MachOThinOrUniversal) {
  // A Java class file opens with the universal magic; its version reads as
  // dozens of architectures.
  const std::string javaClass = be32(0xcafebabe) + be32(0x00000034) + std::string(64, '\x07');
  struct Case {
    std::string name, header;
    bool x86, arm;
  } cases[] = {
      {"thin x86-64", machO(kMachx86), true, false},
      {"thin arm64", machO(kMachArm), false, true},
      {"thin library", machO(kMachx86, 6), false, false},
      {"universal", fat({kMachx86, kMachArm}), true, true},
      {"universal, 64-bit entries", fat({kMachArm}, true), false, true},
      {"universal, list cut short", fat({kMachx86, kMachArm}).substr(0, 30), false, false},
      {"universal of nothing", fat({}), false, false},
      {"Java class", javaClass, false, false},
      {"ELF", elf(2, kELFx86), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isMachOExecutable(c.header, kMachx86), c.x86) << c.name;
    EXPECT_EQ(isMachOExecutable(c.header, kMachArm), c.arm) << c.name;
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
      {elf(2, 1), "an ELF file for another machine"},
      {machO(0x12), "a Mach-O file for another machine"},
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
