#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "core/files.h"
#include "core/format.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "daemon/webserver.h"
#include "layout/paths.h"
#include "net/http.h"
#include "process/process.h"

namespace velmorant::daemon {

std::string dashboardURLFromConfig(const webservercfg::Config& cfg) {
  std::string host = trimmed(cfg.Host);
  if (host.empty()) host = "127.0.0.1";
  // An IPv6 address goes in brackets, or its colons would read as the port's.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::int64_t port = cfg.Port == 0 ? 7332 : cfg.Port;
  std::string path = trimmed(cfg.DashboardPath);
  if (path.empty()) path = "/webserver/";
  if (path[0] != '/') path.insert(path.begin(), '/');
  return format("http://%s:%d%s", host, port, path);
}

std::string webserverHealthURLFromConfig(const webservercfg::Config& cfg) {
  std::string url = dashboardURLFromConfig(cfg);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url + "/health";
}

Result<ListenAddress> webserverListenAddress(const webservercfg::Config& cfg) {
  ListenAddress addr{trimmed(cfg.Host), cfg.Port == 0 ? 7332 : cfg.Port};
  if (addr.host.empty()) addr.host = "127.0.0.1";
  std::vector<std::string> problems;
  if (addr.port < 1 || addr.port > 65535) {
    problems.push_back(format("\"port\" %d is outside 1..65535", cfg.Port));
  }
  unsigned char bytes[sizeof(in6_addr)];
  if (::inet_pton(AF_INET, addr.host.c_str(), bytes) != 1 &&
      ::inet_pton(AF_INET6, addr.host.c_str(), bytes) != 1) {
    problems.push_back(format("\"host\" %q is not an IP address", cfg.Host));
  }
  if (problems.empty()) return addr;
  std::string text = "webserver.json: " + problems[0];
  for (std::size_t i = 1; i < problems.size(); ++i) text += "; " + problems[i];
  return Error::New(std::move(text));
}

bool isAddressInUse(const std::string& host, std::int64_t port) {
  if (port < 0 || port > 65535) return true;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res) != 0) {
    return true;
  }
  bool inUse = true;
  if (res) {
    int fd = ::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
    if (fd >= 0) {
      // Like any server that restarts, the web application binds with
      // SO_REUSEADDR, so connections in TIME_WAIT do not count as "in use".
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      inUse = ::bind(fd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd, 1) != 0;
      ::close(fd);
    }
  }
  ::freeaddrinfo(res);
  return inUse;
}

std::string localWebserverStatusString(const webservercfg::Config& cfg, Duration timeout) {
  constexpr std::size_t kMaxBody = 4096;
  net::Client client;
  client.timeout = timeout;
  std::string body;
  // Reading stops once the first 4096 bytes are in; a longer document is
  // then cut off and does not decode.
  bool cutOff = false;
  net::ResponseHandler handler;
  handler.onHead = [](const net::Response& head) -> Error {
    if (head.statusCode != 200) return Error::New("status " + head.status);
    return {};
  };
  handler.onBody = [&](std::string_view chunk) -> Error {
    body.append(chunk.substr(0, kMaxBody - body.size()));
    if (body.size() < kMaxBody) return {};
    cutOff = true;
    return Error::New("health body limit reached");
  };
  net::Request req;
  req.url = webserverHealthURLFromConfig(cfg);
  auto res = client.send(req, handler);
  if (!res && !cutOff) return "offline";
  if (res && res->statusCode != 200) return "offline";
  auto parsed = json::parseFirst(body);
  if (!parsed || !parsed->is_object()) return "offline";
  auto ok = parsed->find("ok_bool");
  return ok != parsed->end() && ok->is_boolean() && ok->get<bool>() ? "online" : "offline";
}

std::string describeWebserverExit(const Error& exitError) {
  if (!exitError) return "";
  if (exitError.isCanceled()) return "webserver: остановлен (отмена контекста демона)";
  return "webserver: выход: " + exitError.text();
}

std::string toolsPathEnv(const std::string& root) {
  std::string path = layout::toolsBinDir(root);
  const char* own = std::getenv("PATH");
  if (own && *own) {
    path += ':';
    path += own;
  }
  return path;
}

Error ensureWebserverPythonRequirements(const std::string& root) {
  const std::string requirements = layout::webserverRequirementsPath(root);
  auto req = statPath(requirements);
  if (!req || S_ISDIR(req->st_mode))
    return errorf("requirements.txt is required: %s", requirements);
  const std::string python = layout::webserverPython(root);
  auto py = statPath(python);
  if (!py || S_ISDIR(py->st_mode)) {
    return errorf("webserver python executable not found: %s", python);
  }

  process::Command cmd;
  cmd.program = python;
  cmd.args = {"-m", "pip", "install", "-r", requirements};
  cmd.dir = layout::webserverDir(root);
  cmd.newProcessGroup = true;
  auto run = process::combinedOutput(std::move(cmd));

  std::string output = trimmed(run.output);
  if (!output.empty()) {
    processLogger().printf("daemon: pip install requirements output: %s",
                           cutWithMarker(output, 4000, "...(truncated)"));
  }
  if (run.error) {
    return errorf("pip install requirements failed: %w: %s", run.error,
                  cutWithMarker(output, 1200, "...(truncated)"));
  }
  return {};
}

}  // namespace velmorant::daemon
