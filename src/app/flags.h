// A single-dash flag parser: "-name" or "--name", values after "=" or as the
// next argument, switches alone or with "=true"/"=false", parsing stops at the
// first non-flag argument or after "--". Runs on the calling thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmorant::app {

class FlagSet {
 public:
  explicit FlagSet(std::string programName) : program_(std::move(programName)) {}

  // The pointers must outlive parse(); flags keep their declaration order for
  // nothing but the usage listing, which sorts them by name.
  void stringFlag(std::string name, std::string* target, std::string help);
  void boolFlag(std::string name, bool* target, std::string help);
  void int64Flag(std::string name, std::int64_t* target, std::string help);

  enum class Outcome { Parsed, Help, Error };

  // Parses the arguments after the program name. On Help or Error the message
  // (when any) and the usage listing have been written to `diagnostics`.
  Outcome parse(const std::vector<std::string>& args, std::string& diagnostics);

  // "Usage of PROGRAM:" and the flags sorted by name with their help texts.
  std::string usage() const;

 private:
  enum class Kind { String, Bool, Int64 };
  struct Flag {
    std::string name;
    Kind kind;
    void* target;
    std::string help;
  };
  const Flag* find(const std::string& name) const;
  bool setValue(const Flag& flag, const std::string& value) const;

  std::string program_;
  std::vector<Flag> flags_;
};

}  // namespace velmorant::app
