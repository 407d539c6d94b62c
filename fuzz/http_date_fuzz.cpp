// Header dates and delays as servers send them (Date, Last-Modified,
// Retry-After): any text reads without overflow, a date that reads is a real
// day of a four-digit year that writes back to the same fields, and a delay
// is never negative nor past the longest one, whatever the answer's date.
#include <chrono>

#include "core/format.h"
#include "core/text.h"
#include "fuzz.h"
#include "net/http_date.h"

using namespace velmorant;
using namespace std::chrono;

namespace {

// "06 Nov 1994 08:49:37" of a time (the fixdate without its day name and zone).
std::string fields(sys_seconds t) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> time{t - day};
  return velmorant::format("%02d %s %04d %02d:%02d:%02d", static_cast<unsigned>(ymd.day()),
                           kMonths[static_cast<unsigned>(ymd.month()) - 1],
                           static_cast<int>(ymd.year()), time.hours().count(),
                           time.minutes().count(), time.seconds().count());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  static const sys_seconds kEarliest = sys_days{year{0} / January / 1};
  static const sys_seconds kLatest = sys_days{year{9999} / December / 31} + days{1};

  if (auto t = net::parseHTTPDate(text)) {
    if (*t < kEarliest || *t > kLatest) fuzz::fail("a date outside four-digit years", text);
    // A leap second (":60") reads as the next second's start; every other
    // date writes back to the fields it was read from.
    const std::string_view trimmed = trimSpace(text);
    if (trimmed.substr(23, 2) != "60" && fields(*t) != trimmed.substr(5, 20)) {
      fuzz::fail("a date does not write back to its fields", text);
    }
  }

  for (sys_seconds date : {kEarliest, sys_seconds{}, floor<seconds>(system_clock::now()), kLatest}) {
    if (auto delay = net::parseRetryAfter(text, date)) {
      if (*delay < seconds::zero() || *delay > net::kLongestRetryAfter) {
        fuzz::fail("a delay out of range", text);
      }
    }
  }
  return 0;
}
