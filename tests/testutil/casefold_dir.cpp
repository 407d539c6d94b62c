#include "testutil/casefold_dir.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <chrono>
#include <thread>

#include "core/files.h"
#include "testutil/checkout.h"
#include "testutil/run.h"

namespace velmorant::test {

namespace {

constexpr auto kMountWait = std::chrono::seconds(20);

// Debian's interpreter: python3-fusepy lives in its dist-packages.
constexpr const char* kPython = "/usr/bin/python3";

bool isMountPoint(const std::string& path) {
  struct stat self {};
  struct stat parent {};
  return ::stat(path.c_str(), &self) == 0 && ::stat(dirName(path).c_str(), &parent) == 0 &&
         self.st_dev != parent.st_dev;
}

}  // namespace

CaseInsensitiveDir::CaseInsensitiveDir() {
#ifndef __linux__
  // A Mac's own volumes ignore case already, so beside this folder the tests
  // would have no folder that tells case apart.
  unavailable_ = "the case-folding file system of the harness runs on Linux's FUSE";
  return;
#endif
  if (::access("/dev/fuse", F_OK) != 0) {
    unavailable_ = "/dev/fuse is absent: no FUSE file system can give a case-insensitive folder";
    return;
  }
  const std::string backing = temp_.path("backing");
  if (mkdirAll(backing) || mkdirAll(root())) {
    failure_ = "cannot make the folders under " + temp_.root();
    return;
  }
  int out[2];
  if (::pipe(out) != 0) {
    failure_ = "pipe failed";
    return;
  }
  const std::string script = joinPath(sourceDir(), "tests/harness/casefold_fs.py");
  const std::string mount = root();
  server_ = ::fork();
  if (server_ == 0) {
#ifdef __linux__
    // The file system ends with the test process, even one that crashed.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
#endif
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::execl(kPython, kPython, script.c_str(), backing.c_str(), mount.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  UniqueFd reader(out[0]);
  if (server_ < 0) {
    failure_ = "fork failed";
    return;
  }
  // "mounted" once the file system has answered the kernel's first request.
  std::string said;
  const auto deadline = std::chrono::steady_clock::now() + kMountWait;
  while (said.find("mounted") == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{reader.get(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    ssize_t n = ::read(reader.get(), buf, sizeof buf);
    if (n <= 0) break;
    said.append(buf, static_cast<std::size_t>(n));
  }
  while (!isMountPoint(mount) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  mounted_ = isMountPoint(mount);
  if (!mounted_) {
    failure_ = "the case-folding file system did not mount at " + mount +
               " (python3-fusepy and fuse3 installed? dev/setup-deps); it said: " + said;
  }
}

CaseInsensitiveDir::~CaseInsensitiveDir() {
  if (mounted_) (void)runProgram("/usr/bin/fusermount3", {"-u", "-z", root()});
  if (server_ <= 0) return;
  // Unmounted, it ends by itself; one that never mounted or lingers is ended.
  if (!mounted_) ::kill(server_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  while (::waitpid(server_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(server_, SIGKILL);
      ::waitpid(server_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace velmorant::test
