#include "process/output_relay.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "platform/thread_name.h"
#include "process/process.h"

namespace velmorant::process {

namespace {

// Splits a byte stream into the pieces the Writer gets: whole lines, lines
// longer than maxLine cut into pieces, and a partial last line on request.
class LineSplitter {
 public:
  LineSplitter(Writer& out, std::size_t maxLine) : out_(out), maxLine_(maxLine) {}

  void feed(std::string_view data) {
    while (!data.empty()) {
      const std::size_t nl = data.find('\n');
      const std::size_t room = maxLine_ - buf_.size();
      if (nl == std::string_view::npos || nl > room) {
        if (nl == std::string_view::npos && data.size() <= room) {
          if (buf_.empty()) partialSince_ = Clock::now();
          buf_.append(data);
          return;
        }
        buf_.append(data.substr(0, room));
        data.remove_prefix(room);
        flushPartial();
        continue;
      }
      const std::string_view line = data.substr(0, nl + 1);
      if (buf_.empty()) {
        out_.write(line);
      } else {
        buf_.append(line);
        out_.write(buf_);
        buf_.clear();
      }
      data.remove_prefix(nl + 1);
    }
  }

  // Passes on a held partial line, ended with "\n".
  void flushPartial() {
    if (buf_.empty()) return;
    buf_ += '\n';
    out_.write(buf_);
    buf_.clear();
  }

  bool holdsPartial() const { return !buf_.empty(); }
  Clock::time_point partialSince() const { return partialSince_; }

 private:
  Writer& out_;
  const std::size_t maxLine_;
  std::string buf_;
  Clock::time_point partialSince_;
};

}  // namespace

Result<std::unique_ptr<OutputRelay>> OutputRelay::start(Writer& out, RelaySettings settings) {
  if (settings.maxLine == 0) settings.maxLine = 1;
  auto data = makePipe();
  if (!data.ok()) return data.error();
  auto wake = makePipe();
  if (!wake.ok()) return wake.error();
  // Only the relay's own end: the children's writes stay blocking, so a slow
  // log holds a chatty child back rather than losing its lines.
  if (::fcntl(data->first.get(), F_SETFL, O_NONBLOCK) != 0) {
    return Error::Wrap("pipe", Error::Errno(errno));
  }
  std::unique_ptr<OutputRelay> relay(
      new OutputRelay(out, settings, std::move(data->first), std::move(data->second),
                      std::move(wake->first), std::move(wake->second)));
  relay->thread_ = std::thread([r = relay.get()] { r->run(); });
  return relay;
}

OutputRelay::OutputRelay(Writer& out, RelaySettings settings, UniqueFd read, UniqueFd write,
                         UniqueFd wakeRead, UniqueFd wakeWrite)
    : out_(out),
      settings_(settings),
      read_(std::move(read)),
      write_(std::move(write)),
      wakeRead_(std::move(wakeRead)),
      wakeWrite_(std::move(wakeWrite)) {}

OutputRelay::~OutputRelay() { stop(); }

void OutputRelay::stop() {
  if (!thread_.joinable()) return;
  const char one = 1;
  while (::write(wakeWrite_.get(), &one, 1) < 0 && errno == EINTR) {
  }
  thread_.join();
  write_ = UniqueFd();
  read_ = UniqueFd();
}

void OutputRelay::run() {
  platform::nameCurrentThread("output relay");
  LineSplitter lines(out_, settings_.maxLine);
  std::string chunk(std::size_t{64} * 1024, '\0');
  // Reads what the pipe holds now, at most a bounded amount so that a child
  // that never pauses cannot keep the relay from its stop; false once every
  // writer has closed the pipe.
  auto drain = [&] {
    for (int reads = 0; reads < 64;) {
      ssize_t n = ::read(read_.get(), chunk.data(), chunk.size());
      if (n > 0) {
        lines.feed(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
        ++reads;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return n < 0;  // EAGAIN: open, empty for now; 0: the end
    }
    return true;
  };

  while (true) {
    int timeoutMs = -1;
    if (lines.holdsPartial()) {
      auto left = lines.partialSince() + settings_.partialFlush - Clock::now();
      timeoutMs = static_cast<int>(
          std::max<std::int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
    }
    pollfd fds[2] = {{read_.get(), POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
    int ready = ::poll(fds, 2, timeoutMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) {
      // Stopping: what is already in the pipe still belongs in the log.
      (void)drain();
      break;
    }
    if (fds[0].revents != 0 && !drain()) break;
    if (lines.holdsPartial() && Clock::now() - lines.partialSince() >= settings_.partialFlush) {
      lines.flushPartial();
    }
  }
  lines.flushPartial();
}

}  // namespace velmorant::process
