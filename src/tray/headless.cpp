/*
 * Stands in for a real tray by parking the main thread on a condition variable until requestQuit()
 * sets the flag, then runs onExit. Menu calls change nothing, but adding an item still yields an
 * id, so the callers need no special case.
 */
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "tray/host.h"

namespace velmorant::tray {

namespace {

// Nothing to show and nobody to click: the menu model is never started
// (onReady is not called), so no refresher or probe runs for nobody.
class HeadlessTrayHost final : public TrayHost {
 public:
  void run(std::function<void()>, std::function<void()> onExit) override {
    {
      std::unique_lock lock(mu_);
      // The flag is tested before the first wait, so a quit requested before run() is not lost; a
      // spurious wake-up goes back to waiting.
      cv_.wait(lock, [&] { return quit_; });
    }
    // Called with mu_ released, so onExit may itself call requestQuit() without a deadlock.
    if (onExit) onExit();
  }

  void requestQuit() override {
    std::lock_guard lock(mu_);
    quit_ = true;
    cv_.notify_all();
  }

  void setIcon(std::string_view) override {}
  void setTitle(const std::string&) override {}
  void setTooltip(const std::string&) override {}
  void onPrimaryClick(std::function<void()>) override {}
  // The three adders share one counter from 0 up, so ids are distinct and the first ones do not
  // collide with kNoItem (-1).
  ItemId addItem(const std::string&, const std::string&) override { return nextId_++; }
  ItemId addCheckbox(const std::string&, const std::string&, bool) override { return nextId_++; }
  ItemId addSubItem(ItemId, const std::string&, const std::string&) override { return nextId_++; }
  void addSeparator() override {}
  void setItemTitle(ItemId, const std::string&) override {}
  void setItemTooltip(ItemId, const std::string&) override {}
  void setItemEnabled(ItemId, bool) override {}
  void setItemChecked(ItemId, bool) override {}
  void onItemClick(ItemId, std::function<void()>) override {}

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_ and never reset: a later run() would return at once.
  bool quit_ = false;
  std::atomic<ItemId> nextId_{0};
};

}  // namespace

std::unique_ptr<TrayHost> makeHeadlessTrayHost() { return std::make_unique<HeadlessTrayHost>(); }

}  // namespace velmorant::tray
