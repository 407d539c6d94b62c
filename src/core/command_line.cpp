#include "core/command_line.h"

#include <algorithm>
#include <optional>

#include "core/format.h"

namespace velmorant {

namespace {

bool listed(const std::vector<std::string_view>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

Result<bool> parseSwitch(const std::string& name, const std::string& value) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (value == t) return true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (value == f) return false;
  }
  return errorf("invalid boolean value %q for -%s: parse error", value, name);
}

}  // namespace

Result<CommandLine> parseCommandLine(const std::vector<std::string>& args, const FlagNames& names) {
  if (args.empty()) return Error::New("no command given");
  CommandLine c;
  c.command = args[0];
  bool flags = true;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!flags || a.size() < 2 || a[0] != '-') {
      c.operands.push_back(a);
      continue;
    }
    if (a == "--") {
      flags = false;
      continue;
    }
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (listed(names.switches, name)) {
      auto on = value ? parseSwitch(name, *value) : Result<bool>(true);
      if (!on) return on.error();
      c.flags.emplace_back(name, *on ? "true" : "false");
      continue;
    }
    if (!listed(names.withValue, name)) return errorf("flag provided but not defined: -%s", name);
    if (!value) {
      if (i + 1 == args.size()) return errorf("flag needs an argument: -%s", name);
      value = args[++i];
    }
    c.flags.emplace_back(name, *value);
  }
  return c;
}

}  // namespace velmorant
