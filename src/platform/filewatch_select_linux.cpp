// Directory events on Linux: inotify, read on a thread of the watch's own
// that sleeps in poll() beside a pipe that ends it.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

#include "core/files.h"
#include "platform/filewatch.h"
#include "platform/thread_name.h"

namespace velmorant::platform {

namespace {

class InotifyWatch final : public DirectoryWatch {
 public:
  InotifyWatch(UniqueFd inotify, UniqueFd stopRead, UniqueFd stopWrite, std::string name,
               std::function<void()> onChange)
      : inotify_(std::move(inotify)),
        stopRead_(std::move(stopRead)),
        stopWrite_(std::move(stopWrite)),
        name_(std::move(name)),
        onChange_(std::move(onChange)) {
    thread_ = std::thread([this] {
      nameCurrentThread("directory watch");
      run();
    });
  }
  ~InotifyWatch() override {
    char byte = 0;
    while (::write(stopWrite_.get(), &byte, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
  }

 private:
  void run() {
    alignas(inotify_event) char buf[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
    pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {stopRead_.get(), POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      ssize_t n = ::read(inotify_.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return;
      }
      bool changed = false;
      bool gone = false;
      for (ssize_t at = 0; at < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        if (ev->mask & (IN_Q_OVERFLOW | IN_IGNORED)) changed = true;
        if (ev->mask & IN_IGNORED) gone = true;
        if (ev->len > 0 && name_ == ev->name) changed = true;
      }
      if (changed) onChange_();
      if (gone) return;
    }
  }

  UniqueFd inotify_;
  UniqueFd stopRead_;
  UniqueFd stopWrite_;
  std::string name_;
  std::function<void()> onChange_;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<DirectoryWatch>> DirectoryWatch::start(const std::string& dir,
                                                              const std::string& name,
                                                              std::function<void()> onChange) {
  UniqueFd inotify(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!inotify.valid()) return Error::Sys("inotify_init1", dir, errno);
  if (::inotify_add_watch(inotify.get(), dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_ONLYDIR) <
      0) {
    return Error::Sys("inotify_add_watch", dir, errno);
  }
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return Error::Sys("pipe", dir, errno);
  UniqueFd stopRead(ends[0]);
  UniqueFd stopWrite(ends[1]);
  return std::unique_ptr<DirectoryWatch>(std::make_unique<InotifyWatch>(
      std::move(inotify), std::move(stopRead), std::move(stopWrite), name, std::move(onChange)));
}

}  // namespace velmorant::platform
