#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/files.h"
#include "core/format.h"
#include "core/log.h"
#include "core/text.h"
#include "daemon/webserver.h"
#include "layout/paths.h"
#include "process/process.h"

namespace velmorant::daemon {

namespace {

// Whether a server answers at the address. BSD sockets (macOS) let a bind to
// a specific address succeed beside a listener on the wildcard address of
// the same port, so the bind alone would call such a port free; Linux refuses
// that bind. Only local addresses come here (a bind to any other fails
// first), so the connection is answered or refused at once; the bound wait is
// a guard.
bool listenerAnswers(const addrinfo& addr) {
  int fd = ::socket(addr.ai_family, addr.ai_socktype, addr.ai_protocol);
  if (fd < 0) return false;
  (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
  (void)::fcntl(fd, F_SETFL, O_NONBLOCK);
  bool answered = ::connect(fd, addr.ai_addr, addr.ai_addrlen) == 0;
  if (!answered && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    answered = ::poll(&p, 1, 1000) == 1 &&
               ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }
  ::close(fd);
  return answered;
}

bool isWildcard(const addrinfo& addr) {
  if (addr.ai_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in*>(addr.ai_addr)->sin_addr.s_addr == INADDR_ANY;
  }
  if (addr.ai_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6*>(addr.ai_addr)->sin6_addr;
    return IN6_IS_ADDR_UNSPECIFIED(&a);
  }
  return false;
}

}  // namespace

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
    int fd = ::socket(res->ai_family, res->ai_socktype, res->ai_protocol);
    if (fd >= 0) {
      // A child forked meanwhile would keep the port bound past its exec.
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      // Like any server that restarts, the web application binds with
      // SO_REUSEADDR, so connections in TIME_WAIT do not count as "in use".
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      inUse = ::bind(fd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd, 1) != 0;
      ::close(fd);
      if (!inUse && !isWildcard(*res)) inUse = listenerAnswers(*res);
    }
  }
  ::freeaddrinfo(res);
  return inUse;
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
