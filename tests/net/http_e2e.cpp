// The HTTP client against real servers on loopback: the fault server, plain
// and with TLS certificates from the test PKI (trusted only through
// SSL_CERT_FILE, which in-loopback-ns sets).
#include "net/http.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <optional>
#include <thread>

#include "core/files.h"
#include "core/stop.h"
#include "harness/loopback_servers.h"
#include "testutil/run.h"
#include "testutil/tempdir.h"

namespace velmorant::net {
namespace {

using json::Value;
using namespace std::chrono_literals;

// Leaves the method at its default, for which errors begin with "Get". Tests that need HEAD or
// POST set it afterwards.
Request get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

// Sets or unsets one environment variable for a scope (single-threaded tests).
class EnvOverride {
 public:
  EnvOverride(const char* name, std::optional<std::string> value) : name_(name) {
    // Copies the old value at once, since the pointer from getenv may no longer be valid after the
    // setenv or unsetenv below.
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that was absent before is removed again, not set to an empty string. Several
  // overrides in one scope are undone in reverse order of their creation.
  ~EnvOverride() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object. String literals do.
  const char* name_;
  std::optional<std::string> saved_;
};

// Each test gets its own directory. It belongs to the fixture, so it outlives the servers that a
// test body creates inside it.
class HTTPClient : public ::testing::Test {
 protected:
  test::TempDir dir_;
};

TEST_F(HTTPClient, StatusDeclaredLengthAndBody) {
  test::FaultServer server(
      dir_.path("fs"), "127.0.0.1", 0,
      Value::array({{{"path", "/ok"}, {"body", "hello"}},
                    {{"path", "/none"}, {"body", "no length"}, {"length", "none"}},
                    {{"path", "/chunked"}, {"body", "in chunks"}, {"length", "chunked"}},
                    {{"path", "/busy"}, {"status", 503}, {"body", "later"}},
                    {{"path", "/teapot"}, {"status", 599}, {"reason", "Odd"}}}));
  ASSERT_TRUE(server.ok());
  struct Case {
    std::string method;
    std::string path;
    std::string status;
    std::int64_t length;
    std::string body;
  };
  // A length of -1 means that the server declared none, as with "none" and "chunked". HEAD still
  // reports the declared 5 although its body is empty. 404 and 503 are ordinary responses here,
  // not errors, and the 9 bytes of the 404 are "no route" plus its newline.
  for (const auto& c : std::vector<Case>{{"GET", "/ok", "200 OK", 5, "hello"},
                                         {"HEAD", "/ok", "200 OK", 5, ""},
                                         {"GET", "/none", "200 OK", -1, "no length"},
                                         {"GET", "/chunked", "200 OK", -1, "in chunks"},
                                         {"GET", "/busy", "503 Service Unavailable", 5, "later"},
                                         {"GET", "/missing", "404 Not Found", 9, "no route\n"},
                                         {"GET", "/teapot", "599 Odd", 0, ""}}) {
    Request req = get(server.url(c.path));
    req.method = c.method;
    // The first member is the time limit for the request. The second is a host name to present to
    // the server, and empty braces leave it unset.
    auto resp = Client{5s, {}}.send(req);
    ASSERT_TRUE(resp.ok()) << c.path << ": " << resp.error().text();
    EXPECT_EQ(resp->status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(resp->contentLength, c.length) << c.method << " " << c.path;
    EXPECT_EQ(resp->body, c.body) << c.method << " " << c.path;
  }
}

TEST_F(HTTPClient, SendsMethodHeadersAndBodyAndNothingOfItsOwn) {
  test::FaultServer server(dir_.path("fs"), "127.0.0.1", 0, Value::array({{{"path", "/r"}}}));
  ASSERT_TRUE(server.ok());
  Request req = get(server.url("/r"));
  req.method = "POST";
  req.headers = {{"User-Agent", "Velmorant test"}, {"Content-Type", "application/json"}};
  req.body = std::string(4000, 'x');  // large enough that libcurl would ask for 100-continue
  auto resp = Client{5s, {}}.send(req);
  ASSERT_TRUE(resp.ok()) << resp.error().text();
  auto logged = server.requests("/r");
  // Fatal because the checks below index the first entry. It also shows that the POST was sent
  // once and not repeated.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["method"], "POST");
  EXPECT_EQ(logged[0]["body"], req.body);
  EXPECT_EQ(logged[0]["user_agent"], "Velmorant test");
  EXPECT_EQ(logged[0]["headers"]["content-type"], "application/json");
  // libcurl adds Accept to its requests by default, and Expect to larger posts, so the client has
  // to suppress both.
  EXPECT_FALSE(logged[0]["headers"].contains("accept"));
  EXPECT_FALSE(logged[0]["headers"].contains("expect"));
}

TEST_F(HTTPClient, FollowsAtMostTenRedirectsForGetAndHead) {
  Value routes = Value::array();
  // Builds the chain /r0 to /r10, in which each path redirects to the next, so that /r11 is the
  // first to answer. The start decides the number of hops: from /r1 it is 10, from /r0 it is 11.
  for (int i = 0; i < 11; ++i) {
    routes.push_back({{"path", "/r" + std::to_string(i)},
                      {"status", 302},
                      {"headers", {{"Location", "/r" + std::to_string(i + 1)}}}});
  }
  routes.push_back({{"path", "/r11"}, {"body", "arrived"}});
  test::FaultServer server(dir_.path("fs"), "127.0.0.1", 0, routes);
  ASSERT_TRUE(server.ok());

  for (std::string method : {"GET", "HEAD"}) {
    Request ten = get(server.url("/r1"));
    ten.method = method;
    auto ok = Client{5s, {}}.send(ten);
    ASSERT_TRUE(ok.ok()) << method << ": " << ok.error().text();
    EXPECT_EQ(ok->status, "200 OK");
    // The response carries the URL that finally answered, not the one asked for.
    EXPECT_EQ(ok->effectiveURL, server.url("/r11"));
    EXPECT_EQ(ok->body, method == "GET" ? "arrived" : "");

    Request eleven = get(server.url("/r0"));
    eleven.method = method;
    auto tooMany = Client{5s, {}}.send(eleven);
    ASSERT_FALSE(tooMany.ok()) << method;
    // The error names the URL of the original request rather than the hop at which the client gave
    // up.
    EXPECT_EQ(tooMany.error().text(), (method == "GET" ? "Get \"" : "Head \"") + server.url("/r0") +
                                          "\": Maximum (10) redirects followed");
  }
}

// The first route stays silent for 5 seconds before its head. The second sends 4096 bytes in 8
// chunks of 512, one every 0.2 seconds. Since each gap is shorter than the 300 ms limit, a timeout
// that restarted with every chunk would not fire there, and only one on the total does.
TEST_F(HTTPClient, TimeLimitCoversTheWholeExchange) {
  test::FaultServer server(
      dir_.path("fs"), "127.0.0.1", 0,
      Value::array({{{"path", "/late"}, {"delay_before_head", 5}, {"body", "x"}},
                    {{"path", "/slow"},
                     {"body", std::string(4096, 'b')},
                     {"chunk_size", 512},
                     {"interval", 0.2}}}));
  ASSERT_TRUE(server.ok());
  for (std::string path : {"/late", "/slow"}) {
    auto resp = Client{300ms, {}}.send(get(server.url(path)));
    ASSERT_FALSE(resp.ok()) << path;
    EXPECT_EQ(resp.error().code(), ETIMEDOUT) << resp.error().text();
    // Searching from position 0 for a match at 0 is a prefix test. The wording of the reason after
    // the URL is left open.
    EXPECT_EQ(resp.error().text().rfind("Get \"" + server.url(path) + "\": ", 0), 0u)
        << resp.error().text();
  }
}

TEST_F(HTTPClient, StreamsToTheHandlerAndStopsOnItsError) {
  std::string body(300 * 1024, 'z');
  ASSERT_FALSE(writeFile(dir_.path("body.bin"), body));
  // body_file is taken relative to the server's own directory "fs", so "../body.bin" is the file
  // just written one level above.
  test::FaultServer server(dir_.path("fs"), "127.0.0.1", 0,
                           Value::array({{{"path", "/big"}, {"body_file", "../body.bin"}},
                                         {{"path", "/gone"}, {"status", 404}}}));
  ASSERT_TRUE(server.ok());

  std::string got;
  std::optional<Response> head;
  ResponseHandler handler;
  handler.onHead = [&](const Response& h) -> Error {
    head = h;
    return {};
  };
  // A body can arrive in several pieces, so they are appended. The check on head makes sure that
  // onHead ran before the first of them.
  handler.onBody = [&](std::string_view chunk) -> Error {
    EXPECT_TRUE(head.has_value()) << "body before head";
    got.append(chunk);
    return {};
  };
  auto resp = Client{5s, {}}.send(get(server.url("/big")), handler);
  ASSERT_TRUE(resp.ok()) << resp.error().text();
  EXPECT_EQ(got, body);
  EXPECT_TRUE(resp->body.empty());  // streamed, not collected
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->contentLength, static_cast<std::int64_t>(body.size()));

  // An error from the handler ends the exchange and comes back as it was.
  handler.onHead = [](const Response& h) -> Error {
    return h.statusCode == 200 ? Error() : errorf("refused %s", h.status);
  };
  auto refused = Client{5s, {}}.send(get(server.url("/gone")), handler);
  ASSERT_FALSE(refused.ok());
  // The handler's text stands alone, without the usual Get and URL in front, so a caller can
  // recognise its own error.
  EXPECT_EQ(refused.error().text(), "refused 404 Not Found");
  // Either callback may be empty. With no onHead, the exchange goes straight on to the body.
  handler.onHead = nullptr;
  handler.onBody = [](std::string_view) { return Error::WithCode("disk full", ENOSPC); };
  auto failed = Client{5s, {}}.send(get(server.url("/big")), handler);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "disk full");
  // The error code survives along with the text, so a caller can still tell a full disk from a
  // network fault.
  EXPECT_EQ(failed.error().code(), ENOSPC);
}

// The server sends 1000 bytes and then stalls for 60 seconds, while the client's limit is 120. The
// stop request is therefore what must end the exchange, at a moment when no data arrives.
TEST_F(HTTPClient, CancelsWhileStreaming) {
  test::FaultServer server(dir_.path("fs"), "127.0.0.1", 0,
                           Value::array({{{"path", "/stall"},
                                          {"body", std::string(100000, 's')},
                                          {"stall_after", 1000},
                                          {"stall_seconds", 60}}}));
  ASSERT_TRUE(server.ok());
  StopSource stop;
  std::promise<void> firstBytes;
  bool signalled = false;
  ResponseHandler handler;
  handler.onBody = [&](std::string_view) -> Error {
    // A promise can be fulfilled only once and a second set_value throws, so later chunks must
    // skip it.
    if (!signalled) {
      signalled = true;
      firstBytes.set_value();
    }
    return {};
  };
  std::thread canceller([&, arrived = firstBytes.get_future()]() mutable {
    // Bounded, so a client that never streams cannot hang the test.
    (void)arrived.wait_for(10s);
    stop.requestStop();
  });
  auto resp = Client{120s, {}}.send(get(server.url("/stall")), handler, stop.token());
  // Joined before any ASSERT, because a fatal one returns from the test, and destroying a thread
  // that is still joinable terminates the program.
  canceller.join();
  ASSERT_FALSE(resp.ok());
  // Tells a cancel in mid-stream from one that came only because the 10 second wait ran out.
  EXPECT_TRUE(signalled);
  EXPECT_TRUE(resp.error().isCanceled());
  EXPECT_EQ(resp.error().text(), "Get \"" + server.url("/stall") + "\": context canceled");
}

TEST_F(HTTPClient, CancelsWhileConnecting) {
  // A listening socket that is never accepted: the TCP connection completes
  // in the kernel, the TLS handshake never does.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // The port stays 0, which lets the kernel choose a free one. getsockname below reads it back for
  // the URL.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::string url = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x";

  StopSource stop;
  std::thread canceller([&] {
    // Gives the client time to connect and to begin waiting for the handshake. If it were slower
    // than that, the cancel would still be expected to end the call.
    std::this_thread::sleep_for(200ms);
    stop.requestStop();
  });
  // With a limit of 60 seconds, a client that ignored the token would end in a timeout, which the
  // isCanceled check would refuse.
  auto resp = Client{60s, {}}.send(get(url), {}, stop.token());
  canceller.join();
  ::close(fd);
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(resp.error().isCanceled()) << resp.error().text();
  // A stop requested before the call: no connection at all.
  auto early = Client{60s, {}}.send(get("https://127.0.0.1:9/x"), {}, stop.token());
  // The token stays stopped after the first call, so passing it again covers the case of a stop
  // that came beforehand.
  ASSERT_FALSE(early.ok());
  EXPECT_TRUE(early.error().isCanceled()) << early.error().text();
}

TEST_F(HTTPClient, DirectAddressPresentsTheHostNameOnAnyPort) {
  Value routes = Value::array({{{"path", "/x"}, {"body", "from jakarta"}}});
  // Two servers at one address share a certificate name. This one is on 443, so its URL needs no
  // port, and the other is on a port chosen by the system.
  test::FaultServer standard(dir_.path("fs443"), "127.0.0.3", 443, routes,
                             "jakarta.velmorant.test");
  test::FaultServer other(dir_.path("fsany"), "127.0.0.3", 0, routes, "jakarta.velmorant.test");
  ASSERT_TRUE(standard.ok() && other.ok());
  // One client serves both servers, so the presented name must work for each new connection and
  // not just for the first.
  Client client{5s, "jakarta.velmorant.test"};
  for (auto* server : {&standard, &other}) {
    std::string url = server == &standard ? "https://127.0.0.3/x" : server->url("/x");
    auto resp = client.send(get(url));
    ASSERT_TRUE(resp.ok()) << url << ": " << resp.error().text();
    EXPECT_EQ(resp->body, "from jakarta");
    auto logged = server->requests("/x");
    ASSERT_EQ(logged.size(), 1u);
    // The Host header is the bare name even for the server on another port, although that
    // request's URL contains the port number.
    EXPECT_EQ(logged[0]["host"], "jakarta.velmorant.test");
    EXPECT_EQ(logged[0]["sni"], "jakarta.velmorant.test");
  }

  // Nothing of that request stays behind: the same address without the name
  // is checked against the address, which the certificate does not name.
  auto plain = Client{5s, {}}.send(get("https://127.0.0.3/x"));
  ASSERT_FALSE(plain.ok());
  // The count is still 1 from the loop above: the connection failed at the certificate, before any
  // HTTP request reached the server.
  EXPECT_EQ(standard.requests("/x").size(), 1u);
}

TEST_F(HTTPClient, DirectAddressRefusesACertificateForAnotherName) {
  test::FaultServer server(dir_.path("fs"), "127.0.0.3", 443,
                           Value::array({{{"path", "/x"}, {"body", "x"}}}), "wrong.velmorant.test");
  ASSERT_TRUE(server.ok());
  auto resp = Client{5s, "jakarta.velmorant.test"}.send(get("https://127.0.0.3/x"));
  ASSERT_FALSE(resp.ok());
  // The name in the message is the one the client was told to present, which proves that the
  // certificate was compared with it and not with the address in the URL.
  EXPECT_EQ(resp.error().text(),
            "Get \"https://127.0.0.3/x\": SSL: no alternative certificate subject name matches "
            "target host name 'jakarta.velmorant.test'");
  // Verification comes before the request, so the server must not have logged any path at all.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HTTPClient, TrustsTheTestCAOnlyThroughTheEnvironment) {
  test::FaultServer server(dir_.path("fs"), "127.0.0.3", 443,
                           Value::array({{{"path", "/x"}, {"body", "x"}}}),
                           "jakarta.velmorant.test");
  ASSERT_TRUE(server.ok());
  const char* caFile = std::getenv("SSL_CERT_FILE");
  ASSERT_NE(caFile, nullptr) << "run under tests/harness/in-loopback-ns";
  // Copied into a string because the overrides below change the environment, after which the
  // pointer from getenv may be stale.
  const std::string ca = caFile;
  const std::string url = "https://jakarta.velmorant.test/x";

  // Establishes that the server and the name lookup work, so the failure that follows can only
  // come from the missing trust. No host name is presented here, so the URL's own name has to
  // resolve to 127.0.0.3.
  EXPECT_TRUE((Client{5s, {}}.send(get(url)).ok()));
  {
    EnvOverride noFile("SSL_CERT_FILE", std::nullopt);
    // Both variables are cleared, so that neither can still lead to the test CA while
    // SSL_CERT_FILE is unset.
    EnvOverride noBundle("CURL_CA_BUNDLE", std::nullopt);
    auto untrusted = Client{5s, {}}.send(get(url));
    ASSERT_FALSE(untrusted.ok());
    EXPECT_NE(untrusted.error().text().find("certificate"), std::string::npos)
        << untrusted.error().text();

    // A certificate directory in OpenSSL's hashed layout works as well.
    auto hash = test::runProgram("/usr/bin/openssl", {"x509", "-hash", "-noout", "-in", ca});
    ASSERT_EQ(hash.exitStatus, 0);
    std::string certDir = dir_.path("certs");
    ASSERT_FALSE(mkdirAll(certDir));
    // OpenSSL looks in such a directory for a file named after the hash of the certificate's
    // subject, with ".0" for the first of that hash. The program's output ends in a newline, which
    // must be trimmed from the name.
    ASSERT_FALSE(writeFile(joinPath(certDir, trimmed(hash.out) + ".0"), *readFile(ca)));
    // Set only after the untrusted request has failed. The two file variables are still unset, so
    // success can come from the directory alone.
    EnvOverride withDir("SSL_CERT_DIR", certDir);
    auto viaDir = Client{5s, {}}.send(get(url));
    EXPECT_TRUE(viaDir.ok()) << viaDir.error().text();
  }
}

// A URL that can't be parsed is reported with "parse", while one that parses but has a foreign
// scheme or no host is reported as a failed Get. In both cases the error quotes the URL, with
// "***" in place of a password.
TEST_F(HTTPClient, RefusesWhatItCannotSend) {
  struct Case {
    std::string url;
    std::string error;
  };
  for (const auto& c :
       std::vector<Case>{{"ftp://velmorant.test/x",
                          "Get \"ftp://velmorant.test/x\": unsupported protocol scheme \"ftp\""},
                         {"https:///x", "Get \"https:///x\": http: no Host in request URL"},
                         {"https://h/%zz", "parse \"https://h/%zz\": invalid URL escape \"%zz\""},
                         // A password never shows in an error.
                         {"gopher://u:secret@h/x",
                          "Get \"gopher://u:***@h/x\": unsupported protocol scheme \"gopher\""}}) {
    auto resp = Client{1s, {}}.send(get(c.url));
    ASSERT_FALSE(resp.ok()) << c.url;
    EXPECT_EQ(resp.error().text(), c.error);
  }
}

}  // namespace
}  // namespace velmorant::net
