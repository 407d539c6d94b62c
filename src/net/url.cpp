#include "net/url.h"

#include <arpa/inet.h>

#include "core/format.h"
#include "core/text.h"

namespace velmorant::net {

namespace {

enum class Mode { Path, PathSegment, Host, Zone, UserPassword, QueryComponent, Fragment };

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

unsigned char unhex(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  return static_cast<unsigned char>(c - 'A' + 10);
}

bool shouldEscape(unsigned char c, Mode mode) {
  if (isAlnum(c)) return false;
  if (mode == Mode::Host || mode == Mode::Zone) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case Mode::Path:
          return c == '?';
        case Mode::PathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::UserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::QueryComponent:
          return true;
        case Mode::Fragment:
          return false;
        default:
          break;
      }
      break;
    default:
      break;
  }
  if (mode == Mode::Fragment) {
    switch (c) {
      case '!':
      case '(':
      case ')':
      case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

std::string escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (!shouldEscape(c, mode)) {
      out += static_cast<char>(c);
    } else if (c == ' ' && mode == Mode::QueryComponent) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Error escapeError(std::string_view s) { return errorf("invalid URL escape %q", s); }

Result<std::string> unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return escapeError(s.substr(i, 3));
      }
      std::string_view seq = s.substr(i, 3);
      unsigned char v = static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      // Host names may carry escaped UTF-8 only; zones may not escape what
      // a host would keep as it is. A zone's non-ASCII bytes are accepted
      // escaped as well as raw: the writer escapes them, and what it writes
      // must parse again.
      if (mode == Mode::Host && unhex(s[i + 1]) < 8 && seq != "%25") return escapeError(seq);
      if (mode == Mode::Zone && seq != "%25" && v != ' ' && v < 0x80 &&
          shouldEscape(v, Mode::Host)) {
        return escapeError(seq);
      }
      out += static_cast<char>(v);
      i += 3;
    } else if (c == '+') {
      out += mode == Mode::QueryComponent ? ' ' : '+';
      ++i;
    } else {
      if ((mode == Mode::Host || mode == Mode::Zone) && static_cast<unsigned char>(c) < 0x80 &&
          shouldEscape(static_cast<unsigned char>(c), mode)) {
        return errorf("invalid character %q in host name", s.substr(i, 1));
      }
      out += c;
      ++i;
    }
  }
  return out;
}

// Whether s is a valid escaped form for mode (escapes allowed, no byte that
// the mode would have escaped).
bool validEncoded(std::string_view s, Mode mode) {
  for (unsigned char c : s) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '@':
      case '[':
      case ']':
      case '%':
        continue;
      default:
        if (shouldEscape(c, mode)) return false;
    }
  }
  return true;
}

// An escaped spelling with every byte that may not stand raw in it escaped
// too; its escapes are kept as they are, so it unescapes to the same text.
std::string completeEscaping(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    const std::string_view one(&c, 1);
    if (c == '%' || validEncoded(one, mode)) {
      out += c;
    } else {
      out += escape(one, mode);
    }
  }
  return out;
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool validUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (isAlnum(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

bool containsCTLByte(std::string_view s) {
  for (unsigned char c : s) {
    if (c < ' ' || c == 0x7f) return true;
  }
  return false;
}

// Scheme and the rest; a text without a valid scheme has none.
Result<std::pair<std::string, std::string_view>> splitScheme(std::string_view raw) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::pair<std::string, std::string_view>{"", raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error::New("missing protocol scheme");
      return std::pair<std::string, std::string_view>{std::string(raw.substr(0, i)),
                                                      raw.substr(i + 1)};
    }
    return std::pair<std::string, std::string_view>{"", raw};
  }
  return std::pair<std::string, std::string_view>{"", raw};
}

Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Error::New("missing ']' in host");
    std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) return errorf("invalid port %q after host", colonPort);
    std::size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = unescape(host.substr(0, zone), Mode::Host);
      if (!h1) return h1.error();
      auto h2 = unescape(host.substr(zone, close - zone), Mode::Zone);
      if (!h2) return h2.error();
      auto h3 = unescape(host.substr(close), Mode::Host);
      if (!h3) return h3.error();
      return *h1 + *h2 + *h3;
    }
  } else if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) return errorf("invalid port %q after host", colonPort);
  }
  return unescape(host, Mode::Host);
}

Error parseAuthority(std::string_view authority, URL& u) {
  std::size_t at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return host.error();
  u.host = std::move(*host);
  if (at == std::string_view::npos) return {};
  std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return Error::New("net/url: invalid userinfo");
  u.hasUser = true;
  std::size_t colon = userinfo.find(':');
  auto name = unescape(userinfo.substr(0, colon), Mode::UserPassword);
  if (!name) return name.error();
  u.username = std::move(*name);
  if (colon != std::string_view::npos) {
    auto pass = unescape(userinfo.substr(colon + 1), Mode::UserPassword);
    if (!pass) return pass.error();
    u.hasPassword = true;
    u.password = std::move(*pass);
  }
  return {};
}

Error setPath(URL& u, std::string_view p) {
  auto path = unescape(p, Mode::Path);
  if (!path) return path.error();
  u.path = std::move(*path);
  u.rawPath = escape(u.path, Mode::Path) == p ? "" : std::string(p);
  return {};
}

Error setFragment(URL& u, std::string_view f) {
  auto frag = unescape(f, Mode::Fragment);
  if (!frag) return frag.error();
  u.fragment = std::move(*frag);
  u.rawFragment = escape(u.fragment, Mode::Fragment) == f ? "" : std::string(f);
  return {};
}

Error parseWithoutFragment(std::string_view raw, URL& u) {
  if (containsCTLByte(raw)) return Error::New("net/url: invalid control character in URL");
  if (raw == "*") {
    u.path = "*";
    return {};
  }
  auto split = splitScheme(raw);
  if (!split) return split.error();
  u.scheme = toLowerASCII(split->first);
  std::string_view rest = split->second;
  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    u.forceQuery = true;
    rest.remove_suffix(1);
  } else if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return {};
    }
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Error::New("first path segment in URL cannot contain colon");
    }
  }
  if ((!u.scheme.empty() || !hasPrefix(rest, "///")) && hasPrefix(rest, "//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (std::size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (Error e = parseAuthority(authority, u)) return e;
  } else if (!u.scheme.empty() && hasPrefix(rest, "/")) {
    u.omitHost = true;
  }
  return setPath(u, rest);
}

std::pair<std::string_view, std::string_view> splitHostPort(std::string_view hostPort) {
  std::string_view host = hostPort;
  std::string_view port;
  std::size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && validOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return {host, port};
}

}  // namespace

std::string URL::hostname() const { return std::string(splitHostPort(host).first); }

std::string URL::port() const { return std::string(splitHostPort(host).second); }

std::string URL::escapedPath() const {
  // The spelling the path was given in says where its segments end ("%2F"
  // is no separator) and whether it begins with a second "/" that would
  // read as an authority: default escaping would change what the URL names.
  // Only bytes that may not stand raw in a path are escaped on top of it.
  if (!rawPath.empty()) {
    auto p = unescape(rawPath, Mode::Path);
    if (p && *p == path) return completeEscaping(rawPath, Mode::Path);
  }
  if (path == "*") return "*";
  return escape(path, Mode::Path);
}

std::string URL::escapedFragment() const {
  if (!rawFragment.empty() && validEncoded(rawFragment, Mode::Fragment)) {
    auto f = unescape(rawFragment, Mode::Fragment);
    if (f && *f == fragment) return rawFragment;
  }
  return escape(fragment, Mode::Fragment);
}

std::string URL::stringWithoutFragment() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  if (!opaque.empty()) {
    out += opaque;
  } else {
    bool authority = false;
    if (!scheme.empty() || !host.empty() || hasUser) {
      if (!(omitHost && host.empty() && !hasUser)) {
        authority = !host.empty() || !path.empty() || hasUser;
        if (authority) out += "//";
        if (hasUser) {
          out += escape(username, Mode::UserPassword);
          if (hasPassword) {
            out += ':';
            out += escape(password, Mode::UserPassword);
          }
          out += '@';
        }
        if (!host.empty()) out += escape(host, Mode::Host);
      }
    }
    std::string p = escapedPath();
    if (!p.empty() && p[0] != '/' && !host.empty()) out += '/';
    // Without an authority, a path that begins with "//" would read back
    // as one: its second "/" is written escaped.
    if (!authority && hasPrefix(p, "//")) p.replace(1, 1, "%2F");
    if (out.empty()) {
      // A first segment with a colon would read back as a scheme.
      std::string_view segment = std::string_view(p).substr(0, p.find('/'));
      if (segment.find(':') != std::string_view::npos) out += "./";
    }
    out += p;
  }
  if (forceQuery || !rawQuery.empty()) {
    out += '?';
    out += rawQuery;
  }
  return out;
}

std::string URL::string() const {
  std::string out = stringWithoutFragment();
  if (!fragment.empty()) {
    out += '#';
    out += escapedFragment();
  }
  return out;
}

std::string URL::redacted() const {
  if (!hasPassword) return string();
  URL nameOnly = *this;
  nameOnly.hasPassword = false;
  nameOnly.password.clear();
  std::string text = nameOnly.string();
  std::size_t authority = text.find("//");
  std::size_t at = authority == std::string::npos ? authority : text.find('@', authority);
  if (at != std::string::npos) text.insert(at, ":***");
  return text;
}

std::string redactURL(std::string_view raw) {
  auto u = parseURL(raw);
  if (!u || !u->hasPassword) return std::string(raw);
  return u->redacted();
}

Result<URL> parseURL(std::string_view raw) {
  std::size_t hash = raw.find('#');
  std::string_view main = raw.substr(0, hash);
  URL u;
  if (Error e = parseWithoutFragment(main, u)) {
    return Error::Wrap(velmorant::format("parse %q", main), e);
  }
  if (hash != std::string_view::npos) {
    if (Error e = setFragment(u, raw.substr(hash + 1))) {
      return Error::Wrap(velmorant::format("parse %q", raw), e);
    }
  }
  return u;
}

std::string queryEscape(std::string_view s) { return escape(s, Mode::QueryComponent); }

Result<std::string> queryUnescape(std::string_view s) { return unescape(s, Mode::QueryComponent); }

bool isIPLiteral(std::string_view host) {
  std::string text(host);
  unsigned char buf[16];
  return ::inet_pton(AF_INET, text.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

}  // namespace velmorant::net
