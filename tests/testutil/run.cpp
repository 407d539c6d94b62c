#include "testutil/run.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "core/files.h"
#include "core/path.h"
#include "platform/executable.h"
#include "testutil/checkout.h"

extern char** environ;

namespace velmorant::test {

RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::string& cwd, const std::vector<std::string>& env) {
  RunResult result;
  auto dir = makeTempDir(tempDirectory(), "velmorant-run-");
  if (!dir) return result;
  const std::string outPath = joinPath(*dir, "out");
  const std::string errPath = joinPath(*dir, "err");

  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) envStrings.emplace_back(*e);
  envStrings.insert(envStrings.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStrings{program};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid == 0) {
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  result.out = readFile(outPath).valueOr("");
  result.err = readFile(errPath).valueOr("");
  (void)removeAll(*dir);
  return result;
}

std::string thisExecutable() {
  static const std::string path = [] {
    auto self = platform::executablePath();
    auto resolved = self ? resolveSymlinks(*self) : self;
    return resolved ? *resolved : std::string();
  }();
  return path;
}

std::string productionExecutable() { return joinPath(buildDir(), "velmorant-setup"); }
std::string loopbackExecutable() { return joinPath(buildDir(), "velmorant-setup-loopback"); }

}  // namespace velmorant::test
