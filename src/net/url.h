// URL parsing and writing back, and query escaping, by the conventions the
// system's candidate lists and channel documents are written in: the scheme
// is lowered, the host keeps its letter case, the path is compared and
// written back in its escaped form, user information, query and fragment are
// kept. Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace velmorant::net {

struct URL {
  std::string scheme;  // lower case
  std::string opaque;  // "scheme:opaque" URLs (no "//")
  bool hasUser = false;
  std::string username;  // unescaped
  bool hasPassword = false;
  std::string password;     // unescaped
  std::string host;         // host or host:port, IPv6 literals in brackets
  std::string path;         // unescaped
  std::string rawPath;      // the escaped spelling it was parsed from, when it differs
  bool omitHost = false;    // "scheme:/path": no authority at all
  bool forceQuery = false;  // a trailing "?" with an empty query
  std::string rawQuery;     // as written, without "?"
  std::string fragment;     // unescaped
  std::string rawFragment;  // the escaped spelling, when it differs

  // The host without port and without the brackets of an IPv6 literal.
  std::string hostname() const;
  // The port digits, or "" when the host has none.
  std::string port() const;
  std::string escapedPath() const;
  std::string escapedFragment() const;
  // The whole URL written back.
  std::string string() const;
  // The URL without its fragment: what goes on the wire.
  std::string stringWithoutFragment() const;
  // The URL for messages and records: a password shows as "***".
  std::string redacted() const;
};

// A URL text for messages and records with any password shown as "***"; a
// text that does not parse is returned as it is.
std::string redactURL(std::string_view raw);

// Parses an absolute or relative URL reference. Errors read like
// `parse "ht tp://x": first path segment in URL cannot contain colon`.
Result<URL> parseURL(std::string_view raw);

// Letters, digits, "-", "_", ".", "~" kept; space as "+"; every other byte as
// "%XX" with upper-case hex.
std::string queryEscape(std::string_view s);
// "+" becomes a space and "%XX" its byte; a malformed sequence fails with
// `invalid URL escape "%zz"`.
Result<std::string> queryUnescape(std::string_view s);

// Whether the text is a literal IPv4 (dotted decimal) or IPv6 address, without
// brackets or zone.
bool isIPLiteral(std::string_view host);

}  // namespace velmorant::net
