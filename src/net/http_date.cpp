#include "net/http_date.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "core/text.h"

namespace velmorant::net {

namespace {

constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Exactly n decimal digits at text[at...].
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t n) {
  if (at + n > text.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

}  // namespace

std::optional<std::chrono::sys_seconds> parseHTTPDate(std::string_view text) {
  using namespace std::chrono;
  // "Sun, 06 Nov 1994 08:49:37 GMT": fixed positions.
  text = trimSpace(text);
  if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' ||
      text[16] != ' ' || text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT") {
    return std::nullopt;
  }
  bool dayKnown = false;
  for (auto d : kDays) dayKnown = dayKnown || text.substr(0, 3) == d;
  unsigned month = 0;
  for (unsigned i = 0; i < kMonths.size(); ++i) {
    if (text.substr(8, 3) == kMonths[i]) month = i + 1;
  }
  auto day = digits(text, 5, 2);
  auto yearNum = digits(text, 12, 4);
  auto hour = digits(text, 17, 2);
  auto minute = digits(text, 20, 2);
  auto second = digits(text, 23, 2);
  if (!dayKnown || month == 0 || !day || !yearNum || !hour || !minute || !second) {
    return std::nullopt;
  }
  // 60 is a leap second; it reads as the next second's start.
  if (*hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  year_month_day ymd{year{*yearNum}, std::chrono::month{month},
                     std::chrono::day{static_cast<unsigned>(*day)}};
  if (!ymd.ok()) return std::nullopt;
  return sys_seconds{sys_days{ymd}} + hours{*hour} + minutes{*minute} + seconds{*second};
}

std::optional<std::chrono::seconds> parseRetryAfter(std::string_view value,
                                                    std::chrono::sys_seconds date) {
  value = trimSpace(value);
  if (value.empty()) return std::nullopt;
  if (value.find_first_not_of("0123456789") == std::string_view::npos) {
    // Anything past a day is as good as "a long time" and must not overflow.
    if (value.size() > 9) return kLongestRetryAfter;
    std::int64_t n = 0;
    for (char c : value) n = n * 10 + (c - '0');
    return std::chrono::seconds(n);
  }
  auto when = parseHTTPDate(value);
  if (!when) return std::nullopt;
  if (*when <= date) return std::chrono::seconds(0);
  return std::min(*when - date, kLongestRetryAfter);
}

}  // namespace velmorant::net
