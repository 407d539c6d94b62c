/*
 * Turns printf-style format strings with tagged arguments into text, and converts durations,
 * floating-point numbers and UTC timestamps to and from their text forms. The formatter scans the
 * string once: each directive is parsed into flags, width and precision, rendered to a body by the
 * argument's kind, then padded into the output. Mistakes in a format string show up as markers in
 * the text instead of failing the call. Plain formatting and error building share this path, and
 * the error variant also picks out the wrapped cause.
 */
#include "core/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "core/text.h"

namespace velmorant {

namespace {

// The parsed part between '%' and the verb. -1 means not given, which keeps "%.0s" (cut to
// nothing) apart from "%s" (no limit).
struct Spec {
  bool minus = false;
  bool zero = false;
  bool plus = false;
  int width = -1;
  int precision = -1;
};

// Width is a minimum counted in bytes; a longer body is never cut. A minus flag wins over the zero
// flag. For "%05d" with -42 the body has 3 bytes and fill is 2, so the sign goes first and the
// result is "-0042".
void pad(std::string& out, std::string body, const Spec& spec, bool numeric) {
  if (spec.width < 0 || static_cast<int>(body.size()) >= spec.width) {
    out += body;
    return;
  }
  std::size_t fill = static_cast<std::size_t>(spec.width) - body.size();
  if (spec.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (spec.zero && numeric) {
    // Zeros go after the sign.
    std::size_t signLen = (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
    out += body.substr(0, signLen);
    out.append(fill, '0');
    out += body.substr(signLen);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

std::string intText(const FmtArg& a, const Spec& spec) {
  std::string s;
  if (a.kind() == FmtArg::Kind::Uint) {
    s = std::to_string(a.u());
  } else {
    s = std::to_string(a.i());
  }
  // Added before padding, so that the sign counts towards the width and pad() can put its zeros
  // behind it.
  if (spec.plus && !s.empty() && s[0] != '-') s.insert(s.begin(), '+');
  return s;
}

// Text is dumped byte by byte. Signed numbers print as sign and magnitude, not two's complement:
// -255 gives "-ff".
std::string hexText(const FmtArg& a) {
  char buf[32];
  if (a.kind() == FmtArg::Kind::Text) {
    return hexLower(reinterpret_cast<const unsigned char*>(a.text().data()), a.text().size());
  }
  if (a.kind() == FmtArg::Kind::Uint) {
    std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(a.u()));
  } else if (a.i() < 0) {
    // Adding 1 before negating and again after the cast avoids overflow for the smallest 64-bit
    // value, whose magnitude does not fit a signed integer.
    std::snprintf(buf, sizeof buf, "-%llx", static_cast<unsigned long long>(-(a.i() + 1)) + 1ULL);
  } else {
    std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(a.i()));
  }
  return buf;
}

// The natural form of each kind, used by %v and also inside %q and the wrong-kind marker. An
// absent error prints as "<nil>".
std::string valueText(const FmtArg& a) {
  switch (a.kind()) {
    case FmtArg::Kind::Text:
      return std::string(a.text());
    case FmtArg::Kind::Int:
      return std::to_string(a.i());
    case FmtArg::Kind::Uint:
      return std::to_string(a.u());
    case FmtArg::Kind::Float:
      return formatFloat(a.d());
    case FmtArg::Kind::Bool:
      return a.i() ? "true" : "false";
    case FmtArg::Kind::Err:
      return a.err().str();
    case FmtArg::Kind::Dur:
      return formatDuration(Duration(a.i()));
  }
  return {};
}

// Sets `numeric` to tell pad() whether zeros may fill the width; otherwise the zero flag pads with
// spaces.
std::string render(char verb, const FmtArg& a, const Spec& spec, bool& numeric) {
  numeric = false;
  switch (verb) {
    case 'd':
      if (a.kind() == FmtArg::Kind::Int || a.kind() == FmtArg::Kind::Uint) {
        numeric = true;
        return intText(a, spec);
      }
      // %d shows a duration as its raw count, while %v goes through formatDuration. The plus flag
      // has no effect here.
      if (a.kind() == FmtArg::Kind::Dur) {
        numeric = true;
        return std::to_string(a.i());
      }
      // A kind that %d cannot print stays visible: the text "abc" becomes "%!d(abc)".
      return "%!d(" + valueText(a) + ")";
    case 'x':
      numeric = a.kind() != FmtArg::Kind::Text;
      return hexText(a);
    case 'q':
      return quote(valueText(a));
    case 'f':
    case 'g': {
      double v = a.kind() == FmtArg::Kind::Float  ? a.d()
                 : a.kind() == FmtArg::Kind::Uint ? static_cast<double>(a.u())
                                                  : static_cast<double>(a.i());
      numeric = true;
      // A plain %g takes the shortest exact form; %f, or %g with a precision, goes through
      // snprintf with 6 as the default for %f.
      if (verb == 'g' && spec.precision < 0) return formatFloat(v);
      char buf[64];
      int prec = spec.precision < 0 ? 6 : spec.precision;
      std::snprintf(buf, sizeof buf, verb == 'f' ? "%.*f" : "%.*g", prec, v);
      return buf;
    }
    // An unknown verb is treated like %v, so its argument is still consumed and shown.
    case 's':
    case 'v':
    case 'w':
    default: {
      std::string s = valueText(a);
      // Precision shortens text arguments only and counts bytes: "%.3s" with "abcdef" gives "abc".
      if (spec.precision >= 0 && a.kind() == FmtArg::Kind::Text &&
          s.size() > static_cast<std::size_t>(spec.precision)) {
        s.resize(static_cast<std::size_t>(spec.precision));
      }
      numeric = a.kind() == FmtArg::Kind::Int || a.kind() == FmtArg::Kind::Uint;
      return s;
    }
  }
}

// Formats and, for errorf, reports the first error printed with %w.
std::string formatImpl(std::string_view fmt, std::span<const FmtArg> args, const Error** wrapped) {
  std::string out;
  out.reserve(fmt.size() + 32);
  // Index of the next unused argument. It moves only when a verb takes one; arguments left over at
  // the end are ignored.
  std::size_t next = 0;
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec spec;
    std::size_t j = i + 1;
    // Flags may come in any order and repeat. A zero here is always a flag, so in "%05d" the width
    // parsed next is 5.
    for (; j < fmt.size(); ++j) {
      if (fmt[j] == '-') {
        spec.minus = true;
      } else if (fmt[j] == '0') {
        spec.zero = true;
      } else if (fmt[j] == '+') {
        spec.plus = true;
      } else {
        break;
      }
    }
    while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9') {
      // The first digit replaces the -1 marker by 0: "%12d" goes 0, 1, 12.
      spec.width = (spec.width < 0 ? 0 : spec.width) * 10 + (fmt[j] - '0');
      ++j;
    }
    if (j < fmt.size() && fmt[j] == '.') {
      ++j;
      // A dot without digits means precision 0, not the default.
      spec.precision = 0;
      while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9') {
        spec.precision = spec.precision * 10 + (fmt[j] - '0');
        ++j;
      }
    }
    if (j >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = fmt[j];
    // Moves to the verb, so the loop's own increment continues behind the directive.
    i = j;
    // Checked before an argument is taken, so "%%" uses none.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = args[next++];
    // Only the first error under %w is kept. The pointer refers to the argument's error, so it
    // must be used while the arguments are alive.
    if (verb == 'w' && wrapped && !*wrapped && a.kind() == FmtArg::Kind::Err) {
      *wrapped = &a.err();
    }
    bool numeric = false;
    std::string body = render(verb, a, spec, numeric);
    pad(out, std::move(body), spec, numeric);
  }
  return out;
}

}  // namespace

// With a null slot for the cause, %w prints just like %v.
std::string vformat(std::string_view fmt, std::span<const FmtArg> args) {
  return formatImpl(fmt, args, nullptr);
}

Error vErrorf(std::string_view fmt, std::span<const FmtArg> args) {
  const Error* wrapped = nullptr;
  std::string text = formatImpl(fmt, args, &wrapped);
  // The cause's error number survives, so isNotExist() and isCanceled() still answer for the new
  // error. A %w given no error leads to a plain error instead.
  if (wrapped && *wrapped) return Error::Caused(std::move(text), *wrapped);
  return Error::New(std::move(text));
}

std::string quote(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  while (!s.empty()) {
    DecodedRune d = decodeRune(s);
    // Bytes that are not valid UTF-8 are escaped one at a time, 0xFF as \xff, and decoding resumes
    // at the next byte.
    if (!d.valid) {
      auto b = static_cast<unsigned char>(s[0]);
      out += "\\x";
      out += hex[b >> 4];
      out += hex[b & 0xF];
      s.remove_prefix(1);
      continue;
    }
    char32_t r = d.rune;
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (r < 0x20 || r == 0x7F) {
          out += "\\x";
          out += hex[r >> 4];
          out += hex[r & 0xF];
        } else if ((r >= 0x80 && r <= 0x9F) || r == 0xAD || r == 0x2028 || r == 0x2029 ||
                   r == 0xFEFF) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
          out += buf;
        } else {
          // Other characters keep their original bytes, so readable non-ASCII text stays readable.
          out.append(s.substr(0, d.size));
        }
    }
    s.remove_prefix(d.size);
  }
  out += '"';
  return out;
}

namespace {

// Writes v / 10^prec with trailing zeros of the fraction dropped, into the
// front of buf ending at w; returns the new w and the integer part.
std::size_t fmtFrac(char* buf, std::size_t w, std::uint64_t v, int prec, std::uint64_t& rest) {
  // Digits come off from the right, and nothing is written until the first non-zero one. With v =
  // 1500 and prec = 3 the two zeros are skipped, "5" and "." are written and rest is 1, giving
  // "1.5"; v = 2000 writes no point at all.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    auto digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  rest = v;
  return w;
}

std::size_t fmtInt(char* buf, std::size_t w, std::uint64_t v) {
  // Zero needs its own case, as the loop below would write no digit for it.
  if (v == 0) {
    buf[--w] = '0';
  } else {
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  }
  return w;
}

}  // namespace

// Builds the text from the end of the buffer towards the front, so units are written smallest
// first. 1,500,000 ns gives "1.5ms" and 5,400 s gives "1h30m0s". The longest possible value takes
// 25 bytes, so 32 are enough.
std::string formatDuration(Duration dur) {
  char buf[32];
  std::size_t w = sizeof buf;
  std::int64_t n = dur.count();
  bool neg = n < 0;
  // Negated in two steps, because the smallest count has no positive counterpart in 64 signed
  // bits.
  std::uint64_t u = neg ? static_cast<std::uint64_t>(-(n + 1)) + 1 : static_cast<std::uint64_t>(n);
  if (u < 1000000000ULL) {
    if (u == 0) return "0s";
    int prec;
    buf[--w] = 's';
    // Reserves the place of the unit's prefix in front of the 's'; each branch below fills it and
    // picks how many digits lie behind the point.
    --w;
    if (u < 1000ULL) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // "µs": U+00B5 in UTF-8, written backwards.
      buf[w] = static_cast<char>(0xB5);
      buf[--w] = static_cast<char>(0xC2);
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    std::uint64_t rest;
    w = fmtFrac(buf, w, u, prec, rest);
    w = fmtInt(buf, w, rest);
  } else {
    buf[--w] = 's';
    std::uint64_t rest;
    w = fmtFrac(buf, w, u, 9, rest);
    // rest holds whole seconds: 5400 leaves 0 seconds here and 90 minutes, which split into 30
    // minutes and 1 hour.
    w = fmtInt(buf, w, rest % 60);
    u = rest / 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

std::string formatFloat(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // Shortest round-trip digits in scientific form, then placed by the exponent.
  char buf[64];
  // Without a precision to_chars gives the fewest digits that read back as the same double: 120.5
  // becomes "1.205e+02", so digits is "1205" and exp is 2.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool neg = !sci.empty() && sci[0] == '-';
  if (neg) sci.erase(0, 1);
  auto epos = sci.find('e');
  std::string mant = sci.substr(0, epos);
  int exp = std::stoi(sci.substr(epos + 1));
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  std::string out = neg ? "-" : "";
  // Scientific form is used below 0.0001 and from a million up: 123456 stays as it is, while
  // 1234567 becomes "1.234567e+06".
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int ae = exp < 0 ? -exp : exp;
    // The exponent has at least two digits, as in "1e-05".
    if (ae < 10) out += '0';
    out += std::to_string(ae);
    return out;
  }
  // 0.00125 has digits "125" and exp -3, so two zeros follow the point before the digits.
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  // Number of digits before the point. For 1500 it is 4 but digits is "15", so two zeros are
  // added; for 120.5 it is 3, which splits "1205" into "120" and "5".
  auto intLen = static_cast<std::size_t>(exp) + 1;
  if (digits.size() <= intLen) {
    out += digits;
    out.append(intLen - digits.size(), '0');
  } else {
    out += digits.substr(0, intLen);
    out += '.';
    out += digits.substr(intLen);
  }
  return out;
}

// Fractions of a second are dropped downwards, also before 1970: half a second before the epoch
// gives 23:59:59 of the previous day.
std::string formatRFC3339UTC(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  // to_time_t may round; take the floor so that a stamp never lies in the future.
  if (std::chrono::system_clock::from_time_t(secs) > t) --secs;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

namespace {

// Reads exactly n decimal digits at text[pos...], advancing pos.
bool readDigits(std::string_view text, std::size_t& pos, std::size_t n, int& out) {
  // pos never passes the end of the text, so this unsigned subtraction cannot wrap. On failure pos
  // stays put, though out may already have changed.
  if (text.size() - pos < n) return false;
  out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  pos += n;
  return true;
}

// Consumes one character if it is in the set `either`. pos stays put on a mismatch, so the caller
// can go on to try another form, as the time zone parsing does.
bool expect(std::string_view text, std::size_t& pos, std::string_view either) {
  if (pos >= text.size() || either.find(text[pos]) == std::string_view::npos) return false;
  ++pos;
  return true;
}

}  // namespace

Result<std::chrono::system_clock::time_point> parseRFC3339(std::string_view text) {
  using namespace std::chrono;
  const Error bad = Error::New("not an RFC 3339 time");
  std::size_t pos = 0;
  int year, month, day, hour, minute, second;
  if (!readDigits(text, pos, 4, year) || !expect(text, pos, "-") ||
      !readDigits(text, pos, 2, month) || !expect(text, pos, "-") ||
      !readDigits(text, pos, 2, day) || !expect(text, pos, "Tt") ||
      !readDigits(text, pos, 2, hour) || !expect(text, pos, ":") ||
      !readDigits(text, pos, 2, minute) || !expect(text, pos, ":") ||
      !readDigits(text, pos, 2, second)) {
    return bad;
  }
  const year_month_day date{std::chrono::year{year},
                            std::chrono::month{static_cast<unsigned>(month)},
                            std::chrono::day{static_cast<unsigned>(day)}};
  // date.ok() rejects days the month does not have, such as 30 February. A leap second written as
  // 60 is refused.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return bad;
  nanoseconds fraction{0};
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    // Nanoseconds worth of the first decimal: ".25" adds 2 × 100,000,000 and 5 × 10,000,000. After
    // nine digits the scale is 0, so further digits are accepted but add nothing.
    std::int64_t scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      fraction += nanoseconds{(text[pos] - '0') * scale};
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad;
  }
  minutes offset{0};
  if (!expect(text, pos, "Zz")) {
    // The sign is looked at before expect() moves past it.
    const bool west = pos < text.size() && text[pos] == '-';
    int oh, om;
    if (!expect(text, pos, "+-") || !readDigits(text, pos, 2, oh) || !expect(text, pos, ":") ||
        !readDigits(text, pos, 2, om) || oh > 23 || om > 59) {
      return bad;
    }
    // Minutes ahead of UTC, subtracted below: 12:00+02:00 has offset 120 and becomes 10:00 UTC,
    // while -05:30 gives -330.
    offset = minutes{(west ? -1 : 1) * (oh * 60 + om)};
  }
  if (pos != text.size()) return bad;
  const sys_seconds whole =
      sys_days{date} + hours{hour} + minutes{minute} + seconds{second} - offset;
  // The clock counts nanoseconds, which reach only from the year 1677 to
  // 2262: a time outside is taken as the earliest or latest one it holds,
  // which still compares the right way with every other time.
  constexpr sys_seconds latest = floor<seconds>(system_clock::time_point::max()) - 1s;
  constexpr sys_seconds earliest = ceil<seconds>(system_clock::time_point::min()) + 1s;
  // Compared in whole seconds before the conversion to the clock's finer unit, which could
  // overflow. The one-second margin leaves room to add the fraction.
  if (whole >= latest) return system_clock::time_point::max();
  if (whole <= earliest) return system_clock::time_point::min();
  return time_point_cast<system_clock::duration>(whole) +
         duration_cast<system_clock::duration>(fraction);
}

}  // namespace velmorant
