// Starting child processes: program, arguments, working directory, environment,
// standard streams, a new process group that ends with the child, the Linux
// parent-death signal, SIGKILL bound to a context, and an orderly stop
// (SIGTERM, a grace time, SIGKILL). Texts follow the conventions of the rest of the
// system: "exit status 3", "signal: killed", "fork/exec /x/prog: no such file
// or directory", `exec: "name": executable file not found in $PATH`.
//
// Every descriptor this module opens is close-on-exec, and the child marks all
// inherited descriptors above 2 close-on-exec before exec, so nothing leaks
// into children beyond the three standard streams. Signals are blocked across
// fork, and the child puts every caught signal back to its default before it
// unblocks them, so a signal that reaches the child before exec never runs
// this process's handlers there.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/files.h"

namespace velmorant::process {

// ---- environment ("NAME=value" entries) ----

// A copy of this process's environment. Any thread (reads environ; do not
// call setenv concurrently).
std::vector<std::string> currentEnvironment();
// env with "name=value" appended and deduplicated, so it wins over an earlier
// entry of that name.
std::vector<std::string> withEnv(std::vector<std::string> env, std::string_view name,
                                 std::string_view value);
// For a name that occurs more than once the later entry wins; it keeps the
// position of its last occurrence. Entries without "=" are dropped.
std::vector<std::string> dedupEnv(const std::vector<std::string>& env);
// The value of name in env (the last occurrence), or nullopt.
std::optional<std::string> lookupEnv(const std::vector<std::string>& env, std::string_view name);

// The executable for a program name: a name containing "/" is only checked
// (`exec: "./x": permission denied`); otherwise the directories of this
// process's PATH are searched for a file this process may execute. Errors: `exec: "name":
// executable file not found in $PATH`; a match only through a relative PATH entry (or an empty one,
// which means the working directory) is refused with `exec: "name": cannot run executable found
// relative to current directory`. Any thread; reads the disk.
Result<std::string> lookPath(std::string_view name);
// The same search over `searchPath` (a PATH value) instead of this process's
// PATH, passing over every candidate that `accept` (when given) turns down.
Result<std::string> lookPathIn(std::string_view name, std::string_view searchPath,
                               const std::function<bool(const std::string&)>& accept = {});

// ---- standard streams ----

struct Stdio {
  enum class Kind { Null, Fd, Pipe };
  Kind kind = Kind::Null;
  int fd = -1;

  // /dev/null (the default for all three streams).
  static Stdio null() { return {}; }
  // An existing descriptor of the caller, which keeps owning it (for example
  // the daemon log for both stdout and stderr). Only read by start().
  static Stdio inherit(int fd) { return {Kind::Fd, fd}; }
  // A new pipe; the parent's end is taken with Process::takeStdin/Stdout/Stderr.
  static Stdio pipe() { return {Kind::Pipe, -1}; }
};

// A close-on-exec pipe: {read end, write end}.
Result<std::pair<UniqueFd, UniqueFd>> makePipe();

// ---- commands ----

struct Command {
  // A path, or a name without "/" looked up on this process's PATH at start.
  std::string program;
  // The arguments after argv[0] (argv[0] is program as given).
  std::vector<std::string> args;
  // Working directory; empty keeps the caller's.
  std::string dir;
  // The full environment; nullopt passes this process's environment. It is
  // used as given: run it through dedupEnv/withEnv to override entries.
  std::optional<std::vector<std::string>> env;
  Stdio stdinFrom = Stdio::null();
  Stdio stdoutTo = Stdio::null();
  Stdio stderrTo = Stdio::null();
  // setpgid(0, 0) in the child: signals to the caller's group do not reach it.
  bool newProcessGroup = false;
  // Linux: the kernel sends SIGKILL to the child when the *thread* that started
  // it ends (PR_SET_PDEATHSIG); so start it from a thread that lives as long as
  // the child, e.g. the runner that waits for it. No effect on other systems.
  bool killOnParentDeath = false;
  // With newProcessGroup: the child's group ends with it, so nothing the
  // child started outlives it. Once the child has ended, wait() ends the rest
  // of its group (SIGTERM, up to groupGrace, then SIGKILL) before it reaps the
  // child; until then the child's id, which names the group, cannot be taken
  // by another process, so the group's signals never reach a stranger.
  bool endGroupWithChild = false;
  Duration groupGrace = std::chrono::seconds(5);
  // Cancelling this context kills the process with SIGKILL: the process alone,
  // or its whole group with endGroupWithChild. A context already cancelled
  // makes start() fail with its error. The background context binds nothing.
  Context context;
};

// A started child. Movable, not copyable. wait() and kill() may be called from
// different threads; wait() from one thread only.
class Process {
 public:
  Process() = default;
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // A started process that was neither waited for nor detached is detached
  // here, so it never stays a zombie.
  ~Process();

  // Starts cmd and returns once the child runs the program (or failed to).
  // Start errors: `fork/exec PATH: reason` (the program, or the working
  // directory, could not be used), the lookPath errors, the context's error.
  // Any thread; see killOnParentDeath for which thread to choose.
  static Result<Process> start(Command cmd);

  pid_t pid() const;
  bool valid() const { return state_ != nullptr; }

  // The parent's ends of Stdio::pipe() streams (invalid otherwise); each can be
  // taken once.
  UniqueFd takeStdin();
  UniqueFd takeStdout();
  UniqueFd takeStderr();

  // Blocks the caller until the child ends and reaps it. No error for exit
  // status 0; else "exit status N" or "signal: killed" / "signal: terminated"
  // (" (core dumped)" appended when so). A child that exited 0 after its
  // context was cancelled gives the context's error. A second call returns the
  // first result again.
  Error wait();
  // Exit status after wait(); -1 when the child was ended by a signal.
  int exitStatus() const;

  // SIGKILL to the process alone (never its group). Nothing once reaped, so a
  // recycled process id is never hit. Any thread.
  Error kill();

  // Stops the child in order: SIGTERM to it (to its group with
  // endGroupWithChild), up to `grace` for it to end, then SIGKILL likewise.
  // Returns once the child has ended or was sent SIGKILL; the rest of its
  // group goes within the same grace, ended by wait(). Learns of the end from
  // a wait() running on another thread (without one it waits the whole
  // grace). Blocks the caller; any thread but the one in wait().
  void terminate(Duration grace);

  // Hands the reaping to a background thread and forgets the child; for
  // fire-and-forget starts. Afterwards the Process is empty.
  void detach();

 private:
  struct State;
  explicit Process(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// start() then wait(): the run's error.
Error run(Command cmd);

// Runs cmd with standard output and standard error both into one pipe and
// returns everything it wrote, with the run's error (like CombinedOutput).
// The command runs in a new process group that ends with it (cmd.context's
// cancellation SIGKILLs the whole group), so nothing it started keeps the
// pipe open after it. Blocks the caller until the command and its group have
// ended.
struct CombinedOutput {
  std::string output;
  Error error;
};
CombinedOutput combinedOutput(Command cmd);

}  // namespace velmorant::process
