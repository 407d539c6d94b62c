// Carries child processes' output into a Writer in whole lines, so that the
// Writer (the daemon log) stays the file's only writer and can rotate it.
// start() and stop() from the owning thread; writeFd() from any thread while
// the relay runs; the Writer is called on the relay's own thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>

#include "core/context.h"
#include "core/error.h"
#include "core/files.h"
#include "core/log.h"

namespace velmorant::process {

struct RelaySettings {
  // A line longer than this is passed on in pieces of this size, each ended
  // with "\n", so a child writing without line breaks cannot grow memory.
  std::size_t maxLine = 64 * 1024;
  // A last line without "\n" is passed on (ended with "\n") after this long
  // without more output.
  Duration partialFlush = std::chrono::seconds(2);
};

// Owns a pipe whose write end children get as stdout/stderr
// (Stdio::inherit(relay.writeFd())). Each complete line reaches the Writer in
// one write(). The relay keeps the write end open itself, so output of
// several children one after another goes through one pipe; children writing
// after stop() get EPIPE (or SIGPIPE).
class OutputRelay {
 public:
  static Result<std::unique_ptr<OutputRelay>> start(Writer& out, RelaySettings settings = {});
  // stop().
  ~OutputRelay();
  OutputRelay(const OutputRelay&) = delete;
  OutputRelay& operator=(const OutputRelay&) = delete;

  // The pipe's write end (close-on-exec: only a child's dup onto its standard
  // streams inherits it).
  int writeFd() const { return write_.get(); }

  // Passes on what the pipe already holds (a last partial line too) and ends
  // the relay thread; it does not wait for writers still running.
  void stop();

 private:
  OutputRelay(Writer& out, RelaySettings settings, UniqueFd read, UniqueFd write, UniqueFd wakeRead,
              UniqueFd wakeWrite);
  void run();

  Writer& out_;
  const RelaySettings settings_;
  UniqueFd read_, write_;
  UniqueFd wakeRead_, wakeWrite_;
  std::thread thread_;
};

}  // namespace velmorant::process
