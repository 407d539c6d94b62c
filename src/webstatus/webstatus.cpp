/*
 * Derives the web application's addresses from its configuration and asks the health address
 * whether it is up. The health address is built on the dashboard address, so both share the same
 * trimming and defaults. webserverListenAddress applies these to host and port too, but it also
 * refuses values that cannot work, which the address builders pass through. Only the status check
 * uses the network, and it turns each failure it meets into "offline".
 */
#include "webstatus/webstatus.h"

#include <arpa/inet.h>

#include <vector>

#include "core/json.h"
#include "core/stop.h"
#include "core/text.h"
#include "net/http.h"

namespace velmorant::webstatus {

std::string dashboardURLFromConfig(const webservercfg::Config& cfg) {
  std::string host = trimmed(cfg.Host);
  if (host.empty()) host = "127.0.0.1";
  // An IPv6 address goes in brackets, or its colons would read as the port's.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::int64_t port = cfg.Port == 0 ? 7332 : cfg.Port;
  std::string path = trimmed(cfg.DashboardPath);
  if (path.empty()) path = "/webserver/";
  // Looking at the first character is valid because an empty path was replaced just before.
  if (path[0] != '/') path.insert(path.begin(), '/');
  return velmorant::format("http://%s:%d%s", host, port, path);
}

// Stripping the slashes first avoids a double one: "/webserver/" leads to ".../webserver/health",
// and a bare "/" leads to "/health" right after the port.
std::string webserverHealthURLFromConfig(const webservercfg::Config& cfg) {
  std::string url = dashboardURLFromConfig(cfg);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url + "/health";
}

Result<ListenAddress> webserverListenAddress(const webservercfg::Config& cfg) {
  ListenAddress addr{trimmed(cfg.Host), cfg.Port == 0 ? 7332 : cfg.Port};
  if (addr.host.empty()) addr.host = "127.0.0.1";
  // Problems are collected, not returned at the first, so one message can name both the port and
  // the host.
  std::vector<std::string> problems;
  if (addr.port < 1 || addr.port > 65535) {
    problems.push_back(velmorant::format("\"port\" %d is outside 1..65535", cfg.Port));
  }
  // Sized for an IPv6 address, so the shorter IPv4 form fits as well. The bytes are not used
  // afterwards; just the return value counts, where 1 means the text was a valid address.
  // "localhost" fails both calls.
  unsigned char bytes[sizeof(in6_addr)];
  if (::inet_pton(AF_INET, addr.host.c_str(), bytes) != 1 &&
      ::inet_pton(AF_INET6, addr.host.c_str(), bytes) != 1) {
    problems.push_back(velmorant::format("\"host\" %q is not an IP address", cfg.Host));
  }
  if (problems.empty()) return addr;
  std::string text = "webserver.json: " + problems[0];
  for (std::size_t i = 1; i < problems.size(); ++i) text += "; " + problems[i];
  return Error::New(std::move(text));
}

std::string localWebserverStatusString(const webservercfg::Config& cfg, Duration timeout,
                                       const StopToken& stop) {
  constexpr std::size_t kMaxBody = 4096;
  net::Client client;
  client.timeout = timeout;
  std::string body;
  // Reading stops once the first 4096 bytes are in; a longer document is
  // then cut off and does not decode.
  bool cutOff = false;
  net::ResponseHandler handler;
  handler.onHead = [](const net::Response& head) -> Error {
    // An answer with another status is refused at its head, since its body would not change the
    // result.
    if (head.statusCode != 200) return Error::New("status " + head.status);
    return {};
  };
  handler.onBody = [&](std::string_view chunk) -> Error {
    // The subtraction cannot wrap, because the body is never longer than the limit: with 4000
    // bytes held, a chunk of 500 adds 96.
    body.append(chunk.substr(0, kMaxBody - body.size()));
    if (body.size() < kMaxBody) return {};
    // The error returned next is how the handler ends the transfer on purpose; the flag lets the
    // code after send tell this from a real failure and still look at the body.
    cutOff = true;
    return Error::New("health body limit reached");
  };
  net::Request req;
  req.url = webserverHealthURLFromConfig(cfg);
  auto res = client.send(req, handler, stop);
  if (!res && !cutOff) return "offline";
  if (res && res->statusCode != 200) return "offline";
  auto parsed = json::parseFirst(body);
  if (!parsed || !parsed->is_object()) return "offline";
  auto ok = parsed->find("ok_bool");
  // The type is tested before the value is taken, so a number 1 or the string "true" counts as
  // offline, as does a missing key.
  return ok != parsed->end() && ok->is_boolean() && ok->get<bool>() ? "online" : "offline";
}

}  // namespace velmorant::webstatus
