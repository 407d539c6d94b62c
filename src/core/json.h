// The JSON codec every document of the system goes through.
//
// Records declare their fields once:
//
//   struct installRecord {
//     std::string InstallRoot;
//     std::optional<bool> AutostartEnabled;
//     static constexpr auto jsonFields() {
//       return std::make_tuple(json::field("install_root", &installRecord::InstallRoot),
//                              json::field("autostart_enabled_bool",
//                                          &installRecord::AutostartEnabled, json::OmitEmpty));
//     }
//   };
//
// Writing: keys in field order, two-space indent, no trailing line break,
// "<", ">", "&", U+2028 and U+2029 escaped; an absent optional list is null,
// an empty one []. Reading: unknown keys ignored; a key matches its field
// exactly, else regardless of ASCII letter case; null and absent keys leave
// the field as it was; wrong types, fractions and out-of-range integers are
// errors. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace velmorant::json {

using Value = nlohmann::ordered_json;

enum FieldFlags : unsigned {
  None = 0,
  // Leave the key out when the value is empty text, 0, false or absent.
  OmitEmpty = 1,
};

template <class R, class T>
struct Field {
  std::string_view key;
  T R::*member;
  unsigned flags;
};

template <class R, class T>
constexpr Field<R, T> field(std::string_view key, T R::*member, unsigned flags = None) {
  return Field<R, T>{key, member, flags};
}

template <class T>
concept Record = requires {
  T::jsonFields();
};

// Key comparison that ignores ASCII letter case.
bool equalFoldKeys(std::string_view a, std::string_view b);

// ---- parsing and writing text -------------------------------------------

// The whole text must be one JSON value (white space around it allowed).
Result<Value> parse(std::string_view text);
// The first JSON value of the text; whatever follows it is ignored.
Result<Value> parseFirst(std::string_view text);
// Two-space indent, no trailing line break.
std::string dump(const Value& v);

// ---- encoding ------------------------------------------------------------

inline Value toValue(const std::string& s) { return Value(s); }
inline Value toValue(std::int64_t i) { return Value(i); }
inline Value toValue(bool b) { return Value(b); }
inline Value toValue(double d) { return Value(d); }
inline Value toValue(const Value& v) { return v; }

template <class T>
Value toValue(const std::optional<T>& o);
template <class T>
Value toValue(const std::vector<T>& list);
template <class T>
Value toValue(const std::map<std::string, T>& m);
template <Record R>
Value toValue(const R& record);

template <class T>
Value toValue(const std::optional<T>& o) {
  return o ? toValue(*o) : Value(nullptr);
}

template <class T>
Value toValue(const std::vector<T>& list) {
  Value arr = Value::array();
  for (const auto& e : list) arr.push_back(toValue(e));
  return arr;
}

template <class T>
Value toValue(const std::map<std::string, T>& m) {
  Value obj = Value::object();
  for (const auto& [k, v] : m) obj[k] = toValue(v);
  return obj;
}

namespace detail {

template <class T>
bool isEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, double>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (requires { v.has_value(); }) {
    return !v.has_value();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;
  }
}

}  // namespace detail

template <Record R>
Value toValue(const R& record) {
  Value obj = Value::object();
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              const auto& v = record.*(f.member);
              if ((f.flags & OmitEmpty) && detail::isEmptyValue(v)) return;
              obj[std::string(f.key)] = toValue(v);
            }(),
            ...);
      },
      R::jsonFields());
  return obj;
}

// ---- decoding ------------------------------------------------------------

// Each overload decodes `v` into `out`; `where` names the place for errors.
// A null value leaves `out` unchanged.
Error fromValue(const Value& v, std::string& out, const std::string& where);
Error fromValue(const Value& v, std::int64_t& out, const std::string& where);
Error fromValue(const Value& v, bool& out, const std::string& where);
Error fromValue(const Value& v, double& out, const std::string& where);
Error fromValue(const Value& v, Value& out, const std::string& where);

template <class T>
Error fromValue(const Value& v, std::optional<T>& out, const std::string& where);
template <class T>
Error fromValue(const Value& v, std::vector<T>& out, const std::string& where);
template <class T>
Error fromValue(const Value& v, std::map<std::string, T>& out, const std::string& where);
template <Record R>
Error fromValue(const Value& v, R& out, const std::string& where);

Error typeMismatch(const Value& v, std::string_view wanted, const std::string& where);

template <class T>
Error fromValue(const Value& v, std::optional<T>& out, const std::string& where) {
  if (v.is_null()) return {};
  T inner = out ? *out : T{};
  Error e = fromValue(v, inner, where);
  out = std::move(inner);
  return e;
}

template <class T>
Error fromValue(const Value& v, std::vector<T>& out, const std::string& where) {
  if (v.is_null()) return {};
  if (!v.is_array()) return typeMismatch(v, "array", where);
  out.clear();
  Error first;
  for (const auto& e : v) {
    T item{};
    Error err = fromValue(e, item, where);
    if (err && !first) first = err;
    out.push_back(std::move(item));
  }
  return first;
}

template <class T>
Error fromValue(const Value& v, std::map<std::string, T>& out, const std::string& where) {
  if (v.is_null()) return {};
  if (!v.is_object()) return typeMismatch(v, "object", where);
  Error first;
  for (const auto& [k, e] : v.items()) {
    T item{};
    Error err = fromValue(e, item, where.empty() ? k : where + "." + k);
    if (err && !first) first = err;
    out[k] = std::move(item);
  }
  return first;
}

template <Record R>
Error fromValue(const Value& v, R& out, const std::string& where) {
  if (v.is_null()) return {};
  if (!v.is_object()) return typeMismatch(v, "object", where);
  Error first;
  constexpr auto fields = R::jsonFields();
  for (const auto& [key, item] : v.items()) {
    // An exact match wins over a match that ignores letter case.
    bool done = false;
    auto tryField = [&](const auto& f, bool exact) {
      if (done) return;
      bool match = exact ? f.key == key : equalFoldKeys(f.key, key);
      if (!match) return;
      done = true;
      std::string place = where.empty() ? std::string(f.key) : where + "." + std::string(f.key);
      Error err = fromValue(item, out.*(f.member), place);
      if (err && !first) first = err;
    };
    std::apply([&](const auto&... f) { (tryField(f, true), ...); }, fields);
    std::apply([&](const auto&... f) { (tryField(f, false), ...); }, fields);
  }
  return first;
}

// ---- whole documents -----------------------------------------------------

template <class T>
std::string encode(const T& value) {
  return dump(toValue(value));
}

// Decodes a whole text (nothing but white space may follow the value).
template <class T>
Error decode(std::string_view text, T& out) {
  auto v = parse(text);
  if (!v) return v.error();
  return fromValue(*v, out, "");
}

// Decodes the first value of a text and ignores the rest (a response body).
template <class T>
Error decodeFirst(std::string_view text, T& out) {
  auto v = parseFirst(text);
  if (!v) return v.error();
  return fromValue(*v, out, "");
}

}  // namespace velmorant::json
