// Directory events on macOS: kqueue's vnode filter on the directory, read on
// a thread of the watch's own; a user event ends it.
#include <fcntl.h>
#include <sys/event.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "core/files.h"
#include "platform/filewatch.h"
#include "platform/thread_class.h"
#include "platform/thread_name.h"

namespace velmorant::platform {

namespace {

// A kqueue tells events apart by identifier and filter together, so this number cannot clash with
// the directory's descriptor.
constexpr uintptr_t kStopIdent = 1;

class KqueueWatch final : public DirectoryWatch {
 public:
  KqueueWatch(UniqueFd queue, UniqueFd dir, std::function<void()> onChange)
      : queue_(std::move(queue)), dir_(std::move(dir)), onChange_(std::move(onChange)) {
    // Started in the body, when the queue, the descriptor and the callback that run() uses are
    // already in place.
    thread_ = std::thread([this] {
      nameCurrentThread("directory watch");
      makeCurrentThreadBackground();
      run();
    });
  }
  // Triggers the user event that start() registered and waits for the thread, so onChange is over
  // before the members go. Run from onChange itself, the join would be the thread waiting for its
  // own end.
  ~KqueueWatch() override {
    struct kevent stop;
    EV_SET(&stop, kStopIdent, EVFILT_USER, 0, NOTE_TRIGGER, 0, nullptr);
    (void)::kevent(queue_.get(), &stop, 1, nullptr, 0, nullptr);
    thread_.join();
  }

 private:
  void run() {
    for (;;) {
      struct kevent events[4];
      int n = ::kevent(queue_.get(), nullptr, 0, events, 4, nullptr);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      bool changed = false;
      bool gone = false;
      for (int i = 0; i < n; ++i) {
        // A stop wins over changes in the same batch: they are dropped without a call to onChange.
        if (events[i].filter == EVFILT_USER) return;
        changed = true;
        if (events[i].fflags & (NOTE_DELETE | NOTE_RENAME | NOTE_REVOKE)) gone = true;
      }
      // One call covers the whole batch, and it is made before the thread leaves when the
      // directory itself is gone.
      if (changed) onChange_();
      if (gone) return;
    }
  }

  UniqueFd queue_;
  // Held open for the life of the watch, because closing a descriptor removes its events from the
  // queue.
  UniqueFd dir_;
  std::function<void()> onChange_;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<DirectoryWatch>> DirectoryWatch::start(const std::string& dir,
                                                              const std::string& /*name*/,
                                                              std::function<void()> onChange) {
  UniqueFd queue(::kqueue());
  if (!queue.valid()) return Error::Sys("kqueue", dir, errno);
  (void)::fcntl(queue.get(), F_SETFD, FD_CLOEXEC);
  UniqueFd dirFd(::open(dir.c_str(), O_EVTONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd.valid()) return Error::Sys("open", dir, errno);
  struct kevent changes[2];
  // EV_CLEAR resets the event once it is fetched; otherwise a single write would be reported again
  // and again.
  EV_SET(&changes[0], static_cast<uintptr_t>(dirFd.get()), EVFILT_VNODE, EV_ADD | EV_CLEAR,
         NOTE_WRITE | NOTE_DELETE | NOTE_RENAME | NOTE_REVOKE, 0, nullptr);
  EV_SET(&changes[1], kStopIdent, EVFILT_USER, EV_ADD | EV_CLEAR, 0, 0, nullptr);
  // Both events are registered before the thread exists, so changes made after start() returns are
  // queued and the destructor's trigger has its target.
  if (::kevent(queue.get(), changes, 2, nullptr, 0, nullptr) != 0) {
    return Error::Sys("kevent", dir, errno);
  }
  return std::unique_ptr<DirectoryWatch>(
      std::make_unique<KqueueWatch>(std::move(queue), std::move(dirFd), std::move(onChange)));
}

}  // namespace velmorant::platform
