#include "net/http_date.h"

#include <gtest/gtest.h>

#include <string>

#include "core/format.h"

namespace velmorant::net {
namespace {

using namespace std::chrono_literals;

// "YYYY-MM-DDTHH:MM:SSZ" of a count of seconds, any year of four digits.
std::string rfc3339(std::chrono::sys_seconds t) {
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss<std::chrono::seconds> time{t - day};
  return velmorant::format("%04d-%02d-%02dT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                time.hours().count(), time.minutes().count(), time.seconds().count());
}

TEST(HTTPDate, FixdateReadsAndEverythingElseIsRefused) {
  struct Case {
    std::string text;
    std::string rfc3339;  // empty: refused
  };
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", "1994-11-06T08:49:37Z"},
      // Past the nanosecond clock's end (2262): read as they are.
      {"Fri, 31 Dec 9999 23:59:59 GMT", "9999-12-31T23:59:59Z"},
      {"Sat, 01 Jan 2263 00:00:00 GMT", "2263-01-01T00:00:00Z"},
      {"Sat, 01 Jan 0000 00:00:00 GMT", "0000-01-01T00:00:00Z"},
      {"Fri, 31 Dec 10000 23:59:59 GMT", ""},  // five digits
      {"Thu, 17 Dec 2026 04:05:00 GMT", "2026-12-17T04:05:00Z"},
      {"  Sat, 29 Feb 2020 23:59:59 GMT ", "2020-02-29T23:59:59Z"},
      {"Sun, 29 Feb 2021 00:00:00 GMT", ""},   // no such day
      {"Sunday, 06-Nov-94 08:49:37 GMT", ""},  // obsolete RFC 850 form
      {"Sun Nov  6 08:49:37 1994", ""},        // obsolete asctime form
      {"Sun, 06 Nov 1994 08:49:37 UTC", ""},   // only GMT is allowed
      {"Xyz, 06 Nov 1994 08:49:37 GMT", ""},
      {"Sun, 06 Nox 1994 08:49:37 GMT", ""},
      {"Sun, 06 Nov 1994 24:00:00 GMT", ""},
      {"Sun, 6 Nov 1994 08:49:37 GMT", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto t = parseHTTPDate(c.text);
    if (c.rfc3339.empty()) {
      EXPECT_FALSE(t.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(t.has_value()) << c.text;
    EXPECT_EQ(rfc3339(*t), c.rfc3339) << c.text;
  }
}

TEST(HTTPDate, RetryAfterAsSecondsOrAsADateAgainstTheAnswersDate) {
  const auto date = *parseHTTPDate("Thu, 17 Dec 2026 04:00:00 GMT");
  EXPECT_EQ(parseRetryAfter("120", date), 120s);
  EXPECT_EQ(parseRetryAfter(" 0 ", date), 0s);
  EXPECT_EQ(parseRetryAfter("99999999999999999999", date), kLongestRetryAfter);
  // Far-future dates are long delays, held to the longest one.
  EXPECT_EQ(parseRetryAfter("Fri, 31 Dec 9999 23:59:59 GMT", date), kLongestRetryAfter);
  EXPECT_EQ(parseRetryAfter("Sat, 01 Jan 2263 00:00:00 GMT", date), kLongestRetryAfter);
  EXPECT_EQ(parseRetryAfter("Thu, 17 Dec 2026 04:00:00 GMT",
                            *parseHTTPDate("Fri, 31 Dec 9999 23:59:59 GMT")),
            0s);
  EXPECT_EQ(parseRetryAfter("Thu, 17 Dec 2026 04:01:30 GMT", date), 90s);
  EXPECT_EQ(parseRetryAfter("Thu, 17 Dec 2026 03:59:00 GMT", date), 0s);  // passed
  EXPECT_FALSE(parseRetryAfter("-5", date).has_value());
  EXPECT_FALSE(parseRetryAfter("1.5", date).has_value());
  EXPECT_FALSE(parseRetryAfter("soon", date).has_value());
  EXPECT_FALSE(parseRetryAfter("", date).has_value());
}

}  // namespace
}  // namespace velmorant::net
