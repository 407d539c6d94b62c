// The Qt host: a QSystemTrayIcon with a QMenu. Built as a shared module of
// its own that the executable loads only when a system tray is present (see
// tray/select.cpp), so processes without a desktop never map Qt.
//
// Every request, from whichever thread, is posted to the application object
// and carried out on the GUI (main) thread in the order asked; the GUI-side
// state below is touched only there.
#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QByteArray>
#include <QIcon>
#include <QImageReader>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <algorithm>
#include <atomic>
#include <clocale>
#include <map>
#include <string>
#include <thread>

#include "tray/host.h"

namespace velmorant::tray {

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

class QtTrayHost final : public TrayHost {
 public:
  QtTrayHost() : app_(argc_, argv_) {
    // QApplication takes the system locale for the whole process; numbers
    // the rest of the daemon prints and parses must keep the C notation.
    // Daemon start-up makes this host before it starts any worker thread.
    std::setlocale(LC_NUMERIC, "C");  // NOLINT(concurrency-mt-unsafe)
    QApplication::setQuitOnLastWindowClosed(false);
    menu_.setToolTipsVisible(true);
    icon_.setContextMenu(&menu_);
    QObject::connect(&icon_, &QSystemTrayIcon::activated,
                     [this](QSystemTrayIcon::ActivationReason reason) {
                       if (reason == QSystemTrayIcon::Trigger && primaryClick_) primaryClick_();
                     });
  }

  ~QtTrayHost() override { icon_.hide(); }

  void run(std::function<void()> onReady, std::function<void()> onExit) override {
    std::thread ready;
    if (onReady) ready = std::thread(std::move(onReady));
    QApplication::exec();
    if (onExit) onExit();
    if (ready.joinable()) ready.join();
  }

  void requestQuit() override {
    // Queued: a request before exec() takes effect once the loop runs, one
    // after it ended is dropped with the application's pending events.
    post([] { QApplication::quit(); });
  }

  void setIcon(std::string_view imageBytes) override {
    post([this, data = QByteArray(imageBytes.data(), static_cast<qsizetype>(imageBytes.size()))] {
      QByteArray bytes = data;
      QBuffer buffer(&bytes);
      QImageReader reader(&buffer, "ico");
      QIcon icon;
      // Every size of the file: the tray picks the one that fits.
      const int count = std::max(1, reader.imageCount());
      for (int i = 0; i < count; ++i) {
        if (!reader.jumpToImage(i) && i > 0) break;
        QImage image = reader.read();
        if (!image.isNull()) icon.addPixmap(QPixmap::fromImage(image));
      }
      // Shown with its picture: a tray icon without one has nothing to show.
      if (!icon.isNull()) {
        icon_.setIcon(icon);
        icon_.show();
      }
    });
  }

  // Qt's tray icon has no text beside it; the title is kept for nothing.
  void setTitle(const std::string&) override {}

  void setTooltip(const std::string& tooltip) override {
    post([this, tooltip] { icon_.setToolTip(qs(tooltip)); });
  }

  void onPrimaryClick(std::function<void()> handler) override {
    post([this, handler = std::move(handler)] { primaryClick_ = handler; });
  }

  ItemId addItem(const std::string& title, const std::string& tooltip) override {
    ItemId id = nextId_++;
    post([this, id, title, tooltip] { add(&menu_, id, title, tooltip); });
    return id;
  }

  ItemId addCheckbox(const std::string& title, const std::string& tooltip, bool checked) override {
    ItemId id = nextId_++;
    post([this, id, title, tooltip, checked] {
      QAction* a = add(&menu_, id, title, tooltip);
      a->setCheckable(true);
      a->setChecked(checked);
      checked_[id] = checked;
    });
    return id;
  }

  ItemId addSubItem(ItemId parent, const std::string& title, const std::string& tooltip) override {
    ItemId id = nextId_++;
    post([this, parent, id, title, tooltip] {
      auto owner = actions_.find(parent);
      if (owner == actions_.end()) return;
      QMenu* sub = owner->second->menu();
      if (!sub) {
        sub = new QMenu(&menu_);
        sub->setToolTipsVisible(true);
        owner->second->setMenu(sub);
      }
      add(sub, id, title, tooltip);
    });
    return id;
  }

  void addSeparator() override {
    post([this] { menu_.addSeparator(); });
  }

  void setItemTitle(ItemId item, const std::string& title) override {
    withAction(item, [title](QAction* a) { a->setText(qs(title)); });
  }

  void setItemTooltip(ItemId item, const std::string& tooltip) override {
    withAction(item, [tooltip](QAction* a) { a->setToolTip(qs(tooltip)); });
  }

  void setItemEnabled(ItemId item, bool enabled) override {
    withAction(item, [enabled](QAction* a) { a->setEnabled(enabled); });
  }

  void setItemChecked(ItemId item, bool checked) override {
    post([this, item, checked] {
      auto it = actions_.find(item);
      if (it == actions_.end()) return;
      checked_[item] = checked;
      it->second->setChecked(checked);
    });
  }

  void onItemClick(ItemId item, std::function<void()> handler) override {
    post([this, item, handler = std::move(handler)] { clickHandlers_[item] = handler; });
  }

 private:
  template <class F>
  void post(F fn) {
    QMetaObject::invokeMethod(&app_, std::move(fn), Qt::QueuedConnection);
  }

  template <class F>
  void withAction(ItemId item, F fn) {
    post([this, item, fn = std::move(fn)] {
      auto it = actions_.find(item);
      if (it != actions_.end()) fn(it->second);
    });
  }

  QAction* add(QMenu* menu, ItemId id, const std::string& title, const std::string& tooltip) {
    QAction* a = menu->addAction(qs(title));
    a->setToolTip(qs(tooltip));
    QObject::connect(a, &QAction::triggered, [this, id, a] {
      // A click must not flip the mark by itself: it shows the stored
      // state, which the click's handler changes and sets.
      if (auto c = checked_.find(id); c != checked_.end()) a->setChecked(c->second);
      if (auto h = clickHandlers_.find(id); h != clickHandlers_.end() && h->second) h->second();
    });
    actions_[id] = a;
    return a;
  }

  static inline int argc_ = 1;
  static inline char arg0_[] = "velmorant";
  static inline char* argv_[] = {arg0_, nullptr};

  QApplication app_;
  QMenu menu_;
  QSystemTrayIcon icon_;
  std::atomic<ItemId> nextId_{0};
  // GUI thread only.
  std::map<ItemId, QAction*> actions_;
  std::map<ItemId, bool> checked_;
  std::map<ItemId, std::function<void()>> clickHandlers_;
  std::function<void()> primaryClick_;
};

}  // namespace

}  // namespace velmorant::tray

// The module's one entry point: a host when Qt finds a system tray, else null
// with the reason in *error. Main thread: the host's application object
// belongs to the thread that makes it.
extern "C" __attribute__((visibility("default"))) velmorant::tray::TrayHost*
velmorant_tray_qt_make_host(std::string* error) {
  auto host = std::make_unique<velmorant::tray::QtTrayHost>();
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    if (error) *error = "Qt finds no system tray";
    return nullptr;
  }
  return host.release();
}
