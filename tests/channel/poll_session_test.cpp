// What a node keeps between polls: which answers may be asked about
// conditionally later, and how long a server that asked to be left alone is.
#include "channel/poll_session.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "channel/schedule.h"

namespace velmorant::channel {
namespace {

constexpr const char* kURL = "https://velmorant.test/updates/velmorant-node-channel.json";

// An answer's headers as nginx sends them for a static file.
std::vector<net::Header> answer(const std::string& date, const std::string& lastModified,
                                const std::string& etag = "\"6762a1b2-4f\"") {
  std::vector<net::Header> h = {{"Server", "nginx"}, {"Date", date}};
  if (!lastModified.empty()) h.push_back({"Last-Modified", lastModified});
  if (!etag.empty()) h.push_back({"ETag", etag});
  return h;
}

// A validator can be trusted to change with the file only when the answer
// was made at least a second after the file's last change: nginx's ETag and
// Last-Modified have whole seconds, and a file replaced within the same
// second by one of the same size would carry the very same ones.
TEST(PollSession, AnswersAreKeptOnlyWithValidatorsThatTellAChangeApart) {
  struct Case {
    const char* why;
    std::vector<net::Header> headers;
    std::vector<net::Header> conditional;  // sent at the next poll
  };
  const std::string modified = "Thu, 17 Dec 2026 04:00:00 GMT";
  const Case cases[] = {
      {"a minute old",
       answer("Thu, 17 Dec 2026 04:01:00 GMT", modified),
       {{"If-None-Match", "\"6762a1b2-4f\""}, {"If-Modified-Since", modified}}},
      {"exactly one second old",
       answer("Thu, 17 Dec 2026 04:00:01 GMT", modified),
       {{"If-None-Match", "\"6762a1b2-4f\""}, {"If-Modified-Since", modified}}},
      {"changed in the second the answer was made", answer(modified, modified), {}},
      {"changed after the answer's date (clocks apart)",
       answer("Thu, 17 Dec 2026 03:59:00 GMT", modified),
       {}},
      {"no Date to compare with", {{"Last-Modified", modified}, {"ETag", "\"x\""}}, {}},
      {"an unreadable Last-Modified", answer("Thu, 17 Dec 2026 04:01:00 GMT", "yesterday"), {}},
      {"an ETag of its own without a date",
       {{"ETag", "\"sha-abc\""}},
       {{"If-None-Match", "\"sha-abc\""}}},
      {"a weak ETag: the Last-Modified alone",
       answer("Thu, 17 Dec 2026 04:01:00 GMT", modified, "W/\"6762a1b2-4f\""),
       {{"If-Modified-Since", modified}}},
      {"a weak ETag alone", {{"ETag", "W/\"sha-abc\""}}, {}},
      {"no validators at all", answer("Thu, 17 Dec 2026 04:01:00 GMT", "", ""), {}},
  };
  for (const auto& c : cases) {
    PollSession session;
    session.keepVerified(kURL, c.headers, "{\"version_int\": 1}", "sig");
    EXPECT_EQ(session.conditionalHeaders(kURL).size(), c.conditional.size()) << c.why;
    auto sent = session.conditionalHeaders(kURL);
    for (std::size_t i = 0; i < sent.size() && i < c.conditional.size(); ++i) {
      EXPECT_EQ(sent[i].name, c.conditional[i].name) << c.why;
      EXPECT_EQ(sent[i].value, c.conditional[i].value) << c.why;
    }
    EXPECT_EQ(session.verified(kURL).has_value(), !c.conditional.empty()) << c.why;
    EXPECT_TRUE(session
                    .conditionalHeaders(
                        "https://jakarta.velmorant.test/updates/velmorant-node-channel.json")
                    .empty())
        << "validators belong to the URL that gave them: " << c.why;
  }
}

TEST(PollSession, ALaterAnswerWithoutTrustworthyValidatorsDropsTheKeptOne) {
  PollSession session;
  session.keepVerified(
      kURL, answer("Thu, 17 Dec 2026 04:01:00 GMT", "Thu, 17 Dec 2026 04:00:00 GMT"), "v1", "s1");
  ASSERT_TRUE(session.verified(kURL));
  session.keepVerified(
      kURL, answer("Thu, 17 Dec 2026 04:02:00 GMT", "Thu, 17 Dec 2026 04:02:00 GMT"), "v2", "s2");
  EXPECT_FALSE(session.verified(kURL)) << "v1's validators must not be sent for v2";
  EXPECT_TRUE(session.conditionalHeaders(kURL).empty());

  session.keepVerified(
      kURL, answer("Thu, 17 Dec 2026 04:03:00 GMT", "Thu, 17 Dec 2026 04:02:00 GMT"), "v2", "s2");
  auto kept = session.verified(kURL);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->manifest, "v2");
  EXPECT_EQ(kept->signature, "s2");
  session.forget(kURL);
  EXPECT_FALSE(session.verified(kURL));

  PollSession independent(PollOptions::independent());
  independent.keepVerified(
      kURL, answer("Thu, 17 Dec 2026 04:01:00 GMT", "Thu, 17 Dec 2026 04:00:00 GMT"), "v1", "s1");
  EXPECT_TRUE(independent.conditionalHeaders(kURL).empty());
  EXPECT_EQ(independent.pool(), nullptr);
}

TEST(PollSession, RetryAfterOn503Or429LeavesThatServerAloneWithinTheCap) {
  using namespace std::chrono_literals;
  struct Case {
    int status;
    std::string retryAfter;
    Duration expectedAtLeast;  // 0: not left alone
    Duration expectedAtMost;
  };
  const Case cases[] = {
      {503, "120", 119s, 120s},
      {429, "30", 29s, 30s},
      {503, "86400", 9min, 10min},                       // capped
      {503, "Thu, 17 Dec 2026 04:01:30 GMT", 89s, 90s},  // against the answer's Date
      // Dates past the system clock's range (2262) are far off, not passed.
      {503, "Fri, 31 Dec 9999 23:59:59 GMT", 9min, 10min},
      {429, "Sat, 01 Jan 2263 00:00:00 GMT", 9min, 10min},
      {503, "99999999999999999999", 9min, 10min},
      {503, "", 0s, 0s},
      {503, "soon", 0s, 0s},
      {503, "0", 0s, 0s},
      {500, "120", 0s, 0s},
      {200, "120", 0s, 0s},
  };
  for (const auto& c : cases) {
    PollSession session;
    std::vector<net::Header> headers = {{"Date", "Thu, 17 Dec 2026 04:00:00 GMT"}};
    if (!c.retryAfter.empty()) headers.push_back({"Retry-After", c.retryAfter});
    session.noteAnswer("Velmorant.test", c.status, headers);
    auto left = session.leftAlone("velmorant.test");
    SCOPED_TRACE(std::to_string(c.status) + " Retry-After: " + c.retryAfter);
    if (c.expectedAtMost == 0s) {
      EXPECT_FALSE(left.has_value());
      continue;
    }
    ASSERT_TRUE(left.has_value());
    EXPECT_GE(*left, c.expectedAtLeast);
    EXPECT_LE(*left, c.expectedAtMost);
    EXPECT_FALSE(session.leftAlone("jakarta.velmorant.test")) << "only that server";
  }

  PollSession independent(PollOptions::independent());
  independent.noteAnswer("velmorant.test", 503, {{"Retry-After", "120"}});
  EXPECT_FALSE(independent.leftAlone("velmorant.test"));
}

// A server that cannot tell two contents apart (a mirror keeping the times of
// copied files) holds a node on the old manifest for one lifetime at most:
// then the full answer is asked for again, and its validators kept anew.
TEST(PollSession, ValidatorsAreAskedWithForOneLifetimeAtMost) {
  using namespace std::chrono_literals;
  PollOptions options;
  options.validatorLifetime = 200ms;
  PollSession session(options);
  const auto headers =
      answer("Thu, 17 Dec 2026 04:01:00 GMT", "Thu, 17 Dec 2026 04:00:00 GMT");
  session.keepVerified(kURL, headers, "v1", "s1");
  EXPECT_EQ(session.conditionalHeaders(kURL).size(), 2u);
  std::this_thread::sleep_for(250ms);
  EXPECT_TRUE(session.conditionalHeaders(kURL).empty()) << "past its lifetime";
  session.keepVerified(kURL, headers, "v1", "s1");
  EXPECT_EQ(session.conditionalHeaders(kURL).size(), 2u) << "a full answer starts a new one";
  EXPECT_EQ(PollOptions{}.validatorLifetime, 10min);
}

TEST(PollSpread, PeriodsStayWithinTheSpreadAndKeepTheirMean) {
  using namespace std::chrono_literals;
  EXPECT_EQ(spreadPeriod(10s, 0.1, 0.0), 10s);
  EXPECT_EQ(spreadPeriod(10s, 0.1, 1.0), 11s);
  EXPECT_EQ(spreadPeriod(10s, 0.1, -1.0), 9s);
  EXPECT_EQ(spreadPeriod(10s, 0.1, 5.0), 11s);  // draws are clamped
  EXPECT_EQ(spreadPeriod(30s, 0.0, 1.0), 30s);
  EXPECT_GT(spreadPeriod(10s, 2.0, -1.0), Duration::zero());

  auto draw = uniformDraw();
  double sum = 0;
  double lowest = 1;
  double highest = -1;
  constexpr int kDraws = 20000;
  for (int i = 0; i < kDraws; ++i) {
    double d = draw();
    sum += d;
    lowest = std::min(lowest, d);
    highest = std::max(highest, d);
  }
  EXPECT_GE(lowest, -1.0);
  EXPECT_LE(highest, 1.0);
  EXPECT_LT(lowest, -0.95) << "the whole range is used";
  EXPECT_GT(highest, 0.95);
  EXPECT_NEAR(sum / kDraws, 0.0, 0.03) << "the mean period stays the poll period";
}

}  // namespace
}  // namespace velmorant::channel
