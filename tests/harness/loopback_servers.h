// C++ handles on the loopback harness for the e2e tests of net/, download/
// and install/: the nginx origin (origin.py) and the fault server
// (faultserver.py), each started by the test and stopped by its process id
// when the handle goes away, also when the test fails. They must run under
// tests/harness/in-loopback-ns (the e2e executables do).
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/json.h"
#include "core/path.h"
#include "core/text.h"
#include "testutil/checkout.h"
#include "testutil/run.h"

namespace velmorant::test {

inline std::string harnessScript(std::string_view name) {
  return joinPath(test::sourceDir(), "tests", "harness", name);
}

// The JSON objects of a JSON-lines file; a missing file reads as none.
inline std::vector<json::Value> readJSONLines(const std::string& path) {
  std::vector<json::Value> out;
  auto text = readFile(path);
  if (!text) return out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!trimSpace(line).empty()) {
      if (auto v = json::parse(line)) out.push_back(*v);
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

// nginx serving docroot on 127.0.0.2-.5:443 (see tests/harness/README.md),
// closing idle client connections after keepaliveSeconds.
class LoopbackOrigin {
 public:
  LoopbackOrigin(std::string docroot, std::string runDir, int keepaliveSeconds = 10)
      : runDir_(std::move(runDir)) {
    auto r = runProgram("/usr/bin/python3",
                        {harnessScript("origin.py"), "start", "--docroot", docroot, "--run-dir",
                         runDir_, "--keepalive-timeout", std::to_string(keepaliveSeconds)});
    started_ = r.exitStatus == 0;
    if (!started_) ADD_FAILURE() << "origin did not start: " << r.out << r.err;
  }
  ~LoopbackOrigin() {
    if (!started_) return;
    auto r =
        runProgram("/usr/bin/python3", {harnessScript("origin.py"), "stop", "--run-dir", runDir_});
    if (r.exitStatus != 0) ADD_FAILURE() << "origin did not stop: " << r.err;
  }
  LoopbackOrigin(const LoopbackOrigin&) = delete;
  LoopbackOrigin& operator=(const LoopbackOrigin&) = delete;

  bool ok() const { return started_; }

  // Makes the public-disk API answer key with href.
  void registerPublicKey(const std::string& key, const std::string& href) {
    auto r = runProgram("/usr/bin/python3", {harnessScript("origin.py"), "public-key", "--run-dir",
                                             runDir_, "--key", key, "--href", href});
    if (r.exitStatus != 0) ADD_FAILURE() << "public-key: " << r.err;
  }

  // Makes hosts (default: all three distribution hosts) answer path with a
  // fault: "503", "500", "404" or "slow"; an empty fault clears the path's.
  void setFault(const std::string& path, const std::string& fault,
                const std::vector<std::string>& hosts = {}) {
    std::vector<std::string> args = {
        harnessScript("origin.py"), "fault", "--run-dir", runDir_, "--path", path};
    if (!fault.empty()) {
      args.push_back("--fault");
      args.push_back(fault);
    }
    for (const auto& h : hosts) {
      args.push_back("--host");
      args.push_back(h);
    }
    auto r = runProgram("/usr/bin/python3", args);
    if (r.exitStatus != 0) ADD_FAILURE() << "fault: " << r.err;
  }

  // Requests logged so far. nginx logs a request after answering it.
  std::vector<json::Value> accessLog() const {
    return readJSONLines(joinPath(runDir_, "access.jsonl"));
  }

  // The logged requests once `count` of them match (bounded wait), or
  // whatever matched when the wait ran out.
  template <class Pred>
  std::vector<json::Value> waitForRequests(
      Pred pred, std::size_t count,
      std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::vector<json::Value> matched;
      for (auto& e : accessLog()) {
        if (pred(e)) matched.push_back(e);
      }
      if (matched.size() >= count || std::chrono::steady_clock::now() > deadline) return matched;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  std::string runDir_;
  bool started_ = false;
};

// A fault server in a child process of the test: routes from a JSON document,
// every request logged before it is answered.
class FaultServer {
 public:
  // address: any 127.0.0.0/8 address; port 0 lets the kernel choose; tlsName
  // "" serves plain HTTP.
  FaultServer(std::string dir, std::string address, int port, const json::Value& routes,
              std::string tlsName = {})
      : dir_(std::move(dir)), address_(std::move(address)), tlsName_(std::move(tlsName)) {
    (void)mkdirAll(dir_);
    routesPath_ = joinPath(dir_, "routes.json");
    logPath_ = joinPath(dir_, "requests.jsonl");
    setRoutes(routes);
    const std::string portFile = joinPath(dir_, "port");
    std::vector<std::string> args = {"/usr/bin/python3",
                                     harnessScript("faultserver.py"),
                                     "--bind",
                                     address_ + ":" + std::to_string(port),
                                     "--routes",
                                     routesPath_,
                                     "--log",
                                     logPath_,
                                     "--port-file",
                                     portFile};
    if (!tlsName_.empty()) {
      args.push_back("--tls-name");
      args.push_back(tlsName_);
    }
    int fds[2];
    if (::pipe(fds) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    // The server prints its pid once it listens.
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[64];
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (line.find('\n') == std::string::npos) {
      ADD_FAILURE() << "fault server did not start: " << readFile(logPath_ + ".stderr").valueOr("");
      return;
    }
    port_ =
        static_cast<int>(parseDecimalInt64(trimSpace(readFile(portFile).valueOr(""))).value_or(0));
  }

  ~FaultServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }

  // Replaces the routes (write and rename); the next request sees them.
  void setRoutes(const json::Value& routes) {
    json::Value doc = {{"routes", routes}};
    (void)writeFileDurably(routesPath_, doc.dump());
  }

  // "http(s)://HOST:PORT" + path; host defaults to the bound address.
  std::string url(std::string_view path, std::string_view host = {}) const {
    return std::string(tlsName_.empty() ? "http://" : "https://") +
           std::string(host.empty() ? std::string_view(address_) : host) + ":" +
           std::to_string(port_) + std::string(path);
  }

  // Every log entry so far (requests, TLS errors, connections without request).
  std::vector<json::Value> log() const { return readJSONLines(logPath_); }

  // The logged requests, optionally only those for a path (query ignored).
  std::vector<json::Value> requests(std::string_view path = {}) const {
    std::vector<json::Value> out;
    for (auto& e : log()) {
      if (e.value("event", "") != "request") continue;
      std::string p = e.value("path", "");
      if (!path.empty() && p.substr(0, p.find('?')) != path) continue;
      out.push_back(e);
    }
    return out;
  }

 private:
  std::string dir_;
  std::string address_;
  std::string tlsName_;
  std::string routesPath_;
  std::string logPath_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace velmorant::test
