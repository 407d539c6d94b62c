// Directory events on Linux: inotify, read on a thread that sleeps in poll()
// beside a pipe that ends it. The watches of one directory share that thread:
// both updaters watch the folder every state document is written to, and
// each write there would otherwise wake a thread per watch.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

#include "core/files.h"
#include "platform/filewatch.h"
#include "platform/thread_class.h"
#include "platform/thread_name.h"

namespace velmorant::platform {

namespace {

// The inotify descriptor and thread of one directory, alive while a watch of
// it is.
class DirectoryEvents {
 public:
  using Watchers = std::multimap<std::string, std::function<void()>>;

  DirectoryEvents(UniqueFd inotify, UniqueFd stopRead, UniqueFd stopWrite)
      : inotify_(std::move(inotify)),
        stopRead_(std::move(stopRead)),
        stopWrite_(std::move(stopWrite)) {
    thread_ = std::thread([this] {
      nameCurrentThread("directory watch");
      makeCurrentThreadBackground();
      run();
    });
  }
  // The byte makes the pipe readable and so ends poll() in run(). If the thread has already left,
  // the byte goes unread and the join returns at once.
  ~DirectoryEvents() {
    char byte = 0;
    while (::write(stopWrite_.get(), &byte, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  DirectoryEvents(const DirectoryEvents&) = delete;
  DirectoryEvents& operator=(const DirectoryEvents&) = delete;

  static Result<std::shared_ptr<DirectoryEvents>> of(const std::string& dir);

  // The iterator serves as the watcher's ticket for remove(): other insertions and erasures in a
  // multimap leave it valid, and two watchers may share a name.
  Watchers::iterator add(const std::string& name, std::function<void()> onChange) {
    std::lock_guard lock(mu_);
    return watchers_.emplace(name, std::move(onChange));
  }
  // Once this returns, that watcher is never called again.
  void remove(Watchers::iterator it) {
    // run() holds this mutex while it calls the watchers, so the erase waits for a call in
    // progress. For the same reason an onChange that removed a watch would block on its own
    // thread.
    std::lock_guard lock(mu_);
    watchers_.erase(it);
  }
  bool ended() {
    std::lock_guard lock(mu_);
    return ended_;
  }

 private:
  void run() {
    // Room for at least 16 events with the longest names: 16 * (16 + 255 + 1) = 4352 bytes. A read
    // fails when the buffer cannot hold the next event.
    alignas(inotify_event) char buf[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
    pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {stopRead_.get(), POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) break;
      ssize_t n = ::read(inotify_.get(), buf, sizeof buf);
      if (n < 0) {
        // The descriptor is non-blocking, so a read that finds nothing goes back to poll(), where
        // the stop pipe is seen too.
        if (errno == EINTR || errno == EAGAIN) continue;
        break;
      }
      bool everyone = false;
      bool gone = false;
      // Repeated events for one file in a batch collapse into one call. The views point into buf
      // and hold only until the next read.
      std::set<std::string_view> names;
      for (ssize_t at = 0; at < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        // len counts the null padding after the name: with a len of 16 the next event starts 32
        // bytes on.
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        // After an overflow it is unknown which names were lost, and IN_IGNORED means the kernel
        // has dropped the watch, so every watcher is told.
        if (ev->mask & (IN_Q_OVERFLOW | IN_IGNORED)) everyone = true;
        if (ev->mask & IN_IGNORED) gone = true;
        if (ev->len > 0) names.insert(ev->name);
      }
      std::lock_guard lock(mu_);
      for (const auto& [name, onChange] : watchers_) {
        if (everyone || names.count(name) > 0) onChange();
      }
      if (gone) {
        // Makes of() set up a fresh instance for the next watch of this directory, as this thread
        // reports nothing more.
        ended_ = true;
        return;
      }
    }
    std::lock_guard lock(mu_);
    ended_ = true;
  }

  UniqueFd inotify_;
  UniqueFd stopRead_;
  UniqueFd stopWrite_;
  std::mutex mu_;
  Watchers watchers_;   // guarded by mu_
  bool ended_ = false;  // guarded by mu_
  std::thread thread_;
};

// Returns the live instance for dir or makes one. The registry lock is held throughout, so two
// simultaneous starts cannot create two threads for one directory. The key is the path as spelled:
// "/a" and "/a/" count as different directories.
Result<std::shared_ptr<DirectoryEvents>> DirectoryEvents::of(const std::string& dir) {
  static std::mutex registryMu;
  static std::map<std::string, std::weak_ptr<DirectoryEvents>> registry;
  std::lock_guard lock(registryMu);
  // Drops entries whose last watch is gone, including empty ones that the lookup below leaves
  // behind when a later step fails.
  for (auto it = registry.begin(); it != registry.end();) {
    it = it->second.expired() ? registry.erase(it) : std::next(it);
  }
  if (auto found = registry[dir].lock(); found && !found->ended()) return found;

  UniqueFd inotify(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!inotify.valid()) return Error::Sys("inotify_init1", dir, errno);
  if (::inotify_add_watch(inotify.get(), dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_ONLYDIR) <
      0) {
    return Error::Sys("inotify_add_watch", dir, errno);
  }
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return Error::Sys("pipe", dir, errno);
  auto events =
      std::make_shared<DirectoryEvents>(std::move(inotify), UniqueFd(ends[0]), UniqueFd(ends[1]));
  // Only a weak reference is kept, so the watches alone decide how long the thread lives.
  registry[dir] = events;
  return events;
}

class InotifyWatch final : public DirectoryWatch {
 public:
  InotifyWatch(std::shared_ptr<DirectoryEvents> events, const std::string& name,
               std::function<void()> onChange)
      : events_(std::move(events)), registration_(events_->add(name, std::move(onChange))) {}
  // Unregisters first; events_ is released after that, and the last watch to let go stops the
  // thread.
  ~InotifyWatch() override { events_->remove(registration_); }

 private:
  // Must stay declared before registration_, whose initializer already calls add() through it.
  std::shared_ptr<DirectoryEvents> events_;
  DirectoryEvents::Watchers::iterator registration_;
};

}  // namespace

Result<std::unique_ptr<DirectoryWatch>> DirectoryWatch::start(const std::string& dir,
                                                              const std::string& name,
                                                              std::function<void()> onChange) {
  auto events = DirectoryEvents::of(dir);
  if (!events) return events.error();
  return std::unique_ptr<DirectoryWatch>(
      std::make_unique<InotifyWatch>(std::move(*events), name, std::move(onChange)));
}

}  // namespace velmorant::platform
