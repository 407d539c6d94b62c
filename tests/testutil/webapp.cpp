#include "testutil/webapp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/files.h"
#include "core/format.h"
#include "core/path.h"
#include "core/text.h"
#include "layout/paths.h"
#include "testutil/checkout.h"
#include "testutil/run.h"

namespace velmorant::test {

std::int64_t freeTcpPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

int listenOn(const std::string& host, std::int64_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Kept from the programs the test starts (macOS has no SOCK_CLOEXEC).
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

const std::string& realPython() {
  static const std::string path = [] {
    auto r = runProgram("/usr/bin/env", {"python3", "-c", "import sys; print(sys.executable)"});
    return trimmed(r.out);
  }();
  return path;
}

bool linkPython(const std::string& root) {
  std::string link = layout::webserverPython(root);
  if (mkdirAll(dirName(link))) return false;
  (void)removeAll(link);
  return ::symlink(realPython().c_str(), link.c_str()) == 0;
}

void prepareDemoWebRoot(const std::string& root, std::int64_t port) {
  (void)mkdirAll(layout::webserverDir(root));
  (void)mkdirAll(layout::runtimeDir(root));
  auto script = readFile(joinPath(test::sourceDir(), "demo/payload/WEBSERVER/webserver.py"));
  (void)writeFile(layout::webserverMain(root), script.valueOr(""));
  (void)writeFile(layout::webserverRequirementsPath(root), "");
  (void)writeFile(
      layout::webserverConfigPath(root),
      velmorant::format(R"({"host": "127.0.0.1", "port": %d, "dashboard_path": "/webserver/"})",
                        port));
  linkPython(root);
}

}  // namespace velmorant::test
