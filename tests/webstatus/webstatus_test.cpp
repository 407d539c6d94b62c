#include "webstatus/webstatus.h"

#include <gtest/gtest.h>

namespace velmorant::webstatus {
namespace {

TEST(WebserverAddresses, DashboardAndHealth) {
  struct Case {
    std::string host;
    std::int64_t port;
    std::string path;
    std::string dashboard;
    std::string health;
  };
  // " webserver " is trimmed and gains a leading slash but no trailing one. "/d//" stays as it is
  // in the dashboard URL, yet loses its trailing slashes before "/health" is added, giving
  // "/d/health".
  const Case cases[] = {
      {"127.0.0.1", 7332, "/webserver/", "http://127.0.0.1:7332/webserver/",
       "http://127.0.0.1:7332/webserver/health"},
      {"", 0, "", "http://127.0.0.1:7332/webserver/", "http://127.0.0.1:7332/webserver/health"},
      {" h ", 8080, " webserver ", "http://h:8080/webserver", "http://h:8080/webserver/health"},
      {"h", -1, "/d//", "http://h:-1/d//", "http://h:-1/d/health"},
  };
  for (const auto& c : cases) {
    webservercfg::Config cfg;
    cfg.Host = c.host;
    cfg.Port = c.port;
    cfg.DashboardPath = c.path;
    EXPECT_EQ(dashboardURLFromConfig(cfg), c.dashboard);
    EXPECT_EQ(webserverHealthURLFromConfig(cfg), c.health);
  }
}


TEST(WebserverAddresses, ListenAddress) {
  struct Case {
    std::string host;
    std::int64_t port;
    std::string want;  // "host port", or the error
  };
  // Ports 1 and 65535 are the accepted ends. The shorthand 127.1 is refused, and a blank host
  // becomes the default after trimming. When both settings are wrong, the messages are joined with
  // the port first, and the host is quoted with its newline escaped.
  const Case cases[] = {
      {"", 0, "127.0.0.1 7332"},
      {" 0.0.0.0 ", 1, "0.0.0.0 1"},
      {" ::1 ", 65535, "::1 65535"},
      {"127.0.0.1", -1, R"(webserver.json: "port" -1 is outside 1..65535)"},
      {"127.0.0.1", 65536, R"(webserver.json: "port" 65536 is outside 1..65535)"},
      {"127.1", 80, R"(webserver.json: "host" "127.1" is not an IP address)"},
      {" ", 80, "127.0.0.1 80"},
      {"h\n", -5,
       R"(webserver.json: "port" -5 is outside 1..65535; "host" "h\n" is not an IP address)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    webservercfg::Config cfg;
    cfg.Host = c.host;
    cfg.Port = c.port;
    auto addr = webserverListenAddress(cfg);
    EXPECT_EQ(addr ? addr->host + " " + std::to_string(addr->port) : addr.error().text(), c.want);
  }
  webservercfg::Config v6;
  // An IPv6 host needs brackets in a URL to separate it from the port, while the listen address
  // above returns it bare.
  v6.Host = "::1";
  v6.Port = 8080;
  EXPECT_EQ(webserverHealthURLFromConfig(v6), "http://[::1]:8080/webserver/health");
}

}  // namespace
}  // namespace velmorant::webstatus
