// The command lines of the publisher's tools: COMMAND, then its operands and
// flags in any order ("-name value", "-name=value", one or two dashes); "--"
// ends the flags. Switches stand alone or take "=true"/"=false".
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace velmorant {

struct CommandLine {
  std::string command;
  std::vector<std::string> operands;
  // In the order given; a switch's value is "true" or "false".
  std::vector<std::pair<std::string, std::string>> flags;
};

struct FlagNames {
  std::vector<std::string_view> switches;
  std::vector<std::string_view> withValue;
};

Result<CommandLine> parseCommandLine(const std::vector<std::string>& args, const FlagNames& names);

}  // namespace velmorant
