// An independent BitTorrent client for the e2e tests: torrents made by
// mktorrent, seeded or fetched by aria2c (Debian's packages), each aria2c
// started by the test and stopped by its process id when the handle goes
// away, also when the test fails. Loopback only: no DHT, no local
// discovery, no peer exchange, no tracker unless a test names one.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/path.h"
#include "core/text.h"
#include "testutil/run.h"

namespace velmorant::test {

// Makes a v1 metainfo file of dir (named after it) and returns its magnet
// link, as aria2c prints it; empty (and a failure added) when that fails.
inline std::string makeTorrent(const std::string& dir, const std::string& torrentPath) {
  (void)removePath(torrentPath);
  auto made = runProgram("/usr/bin/mktorrent", {"-o", torrentPath, dir});
  if (made.exitStatus != 0) {
    ADD_FAILURE() << "mktorrent: " << made.err;
    return {};
  }
  auto shown = runProgram("/usr/bin/aria2c", {"-S", torrentPath});
  const std::string key = "Magnet URI: ";
  std::size_t at = shown.out.find(key);
  if (at == std::string::npos) {
    ADD_FAILURE() << "aria2c -S: " << shown.out << shown.err;
    return {};
  }
  at += key.size();
  return std::string(trimSpace(shown.out.substr(at, shown.out.find('\n', at) - at)));
}

inline bool tcpPortOpen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// One aria2c process on a torrent.
class Aria2 {
 public:
  // Seeds the files under dir/<name> on port.
  static std::vector<std::string> seedArgs(const std::string& torrent, const std::string& dir) {
    return {torrent, "-d", dir, "--seed-ratio=0.0", "--bt-seed-unverified=true"};
  }
  // Downloads into dir (dir/<name>) and exits once the download is complete
  // and verified.
  static std::vector<std::string> fetchArgs(const std::string& torrent, const std::string& dir) {
    return {torrent, "-d", dir, "--seed-time=0", "--bt-hash-check-seed=true"};
  }

  Aria2(int port, std::vector<std::string> args, const std::string& logPath) : port_(port) {
    std::vector<std::string> argv = {"aria2c",
                                     "--listen-port=" + std::to_string(port),
                                     "--enable-dht=false",
                                     "--enable-dht6=false",
                                     "--bt-enable-lpd=false",
                                     "--enable-peer-exchange=false",
                                     "--disable-ipv6=true",
                                     "--check-certificate=false",
                                     "--console-log-level=warn",
                                     "--summary-interval=0",
                                     "--file-allocation=none",
                                     "--auto-save-interval=0",
                                     "--stop-with-process=" + std::to_string(::getpid())};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      std::vector<char*> raw;
      for (auto& a : argv) raw.push_back(a.data());
      raw.push_back(nullptr);
      ::execvp(raw[0], raw.data());
      ::_exit(127);
    }
  }
  ~Aria2() { stop(); }
  Aria2(const Aria2&) = delete;
  Aria2& operator=(const Aria2&) = delete;

  // True once aria2c accepts connections on its port.
  bool waitListening(std::chrono::seconds limit = std::chrono::seconds(20)) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (tcpPortOpen(port_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // The exit status once aria2c has ended within the limit, else -1.
  int waitExit(std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  int port_;
  pid_t pid_ = -1;
};

}  // namespace velmorant::test
