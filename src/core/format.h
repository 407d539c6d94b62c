// Printf-style formatting with the verbs our messages are written in:
// %s %d %q %v %w %x %f %g %%, with optional flags '-', '0', '+', a width and a
// precision. Pure functions, any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/error.h"

namespace velmorant {

using Duration = std::chrono::nanoseconds;

// One argument of format(); built implicitly from the supported types.
class FmtArg {
 public:
  enum class Kind { Text, Int, Uint, Float, Bool, Err, Dur };

  FmtArg(std::string_view s) : kind_(Kind::Text), text_(s) {}      // NOLINT
  FmtArg(const std::string& s) : kind_(Kind::Text), text_(s) {}    // NOLINT
  FmtArg(const char* s) : kind_(Kind::Text), text_(s ? s : "") {}  // NOLINT
  FmtArg(bool b) : kind_(Kind::Bool), i_(b ? 1 : 0) {}             // NOLINT
  template <class I,
            std::enable_if_t<
                std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_signed_v<I>, int> = 0>
  FmtArg(I i) : kind_(Kind::Int), i_(static_cast<std::int64_t>(i)) {}  // NOLINT
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> &&
                                          std::is_unsigned_v<I>,
                                      int> = 0>
  FmtArg(I u) : kind_(Kind::Uint), u_(static_cast<std::uint64_t>(u)) {}  // NOLINT
  FmtArg(double d) : kind_(Kind::Float), d_(d) {}                        // NOLINT
  FmtArg(const Error& e) : kind_(Kind::Err), err_(&e) {}                 // NOLINT
  template <class Rep, class Period>
  FmtArg(std::chrono::duration<Rep, Period> d)  // NOLINT
      : kind_(Kind::Dur), i_(std::chrono::duration_cast<Duration>(d).count()) {}

  Kind kind() const { return kind_; }
  std::string_view text() const { return text_; }
  std::int64_t i() const { return i_; }
  std::uint64_t u() const { return u_; }
  double d() const { return d_; }
  const Error& err() const { return *err_; }

 private:
  Kind kind_;
  std::string_view text_;
  std::int64_t i_ = 0;
  std::uint64_t u_ = 0;
  double d_ = 0;
  const Error* err_ = nullptr;
};

// Calls to these are qualified: the standard library's std::format and
// std::vformat are found by argument-dependent lookup for std arguments.
std::string vformat(std::string_view fmt, std::span<const FmtArg> args);

template <class... A>
std::string format(std::string_view fmt, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return velmorant::vformat(fmt, {});
  } else {
    const FmtArg list[] = {FmtArg(args)...};
    return velmorant::vformat(fmt, list);
  }
}

// An error whose text is the formatted message. The first error argument
// printed with %w becomes its cause, so its error number stays askable.
Error vErrorf(std::string_view fmt, std::span<const FmtArg> args);

template <class... A>
Error errorf(std::string_view fmt, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return Error::New(std::string(fmt));
  } else {
    const FmtArg list[] = {FmtArg(args)...};
    return velmorant::vErrorf(fmt, list);
  }
}

// "%q": a double-quoted literal with quotes, backslashes, control characters
// and invalid UTF-8 escaped; printable non-ASCII text stays as it is.
std::string quote(std::string_view s);

// Durations as 45s, 1m30s, 1h2m3s, 1.5s, 250ms; zero is "0s".
std::string formatDuration(Duration d);

// The shortest text that reads back as the same double, in exponent form when
// the decimal exponent is below -4 or at least 6 ("1e+06", "0.0001", "0.5").
std::string formatFloat(double d);

// Whole seconds in UTC as RFC 3339: 2025-03-07T14:05:09Z.
std::string formatRFC3339UTC(std::chrono::system_clock::time_point t);

// An RFC 3339 time: "2025-03-07T14:05:09Z", with optional fractional seconds
// and a "+hh:mm"/"-hh:mm" offset in place of "Z" ("T" and "Z" in either
// case). Fields out of range (month 13, February 30, hour 24, second 60)
// are refused: "not an RFC 3339 time". A time beyond the clock's range (after
// 2262, before 1677) comes back as its latest or earliest time point.
Result<std::chrono::system_clock::time_point> parseRFC3339(std::string_view text);

}  // namespace velmorant
