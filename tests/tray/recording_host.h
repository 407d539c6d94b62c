// A TrayHost that keeps what the menu model asks of it in memory, for tests
// of the menu without a display: every item's kind, titles (all of them, in
// order), tooltip, enabled and checked state, and a way to click items.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tray/host.h"

namespace velmorant::tray::test {

struct RecordedItem {
  enum class Kind { Item, Checkbox, SubItem };
  Kind kind = Kind::Item;
  ItemId parent = kNoItem;
  std::vector<std::string> titles;  // every title set, the first at creation
  std::string tooltip;
  bool enabled = true;
  bool checked = false;
  std::function<void()> onClick;

  const std::string& title() const { return titles.back(); }
};

class RecordingHost final : public TrayHost {
 public:
  void run(std::function<void()> onReady, std::function<void()> onExit) override {
    std::thread ready;
    if (onReady) ready = std::thread(std::move(onReady));
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return quitRequests_ > 0; });
    }
    if (onExit) onExit();
    if (ready.joinable()) ready.join();
  }
  void requestQuit() override {
    change([&] { ++quitRequests_; });
  }

  void setIcon(std::string_view bytes) override {
    change([&] { icon_ = std::string(bytes); });
  }
  void setTitle(const std::string& t) override {
    change([&] { title_ = t; });
  }
  void setTooltip(const std::string& t) override {
    change([&] { tooltip_ = t; });
  }
  void onPrimaryClick(std::function<void()> h) override {
    change([&] { primary_ = h; });
  }

  ItemId addItem(const std::string& title, const std::string& tooltip) override {
    return add(RecordedItem::Kind::Item, kNoItem, title, tooltip, false);
  }
  ItemId addCheckbox(const std::string& title, const std::string& tooltip, bool checked) override {
    return add(RecordedItem::Kind::Checkbox, kNoItem, title, tooltip, checked);
  }
  ItemId addSubItem(ItemId parent, const std::string& title, const std::string& tooltip) override {
    return add(RecordedItem::Kind::SubItem, parent, title, tooltip, false);
  }
  void addSeparator() override {
    change([&] { layout_.push_back(kNoItem); });
  }

  void setItemTitle(ItemId id, const std::string& t) override {
    change([&] { items_.at(id).titles.push_back(t); });
  }
  void setItemTooltip(ItemId id, const std::string& t) override {
    change([&] { items_.at(id).tooltip = t; });
  }
  void setItemEnabled(ItemId id, bool e) override {
    change([&] { items_.at(id).enabled = e; });
  }
  void setItemChecked(ItemId id, bool c) override {
    change([&] { items_.at(id).checked = c; });
  }
  void onItemClick(ItemId id, std::function<void()> h) override {
    change([&] { items_.at(id).onClick = h; });
  }

  // ---- for the test ----

  // Delivers a click as the host's GUI thread would; false when nothing
  // handles the item's clicks (yet).
  bool click(ItemId id) {
    std::function<void()> h;
    {
      std::lock_guard lock(mu_);
      h = items_.at(id).onClick;
    }
    if (!h) return false;
    h();
    return true;
  }
  bool clickIcon() {
    std::function<void()> h;
    {
      std::lock_guard lock(mu_);
      h = primary_;
    }
    if (h) h();
    return static_cast<bool>(h);
  }

  RecordedItem item(ItemId id) const {
    std::lock_guard lock(mu_);
    return items_.at(id);
  }
  // Top-level entries in order; kNoItem stands for a separator.
  std::vector<ItemId> layout() const {
    std::lock_guard lock(mu_);
    return layout_;
  }
  std::string tooltip() const {
    std::lock_guard lock(mu_);
    return tooltip_;
  }
  std::string title() const {
    std::lock_guard lock(mu_);
    return title_;
  }
  std::string icon() const {
    std::lock_guard lock(mu_);
    return icon_;
  }
  int quitRequests() const {
    std::lock_guard lock(mu_);
    return quitRequests_;
  }

  // Waits (bounded) until pred holds for the item; true when it did.
  bool waitItem(ItemId id, const std::function<bool(const RecordedItem&)>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return pred(items_.at(id)); });
  }
  bool waitTitle(ItemId id, const std::string& title,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return waitItem(
        id, [&](const RecordedItem& i) { return i.title() == title; }, timeout);
  }

 private:
  template <class F>
  void change(F f) {
    std::lock_guard lock(mu_);
    f();
    cv_.notify_all();
  }

  ItemId add(RecordedItem::Kind kind, ItemId parent, const std::string& title,
             const std::string& tooltip, bool checked) {
    std::lock_guard lock(mu_);
    ItemId id = static_cast<ItemId>(items_.size());
    RecordedItem item;
    item.kind = kind;
    item.parent = parent;
    item.titles.push_back(title);
    item.tooltip = tooltip;
    item.checked = checked;
    items_[id] = item;
    if (kind != RecordedItem::Kind::SubItem) layout_.push_back(id);
    cv_.notify_all();
    return id;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<ItemId, RecordedItem> items_;
  std::vector<ItemId> layout_;
  std::string icon_, title_, tooltip_;
  std::function<void()> primary_;
  int quitRequests_ = 0;
};

}  // namespace velmorant::tray::test
