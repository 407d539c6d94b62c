/*
 * Checks the text helpers at their edges, among them Unicode white space, the int64 limits and
 * malformed UTF-8.
 */
#include "core/text.h"

#include <gtest/gtest.h>

namespace velmorant {
namespace {

TEST(Text, TrimSpaceRemovesUnicodeWhiteSpace) {
  EXPECT_EQ(trimSpace(" \t\n\v\f\r42\n  "), "42");
  EXPECT_EQ(trimSpace("\u00a0\u0085x\u3000\u2009"), "x");
  EXPECT_EQ(trimSpace("   "), "");
  EXPECT_EQ(trimSpace("a b"), "a b");
  // An invalid byte is not white space and stops trimming.
  EXPECT_EQ(trimSpace(" \xff "), "\xff");
}

TEST(Text, ParseDecimalInt64) {
  struct Case {
    const char* in;
    std::optional<std::int64_t> want;
  };
  // Both int64 limits parse and one past the maximum does not. A sign needs digits after it, and
  // spaces, prefixes or separators make the whole input invalid instead of being skipped.
  const Case cases[] = {
      {"42", 42},
      {"-7", -7},
      {"+7", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"v42", std::nullopt},
      {" 7", std::nullopt},
      {"7 ", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"0x10", std::nullopt},
      {"1_000", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseDecimalInt64(c.in), c.want) << c.in;
}

TEST(Text, CutWithMarker) {
  EXPECT_EQ(cutWithMarker("abcdef", 3, "…"), "abc…");
  // The marker is added only when something is cut off, and three bytes fit a limit of 3.
  EXPECT_EQ(cutWithMarker("abc", 3, "…"), "abc");
}

TEST(Text, SanitizeUTF8ReplacesInvalidSequences) {
  EXPECT_EQ(sanitizeUTF8("a\xffz"), "a\uFFFDz");
  EXPECT_EQ(sanitizeUTF8("привет"), "привет");
  // Each byte of the sequence is replaced on its own, so three bytes give three replacement
  // characters.
  EXPECT_EQ(sanitizeUTF8("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD");  // a surrogate half
}

}  // namespace
}  // namespace velmorant
