// Small text helpers shared by every module. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmorant {

// Removes Unicode white space (space, \t, \n, \v, \f, \r, U+0085, U+00A0 and
// the other Unicode space characters) from both ends.
std::string_view trimSpace(std::string_view s);
std::string trimmed(std::string_view s);

// ASCII lower / upper case; other bytes unchanged.
std::string toLowerASCII(std::string_view s);
bool equalFoldASCII(std::string_view a, std::string_view b);

bool hasPrefix(std::string_view s, std::string_view prefix);
bool hasSuffix(std::string_view s, std::string_view suffix);

// Strict decimal: an optional sign and digits, nothing else; nullopt when the
// text is not such a number or lies outside the signed 64-bit range.
std::optional<std::int64_t> parseDecimalInt64(std::string_view s);

std::string joinStrings(const std::vector<std::string>& parts, std::string_view sep);

// Cuts a text to its first n bytes followed by the marker when it is longer
// than n bytes.
std::string cutWithMarker(std::string_view s, std::size_t n, std::string_view marker);

// One UTF-8 sequence at the start (or end) of s. An invalid or empty
// sequence gives valid == false and size 1 (0 for an empty text).
struct DecodedRune {
  char32_t rune = 0;
  int size = 0;
  bool valid = false;
};
DecodedRune decodeRune(std::string_view s);
DecodedRune decodeLastRune(std::string_view s);
void appendUTF8(std::string& out, char32_t rune);

// Replaces invalid UTF-8 sequences by U+FFFD.
std::string sanitizeUTF8(std::string_view s);

// Lower-case hexadecimal of raw bytes.
std::string hexLower(const unsigned char* data, std::size_t n);

}  // namespace velmorant
