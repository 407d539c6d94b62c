/*
 * Runs the tray's whole menu on a recording host: the items and their order, the lines a refresh
 * rewrites, and what clicks set off. The tests write state files as the updaters would, start the
 * tray, click through the host and watch titles, request queues and the list of opened addresses.
 * Work started by a click or a timer finishes on its own time, so its results are waited for
 * instead of read at once. The state files must exist before the start, since the first refresh
 * already reads them.
 */
#include "tray/menu.h"

#include <gtest/gtest.h>

#include "core/path.h"
#include "testutil/env.h"
#include "tray/embedded.h"
#include "tray/fixture.h"
#include "tray/recording_host.h"

namespace velmorant::tray {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::RecordedItem;
using test::RecordingHost;

// The whole menu on a recording host, with a stub opener on PATH that
// records what it is asked to open.
class Menu : public test::TrayRoot {
 protected:
  void SetUp() override {
    TrayRoot::SetUp();
    writeInstall();
    // Versions are packed with two decimal digits for each lower part: 10203 is shown as 01.02.03,
    // and 2 as 00.00.02.
    writeUpdateState(layout::kUpdateStateFile, "idle", 10203);
    writeUpdateState(layout::kDaemonUpdateStateFile, "idle", 2);
    ASSERT_FALSE(mkdirAll(dir.path("bin")));
    // The stub appends its arguments as one line per call, and mode 0755 makes it executable.
    ASSERT_FALSE(writeFile(dir.path("bin/xdg-open"),
                           "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + opened() + "'\n", 0755));
    processLogger().setOutput(log);
  }
  // The tray goes first, so that anything it logs while being destroyed still reaches the test's
  // string and not standard error.
  void TearDown() override {
    tray.reset();
    processLogger().setOutput(std::make_shared<FdWriter>(2));
  }

  // Calls ready() directly on the test's thread, without the host's run loop. The three queue
  // pointers are given by position: payload, daemon, restart.
  void start(TraySettings s = {}) {
    tray = std::make_unique<DaemonTray>(
        host, TrayReadyArgs{root, quietConfig(), {&payload, &daemon, &restart}, logPath},
        processLogger(), ctx, s);
    tray->ready();
  }
  std::string opened() const { return dir.path("opened.txt"); }
  // A file that does not exist yet gives no lines. A last line without a newline is kept: for
  // "a\nb" the second find returns npos, substr takes the rest, and p moves to the end of the
  // text, which ends the loop.
  std::vector<std::string> openedLines() const {
    std::vector<std::string> out;
    std::string text = readFile(opened()).valueOr("");
    for (std::size_t p = 0; p < text.size();) {
      std::size_t nl = text.find('\n', p);
      out.push_back(text.substr(p, nl - p));
      p = nl == std::string::npos ? text.size() : nl + 1;
    }
    return out;
  }
  const TrayMenuItems& items() const { return tray->items(); }
  RecordedItem item(const TrayItem& i) const { return host.item(i.id()); }

  // The stub's folder comes first, so it is found before an installed xdg-open.
  velmorant::test::ScopedEnv path{"PATH", dir.path("bin") + ":/usr/bin:/bin"};
  std::string logPath = layout::daemonLogPath(root);
  RecordingHost host;
  // No test takes anything out of these queues, so size() counts the requests sent so far.
  Queue<Token> payload{4}, daemon{4}, restart{4};
  Context ctx = Context::background().child();
  std::shared_ptr<StringWriter> log = std::make_shared<StringWriter>();
  // Declared last and so destroyed first, before the host, queues and context it works with.
  std::unique_ptr<DaemonTray> tray;
};

TEST_F(Menu, ItemsTitlesTooltipsAndStates) {
  start();
  EXPECT_EQ(host.icon(), trayIconICO());
  EXPECT_EQ(host.icon().substr(0, 6), std::string("\0\0\1\0\6\0", 6));  // an ICO of six images
  EXPECT_EQ(host.title(), "Velmorant");

  struct Want {
    const TrayItem* item;
    RecordedItem::Kind kind;
    std::string firstTitle, tooltip;
    bool enabled;
  };
  using K = RecordedItem::Kind;
  const auto& m = items();
  const Want wants[] = {
      {&m.versions, K::Item, "Версии: ...", "Версии daemon, webserver payload и Python", false},
      {&m.webserver, K::Item, "Вебсервер: ...", "Локальный статус webserver", false},
      {&m.updates, K::Item, "Обновления: ...", "Последний статус обновлений webserver и daemon",
       false},
      {&m.servers, K::Item, "Серверы: проверка...", "Latency до Velmorant gateways", false},
      {&m.combined, K::Item, "Проверить обновления и перезапустить",
       "Проверить manifest webserver/daemon и перезапустить сервисы", true},
      {&m.ping, K::Item, "Обновить пинг серверов", "Перепроверить latency gateways", true},
      {&m.autostart, K::Checkbox, "Запускать при входе в систему", "", true},
      {&m.dashboard, K::Item, "Открыть файловый менеджер", "", true},
      {&m.diagnostics, K::Item, "Диагностика", "Диагностические действия", true},
      {&m.sendReport, K::SubItem, "Отправить отчет",
       "Отправить диагностический отчет на velmorant.test/reports", true},
      {&m.openReports, K::SubItem, "Открыть отчеты", "Открыть velmorant.test/reports", true},
      {&m.openLog, K::SubItem, "Открыть лог демона", "", true},
      {&m.quit, K::Item, "Выход", "", true},
  };
  for (const auto& w : wants) {
    RecordedItem i = item(*w.item);
    EXPECT_EQ(i.kind, w.kind) << w.firstTitle;
    // The host keeps every title an item has had. The first refresh has already replaced some, so
    // the wording at creation is the front one.
    EXPECT_EQ(i.titles.front(), w.firstTitle);
    // The checkbox's tooltip depends on the preference and the login item, so the table leaves it
    // empty and it is not compared.
    if (w.kind != K::Checkbox) {
      EXPECT_EQ(i.tooltip, w.tooltip) << w.firstTitle;
    }
    EXPECT_EQ(i.enabled, w.enabled) << w.firstTitle;
    if (w.kind == K::SubItem) {
      EXPECT_EQ(i.parent, m.diagnostics.id());
    }
  }
  // Created unchecked with the platform's wording, then set from the record.
  RecordedItem autostart = item(m.autostart);
  EXPECT_TRUE(autostart.checked);

  // A separator appears in the layout as kNoItem. The three diagnostics subitems are not in this
  // list, which leaves 10 items and 3 separators.
  const ItemId sep = kNoItem;
  EXPECT_EQ(host.layout(),
            (std::vector<ItemId>{m.versions.id(), m.webserver.id(), m.updates.id(), m.servers.id(),
                                 sep, m.combined.id(), m.ping.id(), m.autostart.id(), sep,
                                 m.dashboard.id(), m.diagnostics.id(), sep, m.quit.id()}));

  // The first refresh ran before any click is handled.
  EXPECT_EQ(item(m.versions).title(),
            "Версии: daemon 00.00.02 | web неизвестно | Python (system): Python 3.11.2");
  EXPECT_EQ(item(m.webserver).title(), "Вебсервер: offline");
  EXPECT_EQ(item(m.updates).title(), "Обновления: web 01.02.03 | daemon 00.00.02");
  EXPECT_EQ(host.tooltip(),
            "Velmorant: daemon 00.00.02, manifest v01.02.03, offline, python Python (system): "
            "Python 3.11.2");
  // Nobody answers on the configured gateways.
  EXPECT_TRUE(
      host.waitTitle(m.servers.id(), "Серверы: EU offline | Jakarta offline | Moscow offline"));
  // The diagnostics item itself has no action.
  EXPECT_FALSE(host.click(m.diagnostics.id()));
}

TEST_F(Menu, RefresherRewritesTheLines) {
  TraySettings s;
  s.refreshPeriod = 100ms;
  start(s);
  // The two numbers feed different lines: the applied 10500 becomes web 01.05.00 in the versions
  // line, while the available 10600 becomes 01.06.00 in the updates line, because a download shows
  // the version being fetched.
  writeApplied(layout::kAppliedHTTPSUpdateVersionFile, 10500);
  writeUpdateState(layout::kUpdateStateFile, "downloading", 10500, 10600);
  EXPECT_TRUE(host.waitTitle(items().updates.id(),
                             "Обновления: web скачивание 01.06.00 | daemon 00.00.02"));
  EXPECT_TRUE(
      host.waitTitle(items().versions.id(),
                     "Версии: daemon 00.00.02 | web 01.05.00 | Python (system): Python 3.11.2"));
  // The autostart item follows a change made elsewhere.
  writeInstall("2", "system", "Python 3.11.2", false);
  EXPECT_TRUE(
      host.waitItem(items().autostart.id(), [](const RecordedItem& i) { return !i.checked; }));
}

TEST_F(Menu, AClickWhileTheItemIsBusyIsLost) {
  TraySettings s;
  // The first value is the timeout of the wait for the updaters. It must be long enough for the
  // second click to fall inside it.
  s.combined = {1500ms, 20ms};
  start(s);
  // Neither updater ends: each click waits for the whole timeout.
  writeUpdateState(layout::kUpdateStateFile, "checking", 1);
  const ItemId combined = items().combined.id();
  ASSERT_TRUE(host.click(combined));
  // This title shows that the first click has been taken up, so the next one surely meets a busy
  // item.
  ASSERT_TRUE(host.waitTitle(combined, "Запрос отправлен..."));
  EXPECT_FALSE(item(items().combined).enabled);
  ASSERT_TRUE(host.click(combined));  // delivered, and lost
  ASSERT_TRUE(host.waitItem(combined, [](const RecordedItem& i) {
    return i.enabled && i.title() == "Проверить обновления и перезапустить";
  }));
  // Two clicks were delivered, but each queue got one request.
  EXPECT_EQ(restart.size(), 1u);
  EXPECT_EQ(payload.size(), 1u);
  // The worker refreshed the lines after the wait.
  EXPECT_TRUE(host.waitTitle(items().updates.id(), "Обновления: web проверка | daemon 00.00.02"));

  // Once it is free, the next click is handled. The item is enabled again
  // just before the worker refreshes the lines and becomes free, so a click
  // in between is lost like any other while busy: click until one is taken.
  EXPECT_TRUE(eventually([&] { return host.click(combined) && restart.size() == 2; }));
  // The loop may click several times, but once a click is taken the item is busy again for the
  // whole timeout, so the count must stop at exactly 2.
  EXPECT_EQ(restart.size(), 2u);
}

TEST_F(Menu, QuitDashboardLogAndReportsPage) {
  start();
  ASSERT_TRUE(host.clickIcon());
  ASSERT_TRUE(host.click(items().dashboard.id()));
  ASSERT_TRUE(host.click(items().openLog.id()));
  ASSERT_TRUE(host.click(items().openReports.id()));
  // Each open is a process of its own, so the test waits until all four lines are there.
  ASSERT_TRUE(eventually([&] { return openedLines().size() == 4; }));
  auto lines = openedLines();
  // The processes may write in any order. The expected list is in sorted order, and the page
  // opened by both the icon and the dashboard item appears twice.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{logPath, "http://127.0.0.1:7332/webserver/",
                                             "http://127.0.0.1:7332/webserver/",
                                             "https://velmorant.test/reports"}));

  ASSERT_TRUE(host.click(items().quit.id()));
  EXPECT_TRUE(eventually([&] { return host.quitRequests() == 1; }));
}

TEST_F(Menu, RunsOnTheHostUntilQuitAndStopsItsWorkers) {
  TraySettings s;
  s.refreshPeriod = 20ms;
  s.latencyPeriod = 30ms;
  // Built here and not through start(), because ready() has to be called from inside the host's
  // loop.
  tray = std::make_unique<DaemonTray>(
      host, TrayReadyArgs{root, quietConfig(), {&payload, &daemon, &restart}, logPath},
      processLogger(), ctx, s);
  bool exited = false;
  // run() holds the test's thread until the host quits, so the request to quit must come from
  // another one.
  std::thread quitter([&] {
    // The versions line is the first item: quit once it has been refreshed.
    EXPECT_TRUE(
        eventually([&] { return host.layout().size() == 13 && host.item(0).titles.size() > 1; }));
    host.requestQuit();
  });
  host.run([&] { tray->ready(); },
           [&] {
             exited = true;
             ctx.cancel();
           });
  quitter.join();
  EXPECT_TRUE(exited);
  auto start = Clock::now();
  // The exit callback has cancelled the context, so the workers should end promptly even though
  // their short periods keep them busy. The limit of 5 seconds catches a worker that does not stop
  // in time.
  tray->stop();
  EXPECT_LT(Clock::now() - start, 5s);
}

}  // namespace
}  // namespace velmorant::tray
