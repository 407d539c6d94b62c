#include "process/process.h"

// First cut: the interface only; the implementation follows.
namespace velmorant::process {

std::vector<std::string> currentEnvironment() { return {}; }
std::vector<std::string> withEnv(std::vector<std::string> env, std::string_view, std::string_view) {
  return env;
}
std::vector<std::string> dedupEnv(const std::vector<std::string>& env) { return env; }
std::optional<std::string> lookupEnv(const std::vector<std::string>&, std::string_view) {
  return std::nullopt;
}
Result<std::string> lookPath(std::string_view) { return Error::New("not implemented"); }
Result<std::pair<UniqueFd, UniqueFd>> makePipe() { return Error::New("not implemented"); }

struct Process::State {};
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;
Result<Process> Process::start(Command) { return Error::New("not implemented"); }
pid_t Process::pid() const { return -1; }
UniqueFd Process::takeStdin() { return {}; }
UniqueFd Process::takeStdout() { return {}; }
UniqueFd Process::takeStderr() { return {}; }
Error Process::wait() { return Error::New("not implemented"); }
int Process::exitStatus() const { return -1; }
Error Process::kill() { return Error::New("not implemented"); }
void Process::detach() {}
Error run(Command) { return Error::New("not implemented"); }
CombinedOutput combinedOutput(Command) { return {{}, Error::New("not implemented")}; }

}  // namespace velmorant::process
