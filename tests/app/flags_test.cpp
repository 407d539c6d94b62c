/*
 * Checks how FlagSet reads a command line, using one flag of each kind: text, switch and 64-bit
 * number. parseInto declares the three on a new FlagSet and parses into a Parsed record; the tests
 * then compare the outcome with either the stored values or the diagnostic text. Each case starts
 * with a new record and an empty diagnostic, so nothing carries over from the case before.
 */
#include "app/flags.h"

#include <gtest/gtest.h>

namespace velmorant::app {
namespace {

// The initial values double as the expected result for a flag that was not given.
struct Parsed {
  std::string text;
  bool sw = false;
  std::int64_t number = 0;
};

// The flags write through pointers into p, so the results remain readable after the FlagSet is
// gone.
FlagSet::Outcome parseInto(const std::vector<std::string>& args, Parsed& p, std::string& diag) {
  FlagSet flags("prog");
  flags.stringFlag("text", &p.text, "a text");
  flags.boolFlag("sw", &p.sw, "a switch");
  flags.int64Flag("number", &p.number, "a number");
  return flags.parse(args, diag);
}

TEST(Flags, Syntax) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
    bool sw;
    std::int64_t number;
  };
  // A number's prefix sets its base: 0x10 is 16, -010 is octal and gives -8, 0b101 is 5. Single
  // underscores between digits are skipped. "--" and a lone "-" both end the flags, and a text
  // flag takes the next argument even when it looks like a flag, as "-sw" does in the last case.
  const Case cases[] = {
      {{"-text", "a"}, "a", false, 0},
      {{"--text=b"}, "b", false, 0},
      {{"-text="}, "", false, 0},
      {{"-sw"}, "", true, 0},
      {{"-sw=false"}, "", false, 0},
      {{"-sw=T"}, "", true, 0},
      // A switch takes no next argument: "false" is the first non-flag and stops parsing.
      {{"-sw", "false", "-text", "x"}, "", true, 0},
      {{"--", "-text", "x"}, "", false, 0},
      {{"-", "-text", "x"}, "", false, 0},
      {{"stop", "-text", "x"}, "", false, 0},
      {{"-number", "0x10"}, "", false, 16},
      {{"-number=-010"}, "", false, -8},
      {{"-number", "0b101"}, "", false, 5},
      {{"-number", "1_000"}, "", false, 1000},
      {{"-number", "-9223372036854775808"}, "", false, INT64_MIN},
      {{"-text", "-sw"}, "-sw", false, 0},
  };
  for (const auto& c : cases) {
    Parsed p;
    std::string diag;
    // ASSERT ends the test here, so values are not compared after a failed parse.
    ASSERT_EQ(parseInto(c.args, p, diag), FlagSet::Outcome::Parsed) << diag;
    EXPECT_EQ(p.text, c.text);
    EXPECT_EQ(p.sw, c.sw);
    EXPECT_EQ(p.number, c.number);
  }
}

TEST(Flags, ErrorsNameTheProblemAndListTheUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // 2^63 is a well-formed number that does not fit, hence its own message, while "1__0" is
  // malformed. "---x" and "-=x" fail earlier, as they contain no valid flag name.
  const Case cases[] = {
      {{"-nosuch"}, "flag provided but not defined: -nosuch"},
      {{"--nosuch=1"}, "flag provided but not defined: -nosuch"},
      {{"-text"}, "flag needs an argument: -text"},
      {{"-number", "abc"}, "invalid value \"abc\" for flag -number: parse error"},
      {{"-number", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -number: value out of range"},
      {{"-number", "1__0"}, "invalid value \"1__0\" for flag -number: parse error"},
      {{"-sw=x"}, "invalid boolean value \"x\" for -sw: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    Parsed p;
    std::string diag;
    ASSERT_EQ(parseInto(c.args, p, diag), FlagSet::Outcome::Error) << c.message;
    // The usage lists number, sw, text, although parseInto declares them the other way round: the
    // order is alphabetical.
    EXPECT_EQ(diag, c.message +
                        "\nUsage of prog:\n  -number int\n    \ta number\n  -sw\n    \ta switch\n"
                        "  -text string\n    \ta text\n");
  }
}

// parseInto declares no flag called h or help, so these names ask for the usage instead of being
// reported as unknown.
TEST(Flags, HelpUnlessDeclared) {
  for (const char* h : {"-h", "-help", "--help"}) {
    Parsed p;
    std::string diag;
    EXPECT_EQ(parseInto({h}, p, diag), FlagSet::Outcome::Help);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(diag.rfind("Usage of prog:\n", 0), 0u);
  }
}

}  // namespace
}  // namespace velmorant::app
