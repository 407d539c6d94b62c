/*
 * Turns JSON text into ordered Values and Values back into indented text. Reading passes the text
 * through sanitizeUTF8, then lets the library's event parser drive a builder that tracks the open
 * containers on a stack. Writing is one recursive walk that appends to a single string. The scalar
 * fromValue overloads are where the header's templates for lists, maps and records end up; on a
 * mismatch they return an Error and leave the target as it was.
 */
#include "core/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "core/text.h"

namespace velmorant::json {

namespace {

// Looks at the caller's text, so blank input gets one fixed message whatever the parser said about
// it.
std::string parseErrorText(std::string msg, std::string_view text) {
  if (trimSpace(text).empty()) return "unexpected end of JSON input";
  // Drop the library's "[json.exception.parse_error.101] " tag.
  if (auto pos = msg.find("] "); pos != std::string::npos && !msg.empty() && msg[0] == '[') {
    // Cuts whatever tag stands in the brackets, since the library reports number overflow through
    // this path under a different tag than syntax errors.
    msg.erase(0, pos + 2);
  }
  return "json: " + msg;
}

// Builds a Value from the parser's events in time linear in the text.
// Value keeps its keys in document order (the writer needs that), and its
// object inserts a key only after looking for it among the keys before:
// a document of many keys would take quadratic time (a 1 MiB manifest,
// seconds of CPU). Members are appended without that look-up instead, and
// a key given twice is resolved once per object, when it closes: the first
// place with the last value, as the library's own reader keeps it.
class LinearBuilder {
 public:
  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  // A null Value allocates nothing; the library's constructor that makes it
  // is only not marked noexcept.
  // NOLINTNEXTLINE(bugprone-exception-escape)
  LinearBuilder() = default;

  // Holds the finished document only once sax_parse has returned true; after a failure it may be a
  // partly filled tree.
  Value& root() { return root_; }
  const std::string& error() const { return error_; }

  // The parser stops as soon as a handler returns false, so the value handlers return true and
  // parse_error alone ends the run.
  bool null() { return put(Value(nullptr)); }
  bool boolean(bool b) { return put(Value(b)); }
  bool number_integer(number_integer_t n) { return put(Value(n)); }
  bool number_unsigned(number_unsigned_t n) { return put(Value(n)); }
  // The number's source text is dropped, so its spelling is lost: 1.50 is later written as 1.5.
  bool number_float(number_float_t d, const string_t&) { return put(Value(d)); }
  bool string(string_t& s) { return put(Value(std::move(s))); }
  bool binary(binary_t& b) { return put(Value::binary(std::move(b))); }
  bool start_object(std::size_t) { return open(Value::object()); }
  // The key waits here until its value arrives and place() moves it out. An object or array takes
  // its key on opening, so one slot is enough at any nesting depth.
  bool key(string_t& k) {
    key_ = std::move(k);
    return true;
  }
  // Runs before the pop because open_.back() is still the object being closed. Objects nested in
  // it closed earlier and have had their repeats removed already.
  bool end_object() {
    dropRepeatedKeys(open_.back()->get_ref<Value::object_t&>());
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& e) {
    error_ = e.what();
    return false;
  }

 private:
  // Places v in the innermost open container (or as the root) and answers
  // where it now lives. Only the innermost container grows, so the
  // addresses of the open ones stay valid.
  Value* place(Value&& v) {
    // An empty stack means the document's outermost value. For {"a":[1]} the stack holds the
    // object, then the object and the array, so 1 lands in the array.
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value& parent = *open_.back();
    if (parent.is_array()) {
      auto& items = parent.get_ref<Value::array_t&>();
      items.push_back(std::move(v));
      return &items.back();
    }
    auto& members = parent.get_ref<Value::object_t&>();
    // The container itself, bypassing the look-up of ordered_map::emplace.
    auto& list = static_cast<Value::object_t::Container&>(members);
    list.emplace_back(std::move(key_), std::move(v));
    return &list.back().second;
  }
  bool put(Value&& v) {
    place(std::move(v));
    return true;
  }
  bool open(Value&& container) {
    open_.push_back(place(std::move(container)));
    return true;
  }

  // Sorts positions instead of members, so document order survives and equal keys become
  // neighbours. For keys b, a, b with values 1, 2, 3 the order is 1, 0, 2; the run for b covers
  // places 0 and 2, place 0 receives 3 and place 2 is dropped, leaving b:3, a:2.
  static void dropRepeatedKeys(Value::object_t& members) {
    auto& list = static_cast<Value::object_t::Container&>(members);
    if (list.size() < 2) return;
    std::vector<std::size_t> order(list.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Stability matters: within a run of equal keys the positions must stay ascending, because the
    // code below takes the run's first as the place to keep and its last as the value to keep.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return list[a].first < list[b].first; });
    std::vector<bool> drop(list.size(), false);
    bool any = false;
    for (std::size_t i = 0; i < order.size();) {
      std::size_t j = i + 1;
      while (j < order.size() && list[order[j]].first == list[order[i]].first) ++j;
      if (j - i > 1) {
        // The first place keeps the last value.
        list[order[i]].second = std::move(list[order[j - 1]].second);
        for (std::size_t k = i + 1; k < j; ++k) drop[order[k]] = true;
        any = true;
      }
      i = j;
    }
    // Without repeats the members stay where they are and no second list is built.
    if (!any) return;
    Value::object_t kept;
    auto& keptList = static_cast<Value::object_t::Container&>(kept);
    keptList.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      // The key is copied because the library's ordered map stores it as const; only the value can
      // be moved.
      if (!drop[i]) keptList.emplace_back(list[i].first, std::move(list[i].second));
    }
    // Swaps the contents only, so the object keeps its address and the pointer in open_ stays
    // good.
    members.swap(kept);
  }

  Value root_;
  std::vector<Value*> open_;
  std::string key_;
  std::string error_;
};

// strict: nothing but white space may follow the first value.
Result<Value> build(std::string_view text, bool strict) {
  // The library's parser rejects malformed UTF-8, hence this step before it.
  std::string clean = sanitizeUTF8(text);
  LinearBuilder builder;
  if (!Value::sax_parse(clean, &builder, nlohmann::json::input_format_t::json, strict)) {
    return Error::New(parseErrorText(builder.error(), text));
  }
  // root() returns a reference, so without the move the whole tree would be copied.
  return std::move(builder.root());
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
      // A number brings its value along, so an error for a fraction or an out-of-range integer
      // shows what was found. This is the library's own dump, not the one below.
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
      // Skips a single byte, so the loop makes progress and decoding resumes at the very next
      // byte.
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

// Without a precision, to_chars writes the fewest digits that read back as the same double. Whole
// numbers get no fraction (2.0 becomes "2"), and zero takes the fixed form.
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
    // Only a padded negative exponent matches; "1e-10" has '1' in that place and stays as it is.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    out += s;
  } else {
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    out.append(buf, res.ptr);
  }
}

// indent is the depth of the line the value starts on. The caller has already written that line's
// spaces, so only children (indent + 2) and the closing bracket (indent) are padded here.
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
    // JSON has no byte strings, so binary data is written as null.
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
        // The comma goes before each element except the first, so none trails the last.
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

Result<Value> parse(std::string_view text) { return build(text, true); }

Result<Value> parseFirst(std::string_view text) { return build(text, false); }

std::string dump(const Value& v) {
  std::string out;
  appendValue(out, v, 0);
  return out;
}

// For 1.5 at "a.b" with wanted "int64" the text is "json: cannot unmarshal number 1.5 into field
// a.b of type int64"; an empty where gives "into value".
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
  // The parser stores non-negative integers as unsigned and negative ones as signed, and
  // is_number_integer() holds for both. So -5 is taken here, while 5 goes through the range check
  // below.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<std::int64_t>();
    return {};
  }
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    // 9223372036854775807 still fits; one more falls through to the mismatch error.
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
  // Integers are accepted too; above 2^53 the conversion may round them.
  out = v.get<double>();
  return {};
}

Error fromValue(const Value& v, Value& out, const std::string&) {
  // Copies whatever is there, null included, and cannot report a mismatch.
  out = v;
  return {};
}

}  // namespace velmorant::json
