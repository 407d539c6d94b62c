#include "process/cmdutil.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "core/text.h"

namespace velmorant::process {

namespace {

class LineReader {
 public:
  LineReader(Writer* log, const StatusCallback& status, const LineLimits& limits)
      : log_(log), status_(status), limits_(limits) {
    buf_.reserve(limits.initialBuffer);
  }

  // Reads fd to its end (or until a line is too long) and closes it.
  void run(UniqueFd fd) {
    std::string chunk(std::size_t{64} * 1024, '\0');
    while (true) {
      ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buf_.append(chunk.data(), static_cast<std::size_t>(n));
      if (!emitCompleteLines()) return;  // closing fd makes the writer's writes fail
    }
    if (buf_.size() > start_) {
      std::string_view last(buf_);
      last.remove_prefix(start_);
      if (last.size() <= limits_.maxLine) emit(last);
    }
  }

 private:
  // False when a line exceeded the limit: the capture ends.
  bool emitCompleteLines() {
    while (true) {
      auto nl = buf_.find('\n', scanned_);
      if (nl == std::string::npos) {
        scanned_ = buf_.size();
        if (buf_.size() - start_ > limits_.maxLine) return false;
        break;
      }
      if (nl - start_ > limits_.maxLine) return false;
      emit(std::string_view(buf_).substr(start_, nl - start_));
      start_ = scanned_ = nl + 1;
    }
    // Drop consumed lines once they make up most of the buffer.
    if (start_ > 0 && start_ >= buf_.size() / 2) {
      buf_.erase(0, start_);
      scanned_ -= start_;
      start_ = 0;
    }
    return true;
  }

  void emit(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (status_) {
      if (line.size() > limits_.statusCut) {
        status_(cutWithMarker(line, limits_.statusCut, "…"));
      } else {
        status_(line);
      }
    }
    if (log_) {
      std::string whole(line);
      whole += '\n';
      log_->write(whole);
    }
  }

  Writer* log_;
  const StatusCallback& status_;
  const LineLimits& limits_;
  std::string buf_;
  std::size_t start_ = 0;    // first byte of the current line
  std::size_t scanned_ = 0;  // bytes already searched for "\n"
};

}  // namespace

Error runCmdWithLog(Command cmd, Writer* log, const StatusCallback& status,
                    const LineLimits& limits) {
  // Whatever the command starts ends with it: a cancelled pip is SIGKILLed
  // with its children at once (the install it served is abandoned, and the
  // next one makes the venv afresh), and nothing left behind keeps the output
  // pipe open, so the reader always sees its end.
  cmd.newProcessGroup = true;
  cmd.endGroupWithChild = true;
  auto pipe = makePipe();
  if (!pipe.ok()) return pipe.error();
  auto& [r, w] = *pipe;
  cmd.stdoutTo = Stdio::inherit(w.get());
  cmd.stderrTo = Stdio::inherit(w.get());

  LineReader reader(log, status, limits);
  std::thread readerThread([&reader, fd = std::move(r)]() mutable { reader.run(std::move(fd)); });

  auto started = Process::start(std::move(cmd));
  // Only the child may hold the write end now, so the reader sees the end of
  // the stream when the command (and anything it left behind) is done.
  w = UniqueFd();
  Error result = started.ok() ? started->wait() : started.error();
  readerThread.join();
  return result;
}

}  // namespace velmorant::process
