/*
 * Reads command-line flags into variables owned by the caller. Registration stores a name, a kind
 * and an untyped target pointer; parse then walks the arguments from the left, looks each flag up,
 * converts its value by kind and writes through the pointer. Targets are written as parsing goes,
 * so an error leaves the values of earlier flags in place, and a repeated flag keeps its last
 * value. Errors and help requests come back as text that includes the usage list, and nothing is
 * printed here.
 */
#include "app/flags.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string_view>

#include "core/format.h"

namespace velmorant::app {

namespace {

// Syntax and Range are kept apart because parse words the two failures differently.
enum class IntParse { Ok, Syntax, Range };

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // 99 is above any base in use, so the caller's test d >= base refuses such characters without a
  // separate case.
  return 99;
}

// Setting bit 0x20 turns 'X' into 'x' and leaves 'x' alone. It also alters characters that are not
// letters, so the result is only fit for comparison with lowercase letters.
char lowerASCII(char c) { return static_cast<char>(c | 0x20); }

// Underscores may only stand between digits, or between a base prefix and a digit.
bool underscoresOK(std::string_view s) {
  // saw remembers the kind of the previous character: '^' for the start, '0' for a digit or base
  // prefix, '_' for an underscore, '!' for anything else. "0x_1F" passes because the prefix counts
  // as a digit; "_1", "1__2" and "1_" fail.
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lowerASCII(s[1]) == 'b' || lowerASCII(s[1]) == 'o' || lowerASCII(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lowerASCII(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lowerASCII(c) >= 'a' && lowerASCII(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Integer flag values: a sign, then a base prefix (0x, 0o, 0b, or a leading 0
// for octal) and digits, with underscores allowed as digit separators.
IntParse parseIntFlag(const std::string& text, std::int64_t& out) {
  std::string_view s = text;
  if (s.empty()) return IntParse::Syntax;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return IntParse::Syntax;
  int base = 10;
  if (s[0] == '0') {
    // A prefix needs at least one character after it. A bare "0x" therefore falls to the octal
    // case, where 'x' is no digit, and gives Syntax.
    if (s.size() >= 3 && lowerASCII(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lowerASCII(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lowerASCII(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // The leading 0 is dropped: "010" gives 8 and "08" is a syntax error. A lone "0" leaves no
      // digits, and value stays 0 as it should.
      base = 8;
      s.remove_prefix(1);
    }
  }
  // The magnitude is gathered unsigned, and a negative number may be one larger:
  // 9223372036854775808 is allowed only after a minus sign.
  const std::uint64_t limit =
      negative ? static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1
               : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t value = 0;
  bool overflow = false;
  bool underscores = false;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    int d = digitValue(c);
    if (d >= base) return IntParse::Syntax;
    auto ub = static_cast<std::uint64_t>(base);
    auto ud = static_cast<std::uint64_t>(d);
    // Tested before multiplying, so value itself cannot wrap. For the positive limit
    // 9223372036854775807 and value 922337203685477580, a next digit 7 gives the bound
    // 922337203685477580 and fits, while 8 gives 922337203685477579 and overflows.
    if (value > (limit - ud) / ub) {
      // The loop goes on after an overflow, so that a bad character further on is still reported
      // as Syntax and not as Range.
      overflow = true;
    } else {
      value = value * ub + ud;
    }
  }
  // The full text is passed, sign and prefix included, because an underscore right after a prefix
  // is valid and s no longer shows the prefix.
  if (underscores && !underscoresOK(text)) return IntParse::Syntax;
  if (overflow) return IntParse::Range;
  if (negative) {
    // The magnitude 2^63 does not fit in int64, so the minimum is written directly instead of by
    // negation.
    out = value == limit ? std::numeric_limits<std::int64_t>::min()
                         : -static_cast<std::int64_t>(value);
  } else {
    out = static_cast<std::int64_t>(value);
  }
  return IntParse::Ok;
}

// Only these exact spellings count; "yes" or "tRUE" gives nullopt, which parse reports as an error
// and does not take for false.
std::optional<bool> parseBoolFlag(const std::string& s) {
  static const char* const yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const no[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* y : yes) {
    if (s == y) return true;
  }
  for (const char* n : no) {
    if (s == n) return false;
  }
  return std::nullopt;
}

}  // namespace

// The kind stored here is what later tells parse which type to cast target back to, so the two
// must agree. The target has to outlive parsing.
void FlagSet::stringFlag(std::string name, std::string* target, std::string help) {
  flags_.push_back({std::move(name), Kind::String, target, std::move(help)});
}

void FlagSet::boolFlag(std::string name, bool* target, std::string help) {
  flags_.push_back({std::move(name), Kind::Bool, target, std::move(help)});
}

void FlagSet::int64Flag(std::string name, std::int64_t* target, std::string help) {
  flags_.push_back({std::move(name), Kind::Int64, target, std::move(help)});
}

// The pointer leads into flags_, so registering another flag may invalidate it. If a name is
// registered twice, the first one wins.
const FlagSet::Flag* FlagSet::find(const std::string& name) const {
  for (const auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::string FlagSet::usage() const {
  // Pointers are sorted, which leaves the order of registration in flags_ as it is.
  std::vector<const Flag*> sorted;
  sorted.reserve(flags_.size());
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = "Usage of " + program_ + ":\n";
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    if (f->kind == Kind::String) line += " string";
    if (f->kind == Kind::Int64) line += " int";
    // Short switches share the line with their help text.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    std::string help = f->help;
    // The replacement is six characters long, and stepping over it keeps the search from finding
    // the newline just inserted.
    for (std::size_t pos = 0; (pos = help.find('\n', pos)) != std::string::npos; pos += 6) {
      help.replace(pos, 1, "\n    \t");
    }
    out += line + help + "\n";
  }
  return out;
}

FlagSet::Outcome FlagSet::parse(const std::vector<std::string>& args, std::string& diagnostics) {
  auto fail = [&](const std::string& message) {
    diagnostics = message + "\n" + usage();
    return Outcome::Error;
  };
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // The first argument that is no flag, a lone "-" included, ends the parse with success;
    // arguments after it are not read, even if they look like flags.
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) break;  // "--" ends the flags
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    ++i;
    bool hasValue = false;
    std::string value;
    // Only the first '=' splits, so "-install=/a=b" gives the value "/a=b". "-daemon=" counts as
    // having a value, the empty one.
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    const Flag* flag = find(name);
    if (!flag) {
      // Tested only after the lookup failed, so a program may define its own help or h flag.
      if (name == "help" || name == "h") {
        diagnostics = usage();
        return Outcome::Help;
      }
      return fail("flag provided but not defined: -" + name);
    }
    // A switch never takes the next argument: "-open-browser false" sets it to true, and "false"
    // then ends the parse. Turning it off needs "-open-browser=false".
    if (flag->kind == Kind::Bool) {
      bool v = true;
      if (hasValue) {
        auto parsed = parseBoolFlag(value);
        if (!parsed)
          return fail(
              velmorant::format("invalid boolean value %q for -%s: parse error", value, name));
        v = *parsed;
      }
      *static_cast<bool*>(flag->target) = v;
      continue;
    }
    // The next argument is taken whatever it looks like, so "-self-update-parent-pid -5" gives -5,
    // and "-daemon -install" makes "-install" the root.
    if (!hasValue && i < args.size()) {
      value = args[i++];
      hasValue = true;
    }
    if (!hasValue) return fail("flag needs an argument: -" + name);
    if (flag->kind == Kind::String) {
      *static_cast<std::string*>(flag->target) = value;
      continue;
    }
    std::int64_t n = 0;
    switch (parseIntFlag(value, n)) {
      case IntParse::Ok:
        *static_cast<std::int64_t*>(flag->target) = n;
        break;
      case IntParse::Syntax:
        return fail(velmorant::format("invalid value %q for flag -%s: parse error", value, name));
      case IntParse::Range:
        return fail(
            velmorant::format("invalid value %q for flag -%s: value out of range", value, name));
    }
  }
  return Outcome::Parsed;
}

}  // namespace velmorant::app
