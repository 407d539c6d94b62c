// Runs a program to its end for a test and collects what it wrote.
#pragma once

#include <string>
#include <vector>

namespace velmorant::test {

struct RunResult {
  int exitStatus = -1;  // -1 when it did not exit normally
  std::string out;
  std::string err;
};

// Runs `program` with `args` in `cwd` (empty: the current directory) with the
// environment of this process plus `env` entries ("NAME=value").
RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::string& cwd = {}, const std::vector<std::string>& env = {});

// This test executable (symbolic links resolved), to be run again as a
// helper child or copied as a stand-in daemon.
std::string thisExecutable();

// The built executables.
std::string productionExecutable();
std::string loopbackExecutable();

}  // namespace velmorant::test
