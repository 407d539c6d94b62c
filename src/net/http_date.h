// Times and delays in HTTP header fields: Date, Last-Modified, Retry-After.
//
// Pure text work; any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace velmorant::net {

// An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), the form every current
// server sends; anything else (the obsolete forms included) is nullopt. A
// count of seconds: every year of four digits fits, where the system clock's
// nanoseconds end in 2262, so a server's far-future date is read as it is.
std::optional<std::chrono::sys_seconds> parseHTTPDate(std::string_view text);

// The longest delay a Retry-After reads as: past it, "a long time" is all a
// value can mean, and it stays clear of any clock's range.
inline constexpr std::chrono::seconds kLongestRetryAfter{999'999'999};

// A Retry-After value as a delay: delta-seconds ("120"), or an HTTP date
// taken relative to `date` (the answer's own Date, else the local clock), a
// date already passed giving zero; at most kLongestRetryAfter. Anything
// unreadable is nullopt.
std::optional<std::chrono::seconds> parseRetryAfter(std::string_view value,
                                                    std::chrono::sys_seconds date);

}  // namespace velmorant::net
