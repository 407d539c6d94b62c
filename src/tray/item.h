// One item of the tray menu, or none: the menu model's functions take items
// that may be absent, and an absent item ignores every change. A plain
// handle; safe from any thread as the host is.
#pragma once

#include <string>
#include <string_view>

#include "tray/host.h"

namespace velmorant::tray {

class TrayItem {
 public:
  TrayItem() = default;
  TrayItem(TrayHost& host, ItemId id) : host_(&host), id_(id) {}

  explicit operator bool() const { return host_ != nullptr; }
  ItemId id() const { return id_; }

  void setTitle(std::string_view title) const {
    if (host_) host_->setItemTitle(id_, std::string(title));
  }
  void setTooltip(std::string_view tooltip) const {
    if (host_) host_->setItemTooltip(id_, std::string(tooltip));
  }
  void enable() const {
    if (host_) host_->setItemEnabled(id_, true);
  }
  void disable() const {
    if (host_) host_->setItemEnabled(id_, false);
  }
  void check() const {
    if (host_) host_->setItemChecked(id_, true);
  }
  void uncheck() const {
    if (host_) host_->setItemChecked(id_, false);
  }

 private:
  TrayHost* host_ = nullptr;
  ItemId id_ = kNoItem;
};

}  // namespace velmorant::tray
