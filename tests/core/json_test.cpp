/*
 * Drives the JSON writer and reader through records whose jsonFields() ties keys to members, and
 * through untyped values. encode() writes the fields in the order of that tuple, decode() fills an
 * existing record from text, and parse() and dump() handle values without a record. decode()
 * returns an error that tests true on failure. It leaves fields the document doesn't set as they
 * were, so a reused record keeps its earlier contents.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include "core/format.h"

namespace velmorant {
namespace {

struct Inner {
  bool Enabled = false;
  std::int64_t Poll = 0;
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("enabled", &Inner::Enabled),
                           json::field("poll_seconds_int", &Inner::Poll));
  }
};

// Roots and Peers lack OmitEmpty, so an unset one is written as null; Error and Autostart have it
// and disappear when empty or unset.
struct Doc {
  std::string Host;
  std::int64_t Port = 0;
  std::optional<std::vector<std::string>> Roots;
  std::optional<std::vector<std::string>> Peers;
  Inner Updates;
  std::string Error;
  std::optional<bool> Autostart;
  static constexpr auto jsonFields() {
    return std::make_tuple(
        json::field("host", &Doc::Host), json::field("port", &Doc::Port),
        json::field("media_roots", &Doc::Roots), json::field("bootstrap_peers", &Doc::Peers),
        json::field("updates", &Doc::Updates), json::field("error", &Doc::Error, json::OmitEmpty),
        json::field("autostart_enabled_bool", &Doc::Autostart, json::OmitEmpty));
  }
};

TEST(Json, WriterKeepsFieldOrderIndentsAndOmits) {
  Doc d;
  d.Host = "<a&b>";
  d.Port = 7332;
  d.Roots = std::vector<std::string>{};
  d.Updates.Enabled = true;
  d.Updates.Poll = 10;
  EXPECT_EQ(json::encode(d),
            "{\n"
            "  \"host\": \"\\u003ca\\u0026b\\u003e\",\n"
            "  \"port\": 7332,\n"
            "  \"media_roots\": [],\n"
            "  \"bootstrap_peers\": null,\n"
            "  \"updates\": {\n"
            "    \"enabled\": true,\n"
            "    \"poll_seconds_int\": 10\n"
            "  }\n"
            "}");
  d.Roots = std::vector<std::string>{"."};
  d.Error = "x";
  // A set optional counts as present even when it holds false, so the key is written.
  d.Autostart = false;
  std::string text = json::encode(d);
  EXPECT_NE(text.find("\"media_roots\": [\n    \".\"\n  ],"), std::string::npos) << text;
  EXPECT_NE(text.find("\"error\": \"x\""), std::string::npos);
  EXPECT_NE(text.find("\"autostart_enabled_bool\": false"), std::string::npos);
  // The text ends at the closing brace; a caller that wants a final newline adds it.
  EXPECT_NE(text.back(), '\n');
}

TEST(Json, WriterEscapesLikeTheReadersExpect) {
  EXPECT_EQ(json::dump(json::Value("a\"\\\n\u2028й\x01")), R"("a\"\\\n\u2028й\u0001")");
  EXPECT_EQ(json::dump(json::Value::object()), "{}");
  // Plain digits here, where formatFloat writes 1e+06, so the two are not interchangeable.
  EXPECT_EQ(json::dump(json::Value(1e6)), "1000000");
  EXPECT_EQ(json::dump(json::Value(0.25)), "0.25");
  EXPECT_EQ(json::dump(json::Value(1e-7)), "1e-7");
}

TEST(Json, ReaderMatchesKeysExactlyFirstThenIgnoringCase) {
  Doc d;
  // HOST sets "a" and host then overwrites it with "b"; Port reaches port by the match that
  // ignores case, and the unknown key is skipped along with its array.
  ASSERT_FALSE(json::decode(R"({"HOST": "a", "host": "b", "Port": 1, "unknown": [1,2]})", d));
  EXPECT_EQ(d.Host, "b");
  EXPECT_EQ(d.Port, 1);

  Doc e;
  ASSERT_FALSE(json::decode(R"({"host": "b", "HOST": "a"})", e));
  // Both keys land on the same field in document order: the last one wins.
  EXPECT_EQ(e.Host, "a");
}

TEST(Json, ReaderLeavesNullAndAbsentAsTheyWere) {
  Doc d;
  d.Host = "keep";
  d.Port = 5;
  ASSERT_FALSE(json::decode(R"({"host": null, "media_roots": null, "updates": null})", d));
  EXPECT_EQ(d.Host, "keep");
  EXPECT_EQ(d.Port, 5);
  EXPECT_FALSE(d.Roots.has_value());

  // An empty list is a value, unlike null, so it sets the optional that the previous decode left
  // unset.
  ASSERT_FALSE(json::decode(R"({"media_roots": []})", d));
  ASSERT_TRUE(d.Roots.has_value());
  EXPECT_TRUE(d.Roots->empty());
}

TEST(Json, ReaderRefusesWrongTypesFractionsAndOutOfRangeIntegers) {
  // 1.0 and 1e3 are refused although their values are whole: an integer field needs a number
  // written as an integer. The two long numbers lie one past each end of the 64-bit range.
  const char* bad[] = {
      R"({"port": "7332"})",
      R"({"port": 1.5})",
      R"({"port": 1.0})",
      R"({"port": 1e3})",
      R"({"port": 9223372036854775808})",
      R"({"port": -9223372036854775809})",
      R"({"host": 5})",
      R"({"updates": {"enabled": "true"}})",
      R"({"media_roots": "x"})",
      R"([1])",
  };
  for (const char* text : bad) {
    Doc d;
    EXPECT_TRUE(json::decode(text, d)) << text;
  }
  Doc ok;
  EXPECT_FALSE(json::decode(R"({"port": -9223372036854775808})", ok));
  // The lowest value has no positive counterpart in 64 bits, so reading the digits first and
  // negating afterwards would overflow.
  EXPECT_EQ(ok.Port, INT64_MIN);
}

TEST(Json, WholeTextVersusFirstValue) {
  Doc d;
  // decode() allows only whitespace around its one value, whereas decodeFirst() stops after the
  // value and ignores what follows.
  EXPECT_TRUE(json::decode(R"({"host": "a"} x)", d));
  EXPECT_FALSE(json::decode(" {\"host\": \"a\"}\n\t", d));
  Doc first;
  EXPECT_FALSE(json::decodeFirst(R"({"host": "a"} trailing garbage)", first));
  EXPECT_EQ(first.Host, "a");
  Error empty = json::decode("", d);
  EXPECT_EQ(empty.text(), "unexpected end of JSON input");
}

TEST(Json, ReadValueKeepsDocumentOrderAndTheLastOfARepeatedKey) {
  auto v = json::parse(R"({"b": 1, "a": {"y": [1, {"z": 2, "z": 3}], "x": 0}, "b": 4, "c": 5, "a": 6})");
  ASSERT_TRUE(v.ok());
  // A repeated key keeps its first position and takes its last value: b stays in front with 4, and
  // a becomes 6, dropping the whole earlier object.
  EXPECT_EQ(json::dump(*v), "{\n  \"b\": 4,\n  \"a\": 6,\n  \"c\": 5\n}");
  auto nested = json::parseFirst(R"([{"k": 1, "j": 2, "k": {"z": 2, "z": 3}}] [2])");
  ASSERT_TRUE(nested.ok());
  // The same rule applies at depth: k stays ahead of j, and its own repeated z ends as 3. The
  // trailing [2] is ignored by parseFirst.
  EXPECT_EQ(json::dump(*nested), "[\n  {\n    \"k\": {\n      \"z\": 3\n    },\n    \"j\": 2\n  }\n]");
  EXPECT_TRUE(json::parse(R"({"a": 1} [2])").error());
  EXPECT_TRUE(json::parse(R"({"a": 1,})").error());
}

// An object of a hundred thousand keys (under a manifest's 1 MiB) once took
// the reader half a minute, quadratic in the keys; the channel fuzz targets
// keep such a document among their regressions, replayed under a hang limit.
// Here: that it reads in full, in order, the last key included.
TEST(Json, ReaderTakesAnObjectOfManyKeys) {
  std::string text = "{";
  for (int i = 0; i < 100000; ++i) text += format("\"k%d\":%d,", i, i);
  // The last key needs no comma after it, which closes the list the loop left open.
  text += R"("host": "last"})";
  Doc d;
  ASSERT_FALSE(json::decode(text, d));
  EXPECT_EQ(d.Host, "last");
  auto v = json::parse(text);
  ASSERT_TRUE(v.ok());
  // The 100000 numbered keys plus host.
  EXPECT_EQ(v->size(), 100001u);
  EXPECT_EQ(v->begin().key(), "k0");
  EXPECT_EQ((*v)["k99999"], 99999);
}

TEST(Json, InvalidUTF8BecomesReplacementCharacter) {
  Doc d;
  // The stray byte is replaced and the decode succeeds, so bad text in one string does not lose
  // the document.
  ASSERT_FALSE(json::decode("{\"host\": \"a\xff\"}", d));
  EXPECT_EQ(d.Host, "a\uFFFD");
}

TEST(Json, MapsOfRecords) {
  std::map<std::string, Inner> m;
  ASSERT_FALSE(json::decode(R"({"b": {"enabled": true}, "a": {"poll_seconds_int": 3}})", m));
  // operator[] would add a default record for a missing key, but then Enabled would be false and
  // the check would fail.
  EXPECT_TRUE(m["b"].Enabled);
  EXPECT_EQ(m["a"].Poll, 3);
}

}  // namespace
}  // namespace velmorant
