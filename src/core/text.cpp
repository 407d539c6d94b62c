/*
 * Byte-level text helpers built around a strict UTF-8 decoder. Trimming and sanitising walk a text
 * by the size the decoder reports, which is at least 1 for non-empty input, so their loops always
 * advance. Case folding, prefix tests and cutting work on plain bytes, and the integer parser
 * rejects anything but an optional sign and digits.
 */
#include "core/text.h"

#include <charconv>

namespace velmorant {

namespace {

bool isUnicodeSpace(char32_t r) {
  switch (r) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

// The lead byte fixes the sequence length and the smallest code point that length may encode; each
// continuation byte then adds six bits. For E2 82 AC, r starts as 0x2, becomes 0x82 and ends as
// 0x20AC with size 3. Every failure on non-empty input reports size 1, so a caller skips one byte
// and tries again at the next.
DecodedRune decodeRune(std::string_view s) {
  if (s.empty()) return {0, 0, false};
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  int need;
  char32_t r;
  char32_t min;
  // C0 and C1 are left out because they could only start overlong forms of ASCII; leads above F4
  // would exceed U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    r = b0 & 0x1F;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    r = b0 & 0x0F;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    r = b0 & 0x07;
    min = 0x10000;
  } else {
    return {0xFFFD, 1, false};
  }
  // Checked before the loop, so the continuation bytes can be indexed without reading past the
  // view.
  if (s.size() < static_cast<std::size_t>(need) + 1) return {0xFFFD, 1, false};
  for (int i = 1; i <= need; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1, false};
    r = (r << 6) | (b & 0x3F);
  }
  // Rejects what the bit pattern alone lets through: overlong forms (E0 80 80 gives 0, below
  // 0x800), surrogates (ED A0 80 gives 0xD800) and values past the Unicode range.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {0xFFFD, 1, false};
  return {r, need + 1, true};
}

DecodedRune decodeLastRune(std::string_view s) {
  if (s.empty()) return {0, 0, false};
  // A sequence is at most four bytes; try the longest start that decodes to
  // exactly the tail.
  std::size_t limit = s.size() >= 4 ? s.size() - 4 : 0;
  // The comparison uses start before the decrement, so the body sees size - 1 down to limit and
  // the unsigned index is never used after wrapping.
  for (std::size_t start = s.size(); start-- > limit;) {
    auto b = static_cast<unsigned char>(s[start]);
    if ((b & 0xC0) == 0x80) continue;
    DecodedRune d = decodeRune(s.substr(start));
    // The sequence must end exactly at the end of the text. In "A" followed by a stray 0x80, the
    // 'A' decodes but covers only one of two bytes, so the last byte is reported as invalid.
    if (d.valid && start + d.size == s.size()) return d;
    break;
  }
  return {0xFFFD, 1, false};
}

// Picks the shortest form for the value: the lead byte carries the top bits and each following
// byte six more. U+FFFD becomes EF BF BD.
void appendUTF8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Returns a view into the caller's storage, so the result lives no longer than that text. An
// invalid byte counts as content and stops the trim on its side.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    DecodedRune d = decodeRune(s);
    if (!d.valid || !isUnicodeSpace(d.rune)) break;
    s.remove_prefix(d.size);
  }
  while (!s.empty()) {
    DecodedRune d = decodeLastRune(s);
    if (!d.valid || !isUnicodeSpace(d.rune)) break;
    s.remove_suffix(d.size);
  }
  return s;
}

std::string trimmed(std::string_view s) { return std::string(trimSpace(s)); }

std::string toLowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  // Equal lengths are also what makes indexing b by a's positions valid below.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool hasPrefix(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

bool hasSuffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::optional<std::int64_t> parseDecimalInt64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Checking the digits first rejects a second sign or inner space, and leaves overflow as the
  // only way the conversion below can fail.
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parse the magnitude as unsigned so that the most negative value fits.
  std::uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  constexpr std::uint64_t maxPositive = static_cast<std::uint64_t>(INT64_MAX);
  if (negative) {
    if (magnitude > maxPositive + 1) return std::nullopt;
    // 2^63 has no positive int64_t counterpart, so "-9223372036854775808" is mapped directly
    // instead of being negated.
    return magnitude == maxPositive + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > maxPositive) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

std::string joinStrings(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// The limit covers only the kept bytes; the marker comes on top. Cutting "abcdef" at 4 with "..."
// gives the seven bytes "abcd...".
std::string cutWithMarker(std::string_view s, std::size_t n, std::string_view marker) {
  if (s.size() <= n) return std::string(s);
  std::string out(s.substr(0, n));
  out += marker;
  return out;
}

std::string sanitizeUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    DecodedRune d = decodeRune(s);
    if (d.valid) {
      out.append(s.substr(0, d.size));
    } else {
      // One replacement per rejected byte, not per broken sequence: a text ending in a truncated
      // E2 82 gets two. Each grows from one byte to three, so the result can outgrow the reserved
      // size.
      appendUTF8(out, 0xFFFD);
    }
    s.remove_prefix(d.size);
  }
  return out;
}

std::string hexLower(const unsigned char* data, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    // The high nibble comes first, so 0xAF is written as "af".
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 0xF];
  }
  return out;
}

}  // namespace velmorant
