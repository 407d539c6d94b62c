#include "process/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "core/format.h"
#include "core/path.h"
#include "platform/processes.h"
#include "process/testing.h"

extern char** environ;

namespace velmorant::process {

// ---- environment ----

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

std::vector<std::string> withEnv(std::vector<std::string> env, std::string_view name,
                                 std::string_view value) {
  std::string entry(name);
  entry += '=';
  entry += value;
  env.push_back(std::move(entry));
  return dedupEnv(env);
}

std::vector<std::string> dedupEnv(const std::vector<std::string>& env) {
  std::unordered_set<std::string_view> seen;
  std::vector<std::string> out;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    auto eq = it->find('=');
    if (eq == std::string::npos) continue;
    if (!seen.insert(std::string_view(*it).substr(0, eq)).second) continue;
    out.push_back(*it);
  }
  return {out.rbegin(), out.rend()};
}

std::optional<std::string> lookupEnv(const std::vector<std::string>& env, std::string_view name) {
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    if (it->size() > name.size() && (*it)[name.size()] == '=' &&
        std::string_view(*it).substr(0, name.size()) == name) {
      return it->substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

// ---- lookPath ----

namespace {

// 0 when path is a file this process may execute, else the reason.
int checkExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0) return 0;
  return errno;
}

Error execError(std::string_view name, std::string_view reason, int code) {
  return Error::WithCode(velmorant::format("exec: %q: %s", name, reason), code);
}

}  // namespace

Result<std::string> lookPath(std::string_view name) {
  const char* pathEnv = std::getenv("PATH");
  return lookPathIn(name, pathEnv ? pathEnv : "");
}

Result<std::string> lookPathIn(std::string_view name, std::string_view searchPath,
                               const std::function<bool(const std::string&)>& accept) {
  std::string file(name);
  if (file.find('/') != std::string::npos) {
    if (int e = checkExecutable(file)) return execError(name, errnoText(e), e);
    return file;
  }
  if (!file.empty()) {
    std::string_view dirs = searchPath;
    while (true) {
      auto colon = dirs.find(':');
      std::string_view dir = dirs.substr(0, colon);
      std::string candidate = joinPath(dir.empty() ? std::string_view(".") : dir, file);
      if (checkExecutable(candidate) == 0 && (!accept || accept(candidate))) {
        // Running whatever sits in the working directory under a common name
        // is a classic trap; only absolute PATH entries are trusted.
        if (!isAbsPath(candidate)) {
          return execError(name, "cannot run executable found relative to current directory", 0);
        }
        return candidate;
      }
      if (colon == std::string_view::npos) break;
      dirs.remove_prefix(colon + 1);
    }
  }
  return execError(name, "executable file not found in $PATH", ENOENT);
}

// ---- pipes ----

Result<std::pair<UniqueFd, UniqueFd>> makePipe() {
  int fds[2];
  if (::pipe(fds) != 0) return Error::Wrap("pipe", Error::Errno(errno));
  std::pair<UniqueFd, UniqueFd> ends{UniqueFd(fds[0]), UniqueFd(fds[1])};
  // Two steps where Linux's pipe2 takes one: a child that another thread forks
  // in between holds the ends only until its exec, since every child marks
  // the descriptors it was not given close-on-exec first (execChild).
  for (int fd : fds) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return Error::Wrap("pipe", Error::Errno(errno));
  }
  return ends;
}

// ---- Process ----

struct Process::State {
  pid_t pid = -1;
  UniqueFd stdinPipe, stdoutPipe, stderrPipe;
  // The child leads its own group, and the group ends with it.
  bool endGroup = false;
  Duration groupGrace{};

  // Guards everything below up to `waited` against kill(), terminate() and
  // the context's callback on other threads; `changed` tells of `ended`,
  // `reaped` and a new `stopBy`.
  std::mutex mu;
  std::condition_variable changed;
  bool ended = false;   // the child has ended; not reaped while its group is ended
  bool reaped = false;  // from here on its id may belong to another process
  bool contextKilled = false;
  bool groupTermSent = false;
  // When an orderly stop (or a cancelled context: at once) wants everything gone.
  std::optional<Clock::time_point> stopBy;

  // Written once by the thread that waits.
  bool waited = false;
  Error result;
  int exitStatus = -1;

  Context context;
  // Declared last, destroyed first: no callback may run into a dying state.
  CancelCallback onCancel;

  // Sends sig to the child, or to its whole group, while the child's id is
  // still its own. Call with mu held.
  int signalLocked(int sig) {
    if (reaped) return ESRCH;
    if (::kill(endGroup ? -pid : pid, sig) != 0) return errno;
    if (endGroup && sig == SIGTERM) groupTermSent = true;
    return 0;
  }

  void stopNoLaterThan(Clock::time_point t) {
    if (!stopBy || t < *stopBy) stopBy = t;
    changed.notify_all();
  }

  Error kill() {
    std::lock_guard lock(mu);
    if (reaped) return Error::New("os: process already finished");
    if (::kill(pid, SIGKILL) != 0) return Error::Wrap("kill", Error::Errno(errno));
    return {};
  }

  void endRestOfGroup();
  Error wait();
};

// The child has ended but is not reaped, so its id still names the group.
void Process::State::endRestOfGroup() {
  auto others = [this] {
    auto members = platform::processGroupMembers(pid);
    std::erase(members, pid);
    return members;
  };
  if (others().empty()) return;
  std::unique_lock lock(mu);
  const auto graceEnd = Clock::now() + groupGrace;
  auto deadline = [&] { return stopBy ? std::min(*stopBy, graceEnd) : graceEnd; };
  if (!groupTermSent) (void)signalLocked(SIGTERM);
  while (Clock::now() < deadline()) {
    // Short steps: no event tells when the last member has gone.
    changed.wait_until(lock, std::min(deadline(), Clock::now() + std::chrono::milliseconds(20)));
    lock.unlock();
    bool gone = others().empty();
    lock.lock();
    if (gone) return;
  }
  (void)signalLocked(SIGKILL);
  lock.unlock();
  // SIGKILL cannot be refused; the members are gone within moments.
  for (int i = 0; i < 200 && !others().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

namespace {

std::string signalName(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGILL:
      return "illegal instruction";
    case SIGTRAP:
      return "trace/breakpoint trap";
    case SIGABRT:
      return "aborted";
    case SIGBUS:
      return "bus error";
    case SIGFPE:
      return "floating point exception";
    case SIGKILL:
      return "killed";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGSEGV:
      return "segmentation fault";
    case SIGUSR2:
      return "user defined signal 2";
    case SIGPIPE:
      return "broken pipe";
    case SIGALRM:
      return "alarm clock";
    case SIGTERM:
      return "terminated";
    default:
      return velmorant::format("signal %d", sig);
  }
}

}  // namespace

Error Process::State::wait() {
  if (waited) return result;
  // Block until the child has ended without reaping it yet: until it is reaped
  // under the lock, kill() may still safely signal this pid.
  // macOS also returns here for a child that was stopped or continued, and
  // keeps returning while it stays stopped (nothing is consumed): wait on,
  // with a pause so that a stopped child does not make this spin.
  while (true) {
    siginfo_t info{};
    const int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    if (rc != 0 && errno == EINTR) continue;
    if (rc == 0 && info.si_code != CLD_EXITED && info.si_code != CLD_KILLED &&
        info.si_code != CLD_DUMPED) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    break;
  }
  {
    std::lock_guard lock(mu);
    ended = true;
    changed.notify_all();
  }
  if (endGroup) endRestOfGroup();
  int status = 0;
  int waitErr = 0;
  {
    std::lock_guard lock(mu);
    pid_t r;
    do {
      r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) waitErr = errno;
    reaped = true;
    changed.notify_all();
  }
  // Outside the lock: resetting waits for a callback that may be running.
  onCancel.reset();
  waited = true;
  if (waitErr != 0) {
    result = Error::Wrap("wait", Error::Errno(waitErr));
  } else if (WIFEXITED(status)) {
    exitStatus = WEXITSTATUS(status);
    if (exitStatus != 0) result = Error::New(velmorant::format("exit status %d", exitStatus));
  } else if (WIFSIGNALED(status)) {
    std::string text = "signal: " + signalName(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    result = Error::New(std::move(text));
  }
  bool killed;
  {
    std::lock_guard lock(mu);
    killed = contextKilled;
  }
  if (!result && killed) result = context.err();
  return result;
}

Process::Process(Process&&) noexcept = default;

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    detach();
    state_ = std::move(o.state_);
  }
  return *this;
}

Process::~Process() { detach(); }

pid_t Process::pid() const { return state_ ? state_->pid : -1; }

UniqueFd Process::takeStdin() { return state_ ? std::move(state_->stdinPipe) : UniqueFd(); }
UniqueFd Process::takeStdout() { return state_ ? std::move(state_->stdoutPipe) : UniqueFd(); }
UniqueFd Process::takeStderr() { return state_ ? std::move(state_->stderrPipe) : UniqueFd(); }

Error Process::wait() {
  if (!state_) return Error::New("exec: not started");
  return state_->wait();
}

int Process::exitStatus() const { return state_ ? state_->exitStatus : -1; }

Error Process::kill() {
  if (!state_) return Error::New("exec: not started");
  return state_->kill();
}

void Process::terminate(Duration grace) {
  if (!state_) return;
  State& s = *state_;
  std::unique_lock lock(s.mu);
  const auto deadline = Clock::now() + grace;
  s.stopNoLaterThan(deadline);
  if (s.ended || s.reaped) return;
  (void)s.signalLocked(SIGTERM);
  s.changed.wait_until(lock, deadline, [&] { return s.ended || s.reaped; });
  if (!s.ended) (void)s.signalLocked(SIGKILL);
}

void Process::detach() {
  if (!state_) return;
  std::shared_ptr<State> s = std::move(state_);
  if (s->waited) return;
  std::thread([s] { (void)s->wait(); }).detach();
}

namespace {

// Everything the child needs, prepared before fork: after fork in a
// multi-threaded process only async-signal-safe calls are allowed, so no
// allocation, no locks, no C++ library calls there.
struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* dir;
  int fds[3];
  bool newProcessGroup;
  bool killOnParentDeath;
  pid_t parentPid;
  int errFd;
  int maxFd;
  void (*afterFork)();
};

std::atomic<void (*)()> gAfterForkHook{nullptr};

[[noreturn]] void failInChild(int errFd, int err) {
  ssize_t n;
  do {
    n = ::write(errFd, &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::_exit(127);
}

[[noreturn]] void execChild(const ChildPlan& p) {
  if (p.afterFork) p.afterFork();
  // All signals are blocked since before fork. The handlers are the parent's
  // (the daemon's would write into its shutdown pipe): put each caught signal
  // back to its default first, so a signal that arrived meanwhile acts on this
  // child alone once unblocked. SIGPIPE, which the daemon may ignore, goes
  // back to its default too; other ignored signals stay ignored, as exec keeps
  // them. The mask is cleared rather than inherited: a thread that blocks
  // signals must not start a child that cannot be stopped.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  // The sigset calls stay unqualified: macOS defines them as macros.
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0) continue;
    if (sig == SIGPIPE || (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN)) {
      ::sigaction(sig, &dfl, nullptr);
    }
  }
  sigset_t none;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);

  if (p.newProcessGroup && ::setpgid(0, 0) != 0) failInChild(p.errFd, errno);
  if (p.killOnParentDeath) {
    if (int err = platform::setParentDeathSignal(SIGKILL)) failInChild(p.errFd, err);
    // The parent may have died before the request took effect.
    if (::getppid() != p.parentPid) ::kill(::getpid(), SIGKILL);
  }

  // Move sources that sit on 0..2 out of the way first, so that placing one
  // stream cannot overwrite another's source.
  int fds[3] = {p.fds[0], p.fds[1], p.fds[2]};
  for (int i = 0; i < 3; ++i) {
    if (fds[i] < 3 && fds[i] != i) {
      fds[i] = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
      if (fds[i] < 0) failInChild(p.errFd, errno);
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (fds[i] == i) {
      // dup2 onto itself would keep close-on-exec set.
      int flags = ::fcntl(i, F_GETFD);
      if (flags < 0 || ::fcntl(i, F_SETFD, flags & ~FD_CLOEXEC) != 0) failInChild(p.errFd, errno);
    } else if (::dup2(fds[i], i) < 0) {
      failInChild(p.errFd, errno);
    }
  }

  // Descriptors other code opened without close-on-exec (libraries' sockets)
  // must not reach the child either.
  if (!platform::setCloseOnExecFrom(3)) {
    for (int fd = 3; fd < p.maxFd; ++fd) {
      int flags = ::fcntl(fd, F_GETFD);
      if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
  }

  if (p.dir && ::chdir(p.dir) != 0) failInChild(p.errFd, errno);
  ::execve(p.path, p.argv, p.envp);
  failInChild(p.errFd, errno);
}

std::vector<char*> cStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// A close-on-exec descriptor numbered 3 or above, so the child's stream
// placement cannot clobber it.
Error liftAboveStdio(UniqueFd& fd) {
  if (fd.get() >= 3) return {};
  int n = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (n < 0) return Error::Wrap("fcntl", Error::Errno(errno));
  fd = UniqueFd(n);
  return {};
}

}  // namespace

Result<Process> Process::start(Command cmd) {
  if (cmd.context.cancelled()) return cmd.context.err();

  std::string path = cmd.program;
  if (path.find('/') == std::string::npos) {
    auto found = lookPath(path);
    if (!found.ok()) return found.error();
    path = *found;
  }
  if (!cmd.dir.empty()) {
    struct stat st {};
    if (::stat(cmd.dir.c_str(), &st) != 0) return Error::Sys("chdir", cmd.dir, errno);
  }

  std::vector<std::string> argvStore;
  argvStore.reserve(cmd.args.size() + 1);
  argvStore.push_back(cmd.program);
  for (auto& a : cmd.args) argvStore.push_back(a);
  std::vector<std::string> envStore = cmd.env ? *cmd.env : currentEnvironment();
  std::vector<char*> argv = cStrings(argvStore);
  std::vector<char*> envp = cStrings(envStore);

  auto state = std::make_shared<State>();
  // The child's ends that we open here; closed in the parent after the start.
  UniqueFd childEnds[3];
  int childFds[3];
  const Stdio* streams[3] = {&cmd.stdinFrom, &cmd.stdoutTo, &cmd.stderrTo};
  UniqueFd* parentEnds[3] = {&state->stdinPipe, &state->stdoutPipe, &state->stderrPipe};
  for (int i = 0; i < 3; ++i) {
    switch (streams[i]->kind) {
      case Stdio::Kind::Null: {
        auto f = openFile("/dev/null", i == 0 ? O_RDONLY : O_WRONLY);
        if (!f.ok()) return f.error();
        childEnds[i] = std::move(f).value();
        childFds[i] = childEnds[i].get();
        break;
      }
      case Stdio::Kind::Fd:
        if (streams[i]->fd < 0)
          return Error::New(velmorant::format("exec: invalid descriptor for stream %d", i));
        childFds[i] = streams[i]->fd;
        break;
      case Stdio::Kind::Pipe: {
        auto p = makePipe();
        if (!p.ok()) return p.error();
        auto& [r, w] = *p;
        if (i == 0) {
          childEnds[i] = std::move(r);
          *parentEnds[i] = std::move(w);
        } else {
          childEnds[i] = std::move(w);
          *parentEnds[i] = std::move(r);
        }
        childFds[i] = childEnds[i].get();
        break;
      }
    }
  }

  // The child reports a failure before exec through this pipe; a successful
  // exec closes it, which the parent reads as end of file.
  auto errPipe = makePipe();
  if (!errPipe.ok()) return errPipe.error();
  auto& [errR, errW] = *errPipe;
  if (Error e = liftAboveStdio(errW)) return e;

  struct rlimit lim {};
  int maxFd = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY &&
      lim.rlim_cur < static_cast<rlim_t>(maxFd)) {
    maxFd = static_cast<int>(lim.rlim_cur);
  }

  ChildPlan plan{path.c_str(),
                 argv.data(),
                 envp.data(),
                 cmd.dir.empty() ? nullptr : cmd.dir.c_str(),
                 {childFds[0], childFds[1], childFds[2]},
                 cmd.newProcessGroup,
                 cmd.killOnParentDeath,
                 ::getpid(),
                 errW.get(),
                 maxFd,
                 gAfterForkHook.load()};

  // No signal may be handled in the child before its handlers are reset.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  pid_t pid = ::fork();
  if (pid == 0) execChild(plan);
  const int forkErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return Error::Sys("fork/exec", path, forkErr);

  errW = UniqueFd();
  for (auto& c : childEnds) c = UniqueFd();
  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(errR.get(), &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Error::Sys("fork/exec", path, childErr);
  }

  state->pid = pid;
  state->endGroup = cmd.newProcessGroup && cmd.endGroupWithChild;
  state->groupGrace = cmd.groupGrace;
  state->context = cmd.context;
  State* s = state.get();
  // Runs at once when the context was cancelled during the start.
  state->onCancel = cmd.context.onCancel([s] {
    std::lock_guard lock(s->mu);
    if (s->reaped) return;
    (void)s->signalLocked(SIGKILL);
    s->contextKilled = true;
    s->stopNoLaterThan(Clock::now());
  });
  return Process(std::move(state));
}

void setAfterForkHookForTesting(void (*hook)()) { gAfterForkHook.store(hook); }

Error run(Command cmd) {
  auto p = Process::start(std::move(cmd));
  if (!p.ok()) return p.error();
  return p->wait();
}

CombinedOutput combinedOutput(Command cmd) {
  CombinedOutput out;
  // Whatever the command starts ends with it, at once on cancellation: a
  // build step that inherited the output pipe would otherwise keep the read
  // below blocked after the command itself was killed.
  cmd.newProcessGroup = true;
  cmd.endGroupWithChild = true;
  auto pipe = makePipe();
  if (!pipe.ok()) {
    out.error = pipe.error();
    return out;
  }
  auto& [r, w] = *pipe;
  cmd.stdoutTo = Stdio::inherit(w.get());
  cmd.stderrTo = Stdio::inherit(w.get());
  auto p = Process::start(std::move(cmd));
  // Our copy of the write end must go, or the read below never sees the end.
  w = UniqueFd();
  if (!p.ok()) {
    out.error = p.error();
    return out;
  }
  // Read while waiting: wait() ends what the command left in its group once
  // the command has ended, and only then can the stream end.
  std::thread reader([&out, fd = std::move(r)] {
    char buf[16384];
    while (true) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.output.append(buf, static_cast<std::size_t>(n));
    }
  });
  out.error = p->wait();
  reader.join();
  return out;
}

}  // namespace velmorant::process
