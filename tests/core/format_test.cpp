/*
 * Fixes the exact text produced by the formatting helpers for printf-like verbs, quoted strings,
 * durations, floats and RFC 3339 times, and the reading of such times. Several tests are tables
 * run through one loop, so a new case is a new row. The verbs follow the conventions of Go's fmt,
 * such as <nil> and %!s(MISSING), and not those of C's printf.
 */
#include "core/format.h"

#include <gtest/gtest.h>

#include <chrono>

namespace velmorant {
namespace {

using namespace std::chrono_literals;

TEST(Format, VerbsAndFlags) {
  struct Case {
    std::string got;
    std::string want;
  };
  const Error err = Error::New("boom");
  // 2.25 is exact in binary, so one decimal is a tie, and it goes to the even digit: 2.2. A
  // missing argument is reported inside the text instead of failing the call.
  const Case cases[] = {
      {velmorant::format("%s:%d", "127.0.0.1", 7332), "127.0.0.1:7332"},
      {velmorant::format("%02d.%02d.%02d", 1, 2, 30), "01.02.30"},
      {velmorant::format("%q", "a\"b\\c\n"), R"("a\"b\\c\n")"},
      {velmorant::format("%v", err), "boom"},
      {velmorant::format("%v", Error()), "<nil>"},
      {velmorant::format("%w", err), "boom"},
      {velmorant::format("100%%"), "100%"},
      {velmorant::format("%v", 90s), "1m30s"},
      {velmorant::format("%d", std::int64_t{-42}), "-42"},
      {velmorant::format("%5s|%-5s|", "ab", "cd"), "   ab|cd   |"},
      {velmorant::format("%x", std::uint32_t{0xdeadbeef}), "deadbeef"},
      {velmorant::format("%.1f", 2.25), "2.2"},
      {velmorant::format("%v %v", true, 0.5), "true 0.5"},
      {velmorant::format("%s"), "%!s(MISSING)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, ErrorfKeepsTheWrappedCause) {
  Error cause = Error::Sys("open", "/x/y", ENOENT);
  // %w places the cause's text where it stands and also keeps the error itself, which is how
  // isNotExist() still sees ENOENT through the wrapper. Without %w, as in plain below, the code is
  // 0.
  Error e = errorf("pip install requirements failed: %w: %s", cause, "out");
  EXPECT_EQ(e.text(), "pip install requirements failed: open /x/y: no such file or directory: out");
  EXPECT_TRUE(e.isNotExist());
  EXPECT_EQ(e.cause().text(), cause.text());

  Error plain = errorf("zip path escapes destination");
  EXPECT_EQ(plain.text(), "zip path escapes destination");
  EXPECT_EQ(plain.code(), 0);
}

TEST(Format, QuoteEscapesControlAndInvalidBytesButKeepsCyrillic) {
  EXPECT_EQ(quote(""), R"("")");
  EXPECT_EQ(quote("\a\b\f\r\t\v"), R"("\a\b\f\r\t\v")");
  EXPECT_EQ(quote(std::string("\x01\x7f", 2)), R"("\x01\x7f")");
  // A lone 0xff is not valid UTF-8, so it is shown as a byte.
  EXPECT_EQ(quote("\xff"), R"("\xff")");
  EXPECT_EQ(quote("порт"), "\"порт\"");
  // Valid UTF-8, but a line separator, so it is escaped while Cyrillic letters pass unchanged.
  EXPECT_EQ(quote("\u2028"), R"("\u2028")");
}

TEST(Format, Durations) {
  struct Case {
    Duration d;
    const char* want;
  };
  // 3723 s is 3600 + 2*60 + 3. Once a larger unit is written the smaller ones follow even at zero,
  // as in 1m0s and 1h0m0s; below a second the unit itself changes to ms, µs or ns.
  const Case cases[] = {
      {0s, "0s"},       {45s, "45s"},     {90s, "1m30s"},    {3723s, "1h2m3s"},
      {1500ms, "1.5s"}, {250ms, "250ms"}, {1us, "1µs"},      {7ns, "7ns"},
      {60s, "1m0s"},    {-5s, "-5s"},     {3600s, "1h0m0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want) << c.want;
}

TEST(Format, FloatsUseTheShortestForm) {
  struct Case {
    double d;
    const char* want;
  };
  // The rows mark where exponent form starts: 123456 is still plain and 1e6 is not; 0.0001 is
  // plain and 1e-05 is not.
  const Case cases[] = {
      {12345, "12345"},   {123456, "123456"}, {1e6, "1e+06"}, {1234567, "1.234567e+06"},
      {0.0001, "0.0001"}, {1e-05, "1e-05"},   {0.5, "0.5"},   {0, "0"},
      {-2.5, "-2.5"},     {12.3, "12.3"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatFloat(c.d), c.want) << c.want;
}

TEST(Format, RFC3339UsesWholeSecondsInUTC) {
  // The 700 ms must be cut off, not rounded up to second 10.
  auto t = std::chrono::sys_days{std::chrono::year{2025} / 3 / 7} + 14h + 5min + 9s + 700ms;
  EXPECT_EQ(formatRFC3339UTC(t), "2025-03-07T14:05:09Z");
}

TEST(Format, RFC3339ParsesOffsetsAndFractionsAndRefusesImpossibleFields) {
  using std::chrono::sys_days, std::chrono::year;
  const auto base = sys_days{year{2025} / 3 / 7} + 14h + 5min + 9s;
  struct Case {
    const char* text;
    std::chrono::system_clock::time_point want;
  };
  // The offset is subtracted to reach UTC: 17:35:09 minus 3:30 and 09:05:09 plus 5:00 both give
  // 14:05:09. The 2262 row lies just inside the clock's range and must come out exact, not
  // clamped.
  const Case good[] = {
      {"2025-03-07T14:05:09Z", base},
      {"2025-03-07t14:05:09z", base},
      {"2025-03-07T14:05:09.25Z", base + 250ms},
      {"2025-03-07T17:35:09+03:30", base},
      {"2025-03-07T09:05:09-05:00", base},
      {"2024-02-29T00:00:00Z", sys_days{year{2024} / 2 / 29}},
      // Beyond the nanosecond clock's range: its ends, not an overflow.
      {"3170-01-01T00:00:00.5+03:00", std::chrono::system_clock::time_point::max()},
      {"9999-12-31T23:59:59Z", std::chrono::system_clock::time_point::max()},
      {"1000-01-01T00:00:00Z", std::chrono::system_clock::time_point::min()},
      {"2262-01-01T00:00:00Z", sys_days{year{2262} / 1 / 1}},
  };
  for (const auto& c : good) {
    auto t = parseRFC3339(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(*t, c.want) << c.text;
  }
  // Each text breaks one rule, such as 29 February in 2025, which is no leap year, hour 24, second
  // 60, a dot without digits, an offset without its colon, or a trailing space.
  for (const char* text :
       {"", "2025-03-07", "2025-03-07 14:05:09Z", "2025-03-07T14:05:09", "2025-13-07T14:05:09Z",
        "2025-02-29T14:05:09Z", "2025-03-07T24:00:00Z", "2025-03-07T14:05:60Z",
        "2025-03-07T14:05:09.Z", "2025-03-07T14:05:09+0300", "2025-03-07T14:05:09Z ",
        "+2025-03-07T14:05:09Z", "2025-3-7T14:05:09Z"}) {
    auto t = parseRFC3339(text);
    ASSERT_FALSE(t) << text;
    EXPECT_EQ(t.error().text(), "not an RFC 3339 time");
  }
}

}  // namespace
}  // namespace velmorant
