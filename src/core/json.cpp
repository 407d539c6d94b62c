#include "core/json.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <sstream>

#include "core/text.h"

namespace velmorant::json {

namespace {

std::string parseErrorText(const nlohmann::json::exception& e, std::string_view text) {
  if (trimSpace(text).empty()) return "unexpected end of JSON input";
  std::string msg = e.what();
  // Drop the library's "[json.exception.parse_error.101] " tag.
  if (auto pos = msg.find("] "); pos != std::string::npos && !msg.empty() && msg[0] == '[') {
    msg.erase(0, pos + 2);
  }
  return "json: " + msg;
}

std::string kindName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::string:
      return "string";
    case Value::value_t::boolean:
      return "bool";
    case Value::value_t::array:
      return "array";
    case Value::value_t::object:
      return "object";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      return "number " + v.dump();
    default:
      return "null";
  }
}

void appendString(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  while (!s.empty()) {
    DecodedRune d = decodeRune(s);
    if (!d.valid) {
      out += "\\ufffd";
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
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '<':
      case '>':
      case '&':
      case 0x2028:
      case 0x2029:
      default:
        if (r < 0x20 || r == '<' || r == '>' || r == '&') {
          out += "\\u00";
          out += hex[r >> 4];
          out += hex[r & 0xF];
        } else if (r == 0x2028 || r == 0x2029) {
          out += r == 0x2028 ? "\\u2028" : "\\u2029";
        } else {
          out.append(s.substr(0, d.size));
        }
    }
    s.remove_prefix(d.size);
  }
  out += '"';
}

void appendFloat(std::string& out, double d) {
  if (!std::isfinite(d)) {
    // JSON has no such numbers; null is the least surprising stand-in.
    out += "null";
    return;
  }
  double a = std::fabs(d);
  char buf[128];
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string s(buf, res.ptr);
    // "1e-07" is written "1e-7".
    auto n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    out += s;
  } else {
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    out.append(buf, res.ptr);
  }
}

void appendValue(std::string& out, const Value& v, int indent) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      out += "null";
      return;
    case Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Value::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return;
    case Value::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return;
    case Value::value_t::number_float:
      appendFloat(out, v.get<double>());
      return;
    case Value::value_t::string:
      appendString(out, v.get_ref<const std::string&>());
      return;
    case Value::value_t::binary:
      out += "null";
      return;
    case Value::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ",\n";
        first = false;
        out.append(static_cast<std::size_t>(indent) + 2, ' ');
        appendValue(out, e, indent + 2);
      }
      out += '\n';
      out.append(static_cast<std::size_t>(indent), ' ');
      out += ']';
      return;
    }
    case Value::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ",\n";
        first = false;
        out.append(static_cast<std::size_t>(indent) + 2, ' ');
        appendString(out, k);
        out += ": ";
        appendValue(out, e, indent + 2);
      }
      out += '\n';
      out.append(static_cast<std::size_t>(indent), ' ');
      out += '}';
      return;
    }
  }
}

}  // namespace

bool equalFoldKeys(std::string_view a, std::string_view b) { return equalFoldASCII(a, b); }

Result<Value> parse(std::string_view text) {
  std::string clean = sanitizeUTF8(text);
  try {
    return Value::parse(clean);
  } catch (const nlohmann::json::exception& e) {
    return Error::New(parseErrorText(e, text));
  }
}

Result<Value> parseFirst(std::string_view text) {
  std::string clean = sanitizeUTF8(text);
  std::istringstream in(clean);
  try {
    Value v;
    // Stream extraction stops after the first value.
    in >> v;
    return v;
  } catch (const nlohmann::json::exception& e) {
    return Error::New(parseErrorText(e, text));
  }
}

std::string dump(const Value& v) {
  std::string out;
  appendValue(out, v, 0);
  return out;
}

Error typeMismatch(const Value& v, std::string_view wanted, const std::string& where) {
  std::string text = "json: cannot unmarshal " + kindName(v) + " into ";
  text += where.empty() ? "value" : "field " + where;
  text += " of type ";
  text += wanted;
  return Error::New(std::move(text));
}

Error fromValue(const Value& v, std::string& out, const std::string& where) {
  if (v.is_null()) return {};
  if (!v.is_string()) return typeMismatch(v, "string", where);
  out = v.get<std::string>();
  return {};
}

Error fromValue(const Value& v, std::int64_t& out, const std::string& where) {
  if (v.is_null()) return {};
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<std::int64_t>();
    return {};
  }
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      out = static_cast<std::int64_t>(u);
      return {};
    }
  }
  return typeMismatch(v, "int64", where);
}

Error fromValue(const Value& v, bool& out, const std::string& where) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return typeMismatch(v, "bool", where);
  out = v.get<bool>();
  return {};
}

Error fromValue(const Value& v, double& out, const std::string& where) {
  if (v.is_null()) return {};
  if (!v.is_number()) return typeMismatch(v, "float64", where);
  out = v.get<double>();
  return {};
}

Error fromValue(const Value& v, Value& out, const std::string&) {
  out = v;
  return {};
}

}  // namespace velmorant::json
