// Times and delays in HTTP header fields: Date, Last-Modified, Retry-After.
//
// Pure text work; any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace velmorant::net {

// An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), the form every current
// server sends; anything else (the obsolete forms included) is nullopt.
std::optional<std::chrono::system_clock::time_point> parseHTTPDate(std::string_view text);

// A Retry-After value as a delay: delta-seconds ("120"), or an HTTP date
// taken relative to `date` (the answer's own Date, else the local clock), a
// date already passed giving zero. Anything unreadable is nullopt.
std::optional<std::chrono::seconds> parseRetryAfter(std::string_view value,
                                                    std::chrono::system_clock::time_point date);

}  // namespace velmorant::net
