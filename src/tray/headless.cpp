#include <condition_variable>
#include <mutex>

#include "tray/host.h"

namespace velmorant::tray {

namespace {

class HeadlessTrayHost final : public TrayHost {
 public:
  void run(std::function<void()> onReady, std::function<void()> onExit) override {
    if (onReady) onReady();
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return quit_; });
    }
    if (onExit) onExit();
  }

  void requestQuit() override {
    std::lock_guard lock(mu_);
    quit_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;
};

}  // namespace

std::unique_ptr<TrayHost> makeHeadlessTrayHost() { return std::make_unique<HeadlessTrayHost>(); }

}  // namespace velmorant::tray
