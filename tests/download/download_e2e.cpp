// The verified download against real servers on loopback: the fault server
// for failures and exact request logs, the nginx origin for the public-disk
// API and the deployment's hosts.
#include "download/download.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <set>
#include <thread>

#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "download/public_disk.h"
#include "download/ranking.h"
#include "download/sha256.h"
#include "harness/loopback_servers.h"
#include "testutil/digest.h"
#include "testutil/tempdir.h"

namespace velmorant::download {
namespace {

using test::sha256Hex;

using json::Value;
using namespace std::chrono_literals;

std::string pattern(std::size_t size, char seed) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + (i * 7 + i / 251) % 61);
  return s;
}

struct Progress {
  std::vector<std::pair<std::int64_t, std::int64_t>> calls;
  ProgressFn fn() {
    return [this](std::int64_t done, std::int64_t total) { calls.emplace_back(done, total); };
  }
};

downloadMirrorStatsFile readStats(const std::string& path) {
  downloadMirrorStatsFile doc;
  if (auto text = readFile(path)) {
    EXPECT_FALSE(json::decode(*text, doc));
  }
  return doc;
}

// Quick retries for tests that are about something else than the pauses.
DownloadSettings quick() {
  DownloadSettings s;
  s.retryPause = 10ms;
  return s;
}

// Cancels the context after a while from another thread, as a window closed
// or a daemon stopping would; joined when the scope ends.
class CancelLater {
 public:
  CancelLater(Context ctx, Duration after)
      : thread_([ctx, after] {
          std::this_thread::sleep_for(after);
          ctx.cancel();
        }) {}
  ~CancelLater() { thread_.join(); }

 private:
  std::thread thread_;
};

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class Download : public ::testing::Test {
 protected:
  std::string path(std::string_view rel) const { return dir_.path(rel); }

  // Writes a body file beside the fault server's routes and returns its
  // route-relative name.
  std::string body(const std::string& name, const std::string& data) {
    EXPECT_FALSE(writeFile(path(name), data));
    return "../" + name;
  }

  test::TempDir dir_;
};

TEST_F(Download, AcceptsAMatchingDestinationWithoutAnyRequest) {
  std::string data = pattern(1000, 'a');
  test::FaultServer server(path("fs"), "127.0.0.1", 0,
                           Value::array({{{"path_prefix", "/"}, {"body_file", body("f", data)}}}));
  ASSERT_TRUE(server.ok());
  std::string dest = path("out/file.zip");
  ASSERT_FALSE(mkdirAll(path("out")));
  ASSERT_FALSE(writeFile(dest, data));
  Progress progress;
  Error err =
      downloadFileFromURLsWithContext(Context(), dest, {server.url("/a"), server.url("/b")},
                                      sha256Hex(data), "dep", path("stats.json"), progress.fn());
  EXPECT_FALSE(err) << err.text();
  EXPECT_TRUE(server.log().empty());  // not even a probe
  EXPECT_TRUE(progress.calls.empty());
  EXPECT_FALSE(pathExists(path("stats.json")));
}

TEST_F(Download, A404CandidateCostsThreeAttemptsAndTheirPausesBeforeTheNext) {
  std::string data = pattern(5000, 'b');
  // The probe ranks /missing first (it answers HEAD), /good second.
  test::FaultServer server(path("fs"), "127.0.0.1", 0,
                           Value::array({{{"path", "/missing"}, {"method", "HEAD"}},
                                         {{"path", "/missing"}, {"status", 404}},
                                         {{"path", "/good"}, {"method", "HEAD"}, {"status", 404}},
                                         {{"path", "/good"}, {"body_file", body("f", data)}}}));
  ASSERT_TRUE(server.ok());
  const std::string missing = server.url("/missing");
  const std::string stats = path("runtime/download_mirrors.json");
  Error err =
      downloadFileFromURLsWithContext(Context(), path("dest"), {missing, server.url("/good")},
                                      sha256Hex(data), "dep", stats, nullptr);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(*readFile(path("dest")), data);

  std::vector<Value> gets;
  for (auto& r : server.requests()) {
    if (r["method"] == "GET") gets.push_back(r);
  }
  ASSERT_EQ(gets.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(gets[i]["path"], "/missing");
  EXPECT_EQ(gets[3]["path"], "/good");
  // The default pauses, 0.7 s, 1.4 s and 2.1 s, each after its failure:
  // 4.2 s in all before the next candidate (bounded loosely).
  double pauses[] = {0.7, 1.4, 2.1};
  for (int i = 0; i < 3; ++i) {
    double gap = gets[i + 1]["unix"].get<double>() - gets[i]["unix"].get<double>();
    EXPECT_GE(gap, pauses[i] - 0.05) << "after attempt " << i + 1;
  }
  double total = gets[3]["unix"].get<double>() - gets[0]["unix"].get<double>();
  EXPECT_GE(total, 4.15);
  EXPECT_LT(total, 4.2 + 5.0);

  auto entries = readStats(stats).Entries;
  ASSERT_EQ(entries.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(entries[i].URL, missing);
    EXPECT_FALSE(entries[i].OK);
    EXPECT_EQ(entries[i].Bytes, 0);
    EXPECT_EQ(entries[i].Error, "GET " + missing + ": 404 Not Found");
    EXPECT_EQ(entries[i].DependencyKey, "dep");
  }
  EXPECT_TRUE(entries[3].OK);
  EXPECT_EQ(entries[3].Bytes, 5000);
  EXPECT_EQ(entries[3].Error, "");
}

TEST_F(Download, ProgressCarriesTheDeclaredLengthOrMinusOne) {
  std::string data = pattern(600 * 1024, 'c');  // more than two 256 KiB chunks
  std::string file = body("f", data);
  test::FaultServer server(
      path("fs"), "127.0.0.1", 0,
      Value::array({{{"path", "/declared"}, {"body_file", file}},
                    {{"path", "/none"}, {"body_file", file}, {"length", "none"}},
                    {{"path", "/chunked"}, {"body_file", file}, {"length", "chunked"}}}));
  ASSERT_TRUE(server.ok());
  const std::int64_t size = static_cast<std::int64_t>(data.size());
  for (auto [route, total] : std::vector<std::pair<std::string, std::int64_t>>{
           {"/declared", size}, {"/none", -1}, {"/chunked", -1}}) {
    Progress progress;
    std::string dest = path("dest" + route);
    Error err = downloadFileFromURLsWithContext(Context(), dest, {server.url(route)},
                                                sha256Hex(data), "dep", "", progress.fn(), quick());
    ASSERT_FALSE(err) << route << ": " << err.text();
    ASSERT_GE(progress.calls.size(), 3u) << route;
    std::int64_t previous = 0;
    for (auto [done, declared] : progress.calls) {
      EXPECT_EQ(declared, total) << route;
      EXPECT_GT(done, previous) << route;
      EXPECT_LE(done - previous, static_cast<std::int64_t>(kDownloadChunk)) << route;
      previous = done;
    }
    EXPECT_EQ(previous, size) << route;
  }
}

TEST_F(Download, AShortOrAlteredBodyIsAMismatchAndNeverReachesTheDestination) {
  std::string data = pattern(3000, 'd');
  std::string altered = data;
  altered[1500] ^= 1;
  struct Case {
    std::string route;
    std::string served;  // what the client receives
  };
  std::vector<Case> cases = {{"/short", data.substr(0, 2000)},
                             {"/altered", altered},
                             {"/cut-by-close", data.substr(0, 2999)}};
  test::FaultServer server(
      path("fs"), "127.0.0.1", 0,
      Value::array({// A body longer than declared: HTTP sees 2000 complete bytes.
                    {{"path", "/short"}, {"body_file", body("f", data)}, {"content_length", 2000}},
                    {{"path", "/altered"}, {"body_file", body("g", altered)}},
                    {{"path", "/cut-by-close"},
                     {"body_file", body("h", data.substr(0, 2999))},
                     {"length", "none"}}}));
  ASSERT_TRUE(server.ok());
  const std::string want = sha256Hex(data);
  for (const auto& c : cases) {
    // An older file at the destination must stay as it was.
    std::string dest = path("out" + c.route);
    ASSERT_FALSE(mkdirAll(path("out")));
    ASSERT_FALSE(writeFile(dest, "older file"));
    std::string url = server.url(c.route);
    Error err =
        downloadFileFromURLsWithContext(Context(), dest, {url}, want, "dep", "", nullptr, quick());
    std::string line = "SHA256 mismatch: got " + sha256Hex(c.served) + " want " + want;
    EXPECT_EQ(err.text(), "download failed after retries: " + url + " attempt 1: " + line + " | " +
                              url + " attempt 2: " + line + " | " + url + " attempt 3: " + line);
    EXPECT_EQ(*readFile(dest), "older file");
    EXPECT_FALSE(pathExists(dest + ".part"));
  }
}

TEST_F(Download, AMismatchFirstAndTheRightFileSecondLeavesOnlyTheRightFile) {
  std::string data = pattern(400 * 1024, 'e');
  std::string altered = data;
  altered[100] ^= 0x20;
  test::FaultServer server(path("fs"), "127.0.0.1", 0,
                           Value::array({{{"path", "/bad"}, {"method", "HEAD"}},
                                         {{"path", "/bad"}, {"body_file", body("bad", altered)}},
                                         {{"path", "/good"}, {"method", "HEAD"}, {"status", 404}},
                                         {{"path", "/good"}, {"body_file", body("good", data)}}}));
  ASSERT_TRUE(server.ok());
  ASSERT_FALSE(mkdirAll(path("out")));
  std::string dest = path("out/payload.zip");
  Progress progress;
  Error err =
      downloadFileFromURLsWithContext(Context(), dest, {server.url("/bad"), server.url("/good")},
                                      sha256Hex(data), "dep", "", progress.fn(), quick());
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(*readFile(dest), data);
  EXPECT_EQ(*listDirectory(path("out")), std::vector<std::string>{"payload.zip"});
  EXPECT_EQ(server.requests("/bad").size(), 4u);  // the probe and three attempts
  // Every attempt counts again from zero.
  int restarts = 0;
  for (std::size_t i = 1; i < progress.calls.size(); ++i) {
    if (progress.calls[i].first < progress.calls[i - 1].first) ++restarts;
  }
  EXPECT_EQ(restarts, 3);
}

TEST_F(Download, ADirectAddressReachesItsServerUnderTheHostName) {
  std::string data = pattern(70000, 'f');
  test::FaultServer jakarta(
      path("fs"), "127.0.0.3", 443,
      Value::array({{{"path", "/updates/x.zip"}, {"body_file", body("f", data)}}}),
      "jakarta.velmorant.test");
  ASSERT_TRUE(jakarta.ok());
  // Moscow's address has no server: its probe fails, Jakarta's answers.
  Error err = downloadFileFromURLsWithContext(
      Context(), path("dest"),
      {"https://127.0.0.4/updates/x.zip", "https://127.0.0.3/updates/x.zip"}, sha256Hex(data),
      "dep", "", nullptr, quick());
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(*readFile(path("dest")), data);
  auto logged = jakarta.requests("/updates/x.zip");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0]["method"], "HEAD");
  EXPECT_EQ(logged[0]["user_agent"], "Velmorant installer mirror probe");
  EXPECT_FALSE(logged[0]["headers"].contains("range"));
  EXPECT_EQ(logged[1]["method"], "GET");
  EXPECT_EQ(logged[1]["user_agent"], "Velmorant installer");
  for (auto& r : logged) {
    EXPECT_EQ(r["host"], "jakarta.velmorant.test");
    EXPECT_EQ(r["sni"], "jakarta.velmorant.test");
  }
}

TEST_F(Download, ADirectAddressFailsAgainstACertificateForAnotherName) {
  test::FaultServer impostor(path("fs"), "127.0.0.3", 443,
                             Value::array({{{"path_prefix", "/"}, {"body", "x"}}}),
                             "wrong.velmorant.test");
  ASSERT_TRUE(impostor.ok());
  const std::string url = "https://127.0.0.3/updates/x.zip";
  Error err = downloadFileOnce(Context(), path("dest"), url, sha256Hex("x"), nullptr);
  EXPECT_EQ(err.text(), "Get \"" + url +
                            "\": SSL: no alternative certificate subject name matches target host "
                            "name 'jakarta.velmorant.test'");
  EXPECT_TRUE(impostor.requests().empty());
  EXPECT_FALSE(pathExists(path("dest")));
  EXPECT_FALSE(pathExists(path("dest.part")));
}

TEST_F(Download, AnUnmappedAddressFailsWithoutAnyRequest) {
  test::FaultServer tls(path("fs-tls"), "127.0.0.1", 0,
                        Value::array({{{"path_prefix", "/"}, {"body", "x"}}}), "velmorant.test");
  test::FaultServer plain(path("fs-plain"), "127.0.0.1", 0,
                          Value::array({{{"path_prefix", "/"}, {"body", "plain"}}}));
  ASSERT_TRUE(tls.ok() && plain.ok());
  const std::vector<std::string> urls = {tls.url("/x"),
                                         "https://[::1]:" + std::to_string(tls.port()) + "/x"};
  Error err = downloadFileFromURLsWithContext(Context(), path("dest"), urls, sha256Hex("x"), "dep",
                                              "", nullptr, quick());
  ASSERT_TRUE(err);
  std::set<std::string> lines;
  std::string_view rest = err.text();
  ASSERT_TRUE(hasPrefix(rest, "download failed after retries: ")) << err.text();
  rest.remove_prefix(std::string_view("download failed after retries: ").size());
  for (std::size_t sep; (sep = rest.find(" | ")) != std::string_view::npos;
       rest.remove_prefix(sep + 3)) {
    lines.insert(std::string(rest.substr(0, sep)));
  }
  lines.insert(std::string(rest));
  std::set<std::string> want;
  for (const auto& u : urls) {
    for (int n = 1; n <= 3; ++n) {
      want.insert(u + " attempt " + std::to_string(n) +
                  ": no TLS host mapping for IP download URL " + u);
    }
  }
  EXPECT_EQ(lines, want);
  EXPECT_TRUE(tls.log().empty());  // no probe, no attempt, not even a connection

  // The same address over plain http is fetched as it is.
  EXPECT_FALSE(
      downloadFileOnce(Context(), path("plain"), plain.url("/x"), sha256Hex("plain"), nullptr));
  EXPECT_EQ(*readFile(path("plain")), "plain");
}

TEST_F(Download, NonOKStatusesAndTransportErrorsReadAsTheyShould) {
  test::FaultServer server(path("fs"), "127.0.0.1", 0,
                           Value::array({{{"path", "/busy"}, {"status", 503}, {"body", "later"}},
                                         {{"path", "/partial"}, {"status", 206}, {"body", "x"}},
                                         {{"path", "/hang-up"}, {"close_before_head", true}}}));
  ASSERT_TRUE(server.ok());
  EXPECT_EQ(downloadFileOnce(Context(), path("d"), server.url("/busy"), "", nullptr).text(),
            "GET " + server.url("/busy") + ": 503 Service Unavailable");
  EXPECT_EQ(downloadFileOnce(Context(), path("d"), server.url("/partial"), "", nullptr).text(),
            "GET " + server.url("/partial") + ": 206 Partial Content");
  Error hangUp = downloadFileOnce(Context(), path("d"), server.url("/hang-up"), "", nullptr);
  EXPECT_TRUE(hasPrefix(hangUp.text(), "Get \"" + server.url("/hang-up") + "\": "))
      << hangUp.text();
  EXPECT_FALSE(pathExists(path("d")));
  EXPECT_FALSE(pathExists(path("d.part")));
  EXPECT_EQ(downloadFileFromURLsWithContext(Context(), path("d"), {" ", ""}, "", "dep", "", nullptr)
                .text(),
            "download URL list is empty");
}

TEST_F(Download, APasswordInACandidateIsUsedButNeverShownOrRecorded) {
  test::FaultServer server(path("fs"), "127.0.0.1", 0,
                           Value::array({{{"path", "/x"}, {"status", 404}}}));
  ASSERT_TRUE(server.ok());
  std::string url = "http://user:secret@127.0.0.1:" + std::to_string(server.port()) + "/x";
  std::string shown = "http://user:***@127.0.0.1:" + std::to_string(server.port()) + "/x";
  std::string stats = path("stats.json");
  Error err = downloadFileFromURLsWithContext(Context(), path("d"), {url}, "", "dep", stats,
                                              nullptr, quick());
  std::string line = "GET " + shown + ": 404 Not Found";
  EXPECT_EQ(err.text(), "download failed after retries: " + shown + " attempt 1: " + line + " | " +
                            shown + " attempt 2: " + line + " | " + shown + " attempt 3: " + line);
  auto text = readFile(stats);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->find("secret"), std::string::npos) << *text;
  EXPECT_NE(text->find(shown), std::string::npos) << *text;
  auto logged = server.requests("/x");
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0]["headers"]["authorization"], "Basic dXNlcjpzZWNyZXQ=");
}

TEST_F(Download, APublicDiskLinkResolvesThroughTheAPIHost) {
  std::string data = pattern(12345, 'g');
  std::string sha = sha256Hex(data);
  std::string docroot = path("docroot");
  ASSERT_FALSE(mkdirAll(joinPath(docroot, "updates", "dependencies", sha)));
  ASSERT_FALSE(writeFile(joinPath(docroot, "updates", "dependencies", sha, "p.zip"), data));
  test::LoopbackOrigin origin(docroot, path("origin"));
  ASSERT_TRUE(origin.ok());
  const std::string href = "https://velmorant.test/updates/dependencies/" + sha + "/p.zip";
  origin.registerPublicKey("a b&c", href);
  origin.registerPublicKey("no href", "");

  const std::string link = yandexPublicCandidate("a b&c");
  std::string stats = path("stats.json");
  Error err =
      downloadFileFromURLsWithContext(Context(), path("dest"), {link}, sha, "dep", stats, nullptr);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(*readFile(path("dest")), data);
  auto api = origin.waitForRequests(
      [](const Value& e) { return e["host"] == "disk-api.velmorant.test"; }, 1);
  ASSERT_EQ(api.size(), 1u);
  EXPECT_EQ(api[0]["uri"], "/v1/disk/public/resources/download?public_key=a+b%26c");
  EXPECT_EQ(api[0]["ua"], "Velmorant installer");
  auto entries = readStats(stats).Entries;
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].URL, link);  // the link, not what it resolved to

  auto unknown = resolveYandexPublicDownloadURL("nobody's key");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().text(), "Yandex public download resolver: 404 Not Found");
  auto empty = resolveYandexPublicDownloadURL("no href");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().text(), "Yandex public download resolver returned empty href");
  // The resolver's error ends an attempt as it is.
  EXPECT_EQ(downloadFileOnce(Context(), path("d2"), "yandex://nobody%27s+key", sha, nullptr).text(),
            "Yandex public download resolver: 404 Not Found");
}

TEST_F(Download, AStalledCandidateIsGivenUpForTheNextAfterOneAttempt) {
  std::string data = pattern(40000, 'h');
  std::string file = body("f", data);
  struct Case {
    const char* route;
    json::Value fault;
  };
  // Each is probed live and so tried first; /good does not answer the probe.
  const Case cases[] = {
      {"/after-head", {{"stall_after", 0}, {"stall_seconds", 30}}},
      {"/mid-body", {{"stall_after", 5000}, {"stall_seconds", 30}}},
      {"/trickle", {{"chunk_size", 10}, {"interval", 0.2}}},
  };
  json::Value routes = Value::array({{{"path", "/good"}, {"method", "HEAD"}, {"status", 404}},
                                     {{"path", "/good"}, {"body_file", file}}});
  for (const auto& c : cases) {
    json::Value route = {{"path", c.route}, {"body_file", file}};
    route.update(c.fault);
    routes.push_back(route);
  }
  test::FaultServer server(path("fs"), "127.0.0.1", 0, routes);
  ASSERT_TRUE(server.ok());
  DownloadSettings settings = quick();
  settings.stall.window = 1s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    const std::string stalling = server.url(c.route);
    const std::string stats = path(std::string("stats") + c.route);
    const std::string dest = path(std::string("dest") + c.route);
    auto start = std::chrono::steady_clock::now();
    Error err = downloadFileFromURLsWithContext(Context(), dest, {stalling, server.url("/good")},
                                                sha256Hex(data), "dep", stats, nullptr, settings);
    ASSERT_FALSE(err) << err.text();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
    EXPECT_EQ(*readFile(dest), data);
    EXPECT_EQ(server.requests(c.route).size(), 2u);  // the probe and one attempt
    auto entries = readStats(stats).Entries;
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].URL, stalling);
    EXPECT_EQ(entries[0].Error,
              "Get \"" + stalling + "\": transfer stalled: less than 1024 bytes in 1s");
    EXPECT_TRUE(entries[1].OK);
  }
}

TEST_F(Download, ASlowButSteadySourceIsNoStall) {
  std::string data = pattern(6000, 'i');
  test::FaultServer server(path("fs"), "127.0.0.1", 0,
                           Value::array({{{"path", "/steady"},
                                          {"body_file", body("f", data)},
                                          {"chunk_size", 1500},
                                          {"interval", 0.5}}}));
  ASSERT_TRUE(server.ok());
  DownloadSettings settings = quick();
  settings.stall.window = 1s;
  Error err = downloadFileFromURLsWithContext(Context(), path("dest"), {server.url("/steady")},
                                              sha256Hex(data), "dep", "", nullptr, settings);
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(readFile(path("dest")).valueOr(""), data);
}

// A TCP listener that accepts connections into its backlog and never
// answers: a TLS client waits there in its handshake.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(fd_, 8) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "listener: " << errnoText(errno);
      return;
    }
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(Download, CancellationEndsEveryWaitAtOnce) {
  test::FaultServer server(
      path("fs"), "127.0.0.1", 0,
      Value::array({{{"path", "/slow-probe"}, {"method", "HEAD"}, {"delay_before_head", 20}},
                    {{"path", "/stall"}, {"method", "HEAD"}, {"status", 404}},
                    {{"path", "/stall"}, {"body", "x"}, {"stall_after", 0}, {"stall_seconds", 30}},
                    {{"path", "/missing"}, {"status", 404}}}));
  SilentListener silent;
  ASSERT_TRUE(server.ok() && silent.port() > 0);
  const std::string handshake = "https://localhost:" + std::to_string(silent.port()) + "/x";
  struct Case {
    const char* name;
    std::vector<std::string> urls;
    Duration retryPause;
  };
  const Case cases[] = {
      {"connecting", {handshake}, 10ms},
      {"probing", {server.url("/slow-probe"), server.url("/missing")}, 10ms},
      {"receiving", {server.url("/stall")}, 10ms},
      {"pausing between attempts", {server.url("/missing")}, 60s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadSettings settings;
    settings.retryPause = c.retryPause;
    settings.ranking.probeTimeLimit = 30s;
    const std::string stats = path("stats.json");
    (void)removePath(stats);
    Context ctx = Context::background().child();
    auto start = std::chrono::steady_clock::now();
    Error err;
    {
      CancelLater cancel(ctx, 300ms);
      err = downloadFileFromURLsWithContext(ctx, path("dest"), c.urls, sha256Hex("x"), "dep", stats,
                                            nullptr, settings);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_TRUE(err.isCanceled()) << err.str();
    EXPECT_FALSE(pathExists(path("dest")));
    EXPECT_FALSE(pathExists(path("dest.part")));
    // A cancelled attempt says nothing about its source.
    for (const auto& e : readStats(stats).Entries)
      EXPECT_NE(e.Error.find("404"), std::string::npos);
  }
}

TEST_F(Download, AnUpperCaseDigestMatchesAndAMalformedOneIsRefusedBeforeAnyRequest) {
  std::string data = pattern(3000, 'j');
  test::FaultServer server(path("fs"), "127.0.0.1", 0,
                           Value::array({{{"path", "/f"}, {"body_file", body("f", data)}}}));
  ASSERT_TRUE(server.ok());
  const std::string url = server.url("/f");
  const std::string digest = upper(sha256Hex(data));
  Error err = downloadFileFromURLsWithContext(Context(), path("dest"), {url}, digest, "dep", "",
                                              nullptr, quick());
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(*readFile(path("dest")), data);
  // With surrounding blanks, as a hand-edited list may have it.
  err = downloadFileOnce(Context(), path("dest2"), url, " " + digest + "\n", nullptr);
  EXPECT_FALSE(err) << err.text();
  const std::size_t served = server.requests().size();

  const std::string bad[] = {sha256Hex(data).substr(1), sha256Hex(data) + "0",
                             "../../../../etc" + std::string(49, 'a'),
                             "g" + sha256Hex(data).substr(1)};
  for (const auto& malformed : bad) {
    EXPECT_EQ(downloadFileFromURLsWithContext(Context(), path("other"), {url}, malformed, "dep",
                                              "", nullptr, quick())
                  .text(),
              "invalid sha256 \"" + malformed + "\"");
  }
  EXPECT_EQ(server.requests().size(), served);
  EXPECT_FALSE(pathExists(path("other")));
  EXPECT_TRUE(isSHA256Hex(digest));
}

}  // namespace
}  // namespace velmorant::download
