// The Qt host: a QSystemTrayIcon with a QMenu. On Linux built as a shared
// module of its own that the executable loads only when a system tray is
// present (see tray/choose_host.cpp), so processes without a desktop never
// map Qt; on macOS linked into the executable (tray/qt_entry.h).
//
// Every request, from whichever thread, is posted to the application object
// and carried out on the GUI (main) thread in the order asked; the GUI-side
// state below is touched only there.
#include <QAction>
#include <QApplication>
#include <QByteArray>
#include <QCursor>
#include <QDir>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QMenu>
#include <QPixmap>
#include <QPluginLoader>
#include <QStaticPlugin>
#include <QSystemTrayIcon>
#include <atomic>
#include <clocale>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifdef Q_OS_MACOS
#include <objc/message.h>
#include <objc/runtime.h>
#endif

#include "tray/host.h"
#include "tray/ico.h"

namespace velmorant::tray {

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

// The images of an icon file: one PNG, or the PNG images of an ICO, decoded
// by Qt's built-in PNG reader (its ICO reader is a plugin that may be absent).
std::vector<QImage> decodeIconImages(std::string_view bytes) {
  std::vector<std::string_view> streams;
  if (bytes.substr(0, kPNGSignature.size()) == kPNGSignature) {
    streams.push_back(bytes);
  } else {
    streams = pngImagesOfICO(bytes);
  }
  std::vector<QImage> images;
  for (auto stream : streams) {
    QImage image = QImage::fromData(reinterpret_cast<const uchar*>(stream.data()),
                                    static_cast<int>(stream.size()), "PNG");
    if (!image.isNull()) images.push_back(std::move(image));
  }
  return images;
}

// Before the application object is made: Qt's Cocoa plugin turns every
// application it starts into a regular one, with a Dock icon for a moment
// until leaveTheDock below, and activates it when it has finished launching;
// told not to, it leaves the daemon as it was started. Read when the
// application object is made and again once it has launched, so it stays set:
// what the daemon starts (the web application, command-line tools, the next
// daemon) shows no Qt window of its own to bring forward.
void stayOutOfTheDock() {
#ifdef Q_OS_MACOS
  qputenv("QT_MAC_DISABLE_FOREGROUND_APPLICATION_TRANSFORM", "1");
#endif
}

// A menu-bar item only: no Dock icon and no menu bar of its own, which Qt
// gives every application it starts (the accessory activation policy).
void leaveTheDock() {
#ifdef Q_OS_MACOS
  constexpr long kAccessoryPolicy = 1;  // NSApplicationActivationPolicyAccessory
  auto send = reinterpret_cast<id (*)(id, SEL)>(objc_msgSend);
  auto sendLong = reinterpret_cast<BOOL (*)(id, SEL, long)>(objc_msgSend);
  id app = send(reinterpret_cast<id>(objc_getClass("NSApplication")),
                sel_registerName("sharedApplication"));
  if (app) sendLong(app, sel_registerName("setActivationPolicy:"), kAccessoryPolicy);
#endif
}

// Qt reports the secondary button as Context (on macOS sometimes with no
// reason at all). A Mac user's Control-click, the secondary click of a
// one-button mouse or trackpad, comes as a primary click with Control held,
// which Qt calls Meta there; the menu bar asks for the keys as they are now.
bool isSecondaryClick(QSystemTrayIcon::ActivationReason reason) {
  if (reason == QSystemTrayIcon::Context || reason == QSystemTrayIcon::Unknown) return true;
#ifdef Q_OS_MACOS
  return reason == QSystemTrayIcon::Trigger &&
         QGuiApplication::queryKeyboardModifiers().testFlag(Qt::MetaModifier);
#else
  return false;
#endif
}

constexpr const char* kPlatformPluginIID =
    "org.qt-project.Qt.QPA.QPlatformIntegrationFactoryInterface";

// Whether a plugin's metadata (as QPluginLoader and QStaticPlugin give it)
// names one of `names` (lower case) among its keys.
bool namesAny(const QJsonObject& meta, const QStringList& names) {
  const QJsonArray keys = meta.value("MetaData").toObject().value("Keys").toArray();
  for (const auto& key : keys) {
    if (names.contains(key.toString().toLower())) return true;
  }
  return false;
}

// Whether QApplication can start: it ends the process (qFatal) when no
// platform plugin of the names it will try loads, so the host asks first and
// the daemon runs without an icon instead. The names are QT_QPA_PLATFORM's
// (a ';' list, each with optional ':' arguments) or the platform's own.
bool platformPluginLoads(std::string* why) {
#ifdef Q_OS_MACOS
  constexpr const char* kDefaultPlatform = "cocoa";
#else
  constexpr const char* kDefaultPlatform = "xcb";
#endif
  QString requested = qEnvironmentVariable("QT_QPA_PLATFORM");
  if (requested.isEmpty()) requested = kDefaultPlatform;
  QStringList names;
  for (const QString& part : requested.split(';', Qt::SkipEmptyParts)) {
    names << part.section(':', 0, 0).trimmed().toLower();
  }
  // A static Qt (the macOS release) carries its platform plugin as code.
  for (const QStaticPlugin& plugin : QPluginLoader::staticPlugins()) {
    const QJsonObject meta = plugin.metaData();
    if (meta.value("IID").toString().startsWith(QLatin1String(kPlatformPluginIID)) &&
        namesAny(meta, names)) {
      return true;
    }
  }
  QStringList dirs;
  if (QString own = qEnvironmentVariable("QT_QPA_PLATFORM_PLUGIN_PATH"); !own.isEmpty()) {
    dirs << own;
  }
  for (const QString& path : QCoreApplication::libraryPaths()) dirs << path + "/platforms";
  QString failure;
  for (const QString& dir : dirs) {
    for (const QString& file : QDir(dir).entryList(QDir::Files)) {
      QPluginLoader loader(dir + "/" + file);
      if (!namesAny(loader.metaData(), names)) continue;
      if (loader.load()) return true;
      failure = loader.errorString();
    }
  }
  if (why) {
    *why = "Qt platform plugin \"" + requested.toStdString() + "\" cannot be loaded";
    if (!failure.isEmpty()) *why += ": " + failure.toStdString();
  }
  return false;
}

class QtTrayHost final : public TrayHost {
 public:
  QtTrayHost() : app_(argc_, argv_) {
    // QApplication takes the system locale for the whole process; numbers
    // the rest of the daemon prints and parses must keep the C notation.
    // Daemon start-up makes this host before it starts any worker thread.
    std::setlocale(LC_NUMERIC, "C");  // NOLINT(concurrency-mt-unsafe)
    QApplication::setQuitOnLastWindowClosed(false);
    leaveTheDock();
    menu_.setToolTipsVisible(true);
    // The menu is not attached to the icon: a menu-bar item with a menu
    // opens it on every click, the primary one too. It opens here on a
    // secondary click.
    QObject::connect(&icon_, &QSystemTrayIcon::activated,
                     [this](QSystemTrayIcon::ActivationReason reason) {
                       if (isSecondaryClick(reason)) {
                         menu_.popup(QCursor::pos());
                       } else if (reason == QSystemTrayIcon::Trigger) {
                         if (primaryClick_) primaryClick_();
                       }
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
    post([this, data = std::string(imageBytes)] {
      QIcon icon;
      // Every size of the file: the tray picks the one that fits. Shown in
      // full colour, also in the macOS menu bar (never as a template image).
      for (const QImage& image : decodeIconImages(data)) {
        icon.addPixmap(QPixmap::fromImage(image));
      }
      // Shown with its picture: a tray icon without one has nothing to show.
      if (!icon.isNull()) {
        icon_.setIcon(icon);
        icon_.show();
      }
    });
  }

  // Qt's tray icon has no text beside it: the title shows as the tooltip
  // until a tooltip is set.
  void setTitle(const std::string& title) override {
    post([this, title] {
      if (!tooltipSet_) icon_.setToolTip(qs(title));
    });
  }

  void setTooltip(const std::string& tooltip) override {
    post([this, tooltip] {
      tooltipSet_ = true;
      icon_.setToolTip(qs(tooltip));
    });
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
  bool tooltipSet_ = false;
};

}  // namespace

}  // namespace velmorant::tray

// The host's one entry point (see tray/host.h): a host when Qt can start and
// finds a system tray, else null with the reason in *error. Main thread: the
// host's application object belongs to the thread that makes it.
extern "C" __attribute__((visibility("default"))) velmorant::tray::TrayHost*
velmorant_tray_qt_make_host(std::string* error) {
  if (!velmorant::tray::platformPluginLoads(error)) return nullptr;
  velmorant::tray::stayOutOfTheDock();
  auto host = std::make_unique<velmorant::tray::QtTrayHost>();
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    if (error) *error = "Qt finds no system tray";
    return nullptr;
  }
  return host.release();
}
