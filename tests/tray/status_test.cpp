#include "tray/status.h"

#include <gtest/gtest.h>

#include "core/log.h"
#include "tray/fixture.h"
#include "tray/recording_host.h"

namespace velmorant::tray {
namespace {

using namespace std::chrono_literals;
using test::RecordingHost;
using test::TrayRoot;

TEST(FormatSemVer, Table) {
  const std::pair<std::int64_t, std::string> cases[] = {
      {10203, "01.02.03"}, {1234567, "123.45.67"}, {7, "00.00.07"},
      {0, "00.00.00"},     {-5, "00.00.00"},       {20000, "02.00.00"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(formatSemVer(v), want) << v;
}

TEST(TrayUpdateShortStatus, Table) {
  struct Case {
    std::string status;
    std::int64_t version, available;
    std::string error;
    bool readFails;
    std::string want;
  };
  const Case cases[] = {
      {"idle", 10203, 0, "", true, "нет данных"},
      {"success", 10203, 0, "boom", false, "ошибка"},
      {"error", 0, 0, "", false, "ошибка"},
      {"idle", 10203, 0, "  ", false, "01.02.03"},
      {"success", 10203, 0, "", false, "готово 01.02.03"},
      {"restarted", 10203, 0, "", false, "готово 01.02.03"},
      {"applying", 10203, 10500, "", false, "применение 01.05.00"},
      {"downloading", 10203, 10500, "", false, "скачивание 01.05.00"},
      {"checking", 10203, 0, "", false, "проверка"},
      {"checking", 0, 0, "", false, "checking"},
      {"downloading", 0, 10500, "", false, "доступно 01.05.00"},
      {"Idle", 10203, 0, "", false, "Idle"},
      {" waiting ", 0, 0, "", false, " waiting "},
      {"   ", 0, 0, "", false, "ожидание"},
  };
  for (const auto& c : cases) {
    layout::trayUpdateState st{c.status, c.version, c.available, "", c.error};
    Error read = c.readFails ? Error::New("open x: no such file or directory") : Error();
    EXPECT_EQ(trayUpdateShortStatus(st, read), c.want) << c.status << " " << c.version;
  }
}

class TrayInfo : public TrayRoot {
 protected:
  struct Lines {
    std::string versions, webserver, updates, tooltip;
  };
  Lines refresh() {
    TrayItem v(host, host.addItem("Версии: ...", ""));
    TrayItem w(host, host.addItem("Вебсервер: ...", ""));
    TrayItem u(host, host.addItem("Обновления: ...", ""));
    refreshTrayInfo(host, root, v, w, u, cfg);
    return {host.item(v.id()).title(), host.item(w.id()).title(), host.item(u.id()).title(),
            host.tooltip()};
  }

  RecordingHost host;
  webservercfg::Config cfg = quietConfig();
};

TEST_F(TrayInfo, FreshRootFallsBackToTheBuiltInVersion) {
  writeInstall("abc", "  ", "Python 3.11.2\n");
  Lines l = refresh();
  EXPECT_EQ(l.versions,
            "Версии: daemon 00.00.02 | web неизвестно | Python (system): Python 3.11.2");
  EXPECT_EQ(l.webserver, "Вебсервер: offline");
  EXPECT_EQ(l.updates, "Обновления: web нет данных | daemon нет данных");
  EXPECT_EQ(l.tooltip,
            "Velmorant: daemon 00.00.02, offline, python Python (system): Python 3.11.2");
}

TEST_F(TrayInfo, AppliedVersionsAndFinishedUpdates) {
  writeInstall("2", "venv", "");
  writeApplied(layout::kAppliedDaemonVersionFile, 20001);
  writeApplied(layout::kAppliedHTTPSUpdateVersionFile, 10203);
  writeUpdateState(layout::kUpdateStateFile, "restarted", 10203);
  writeUpdateState(layout::kDaemonUpdateStateFile, "idle", 20001);
  Lines l = refresh();
  EXPECT_EQ(l.versions, "Версии: daemon 02.00.01 | web 01.02.03 | Python (venv): unknown");
  EXPECT_EQ(l.updates, "Обновления: web готово 01.02.03 | daemon 02.00.01");
  EXPECT_EQ(l.tooltip,
            "Velmorant: daemon 02.00.01, web 01.02.03, offline, python Python (venv): unknown");
}

TEST_F(TrayInfo, TooltipNamesTheManifestVersionBeforeAnythingIsApplied) {
  writeInstall();
  writeUpdateState(layout::kUpdateStateFile, "downloading", 10500, 10600);
  Lines l = refresh();
  EXPECT_EQ(l.tooltip,
            "Velmorant: daemon 00.00.02, manifest v01.05.00, offline, python Python (system): "
            "Python 3.11.2");
  EXPECT_EQ(l.updates, "Обновления: web скачивание 01.06.00 | daemon нет данных");
}

TEST_F(TrayInfo, WithoutInstallRecord) {
  Lines l = refresh();
  EXPECT_EQ(l.versions, "Версии: daemon 00.00.02 | web неизвестно | Python: неизвестно");
}

TEST_F(TrayInfo, WebSideOfTheUpdatesLine) {
  writeInstall();
  writeUpdateState(layout::kDaemonUpdateStateFile, "idle", 2);
  const std::string web = layout::runtimeFile(root, layout::kWebserverStateFile);
  const std::string updater = layout::runtimeFile(root, layout::kUpdateStateFile);

  // A web application waiting for its port wins over a readable updater document.
  layout::writeWebserverState(web, "waiting-for-free-port", 0, "port busy", "", nullptr);
  writeUpdateState(layout::kUpdateStateFile, "idle", 10203);
  EXPECT_EQ(refresh().updates, "Обновления: web waiting-for-free-port | daemon 00.00.02");

  // Any other status there gives way to the updater's document.
  layout::writeWebserverState(web, "online", 0, "ok", "", nullptr);
  EXPECT_EQ(refresh().updates, "Обновления: web 01.02.03 | daemon 00.00.02");

  // Without the updater's document, the web application's speaks.
  ASSERT_FALSE(removePath(updater));
  EXPECT_EQ(refresh().updates, "Обновления: web online | daemon 00.00.02");

  // Neither, or one that is not JSON: no data.
  writeRuntime(layout::kWebserverStateFile, "{not json");
  EXPECT_EQ(refresh().updates, "Обновления: web нет данных | daemon 00.00.02");
}

TEST_F(TrayInfo, AbsentItemsAreSkippedButTheTooltipIsSet) {
  writeInstall();
  refreshTrayInfo(host, root, TrayItem(), TrayItem(), TrayItem(), cfg);
  EXPECT_EQ(host.tooltip(),
            "Velmorant: daemon 00.00.02, offline, python Python (system): Python 3.11.2");
}

class CombinedAction : public TrayRoot {
 protected:
  void SetUp() override {
    TrayRoot::SetUp();
    writeInstall();
    processLogger().setOutput(log);
  }
  void TearDown() override { processLogger().setOutput(std::make_shared<FdWriter>(2)); }

  void click(CombinedUpdateSettings s = {1s, 20ms}) {
    triggerCombinedUpdateRestart(queues, action, updates, root, processLogger(), ctx, s);
  }
  int logCount(const std::string& line) const {
    std::string text = log->str();
    int n = 0;
    for (std::size_t p = text.find(": " + line + "\n"); p != std::string::npos;
         p = text.find(": " + line + "\n", p + 1)) {
      ++n;
    }
    return n;
  }

  RecordingHost host;
  TrayItem action{host, host.addItem("Проверить обновления и перезапустить", "")};
  TrayItem updates{host, host.addItem("Обновления: ...", "")};
  Queue<Token> payload{4}, daemon{4}, restart{4};
  UpdateQueues queues{&payload, &daemon, &restart};
  std::shared_ptr<StringWriter> log = std::make_shared<StringWriter>();
  Context ctx = Context::background().child();
};

TEST_F(CombinedAction, EndStatesEndTheWaitAtOnce) {
  writeUpdateState(layout::kUpdateStateFile, "idle", 10203);
  writeUpdateState(layout::kDaemonUpdateStateFile, "restarted", 20000);
  auto start = Clock::now();
  click({60s, 1s});
  EXPECT_LT(Clock::now() - start, 1s);

  EXPECT_EQ(payload.size(), 1u);
  EXPECT_EQ(daemon.size(), 1u);
  EXPECT_EQ(restart.size(), 1u);
  EXPECT_EQ(logCount("daemon: manual update/restart requested"), 1);
  auto a = host.item(action.id());
  EXPECT_EQ(a.titles,
            (std::vector<std::string>{"Проверить обновления и перезапустить", "Запрос отправлен...",
                                      "Проверить обновления и перезапустить"}));
  EXPECT_TRUE(a.enabled);
  auto u = host.item(updates.id());
  EXPECT_EQ(u.titles,
            (std::vector<std::string>{"Обновления: ...", "Обновления: запрос отправлен",
                                      "Обновления: web 01.02.03 | daemon готово 02.00.00"}));
}

TEST_F(CombinedAction, FullQueuesAreReportedOnTheLine) {
  writeUpdateState(layout::kUpdateStateFile, "idle", 1);
  writeUpdateState(layout::kDaemonUpdateStateFile, "idle", 2);
  for (int i = 1; i <= 5; ++i) {
    click();
    auto titles = host.item(updates.id()).titles;
    bool partly = std::find(titles.begin(), titles.end(),
                            "Обновления: часть запросов уже в очереди") != titles.end();
    EXPECT_EQ(partly, i == 5) << "click " << i;
  }
  EXPECT_EQ(logCount("daemon: manual update/restart requested"), 4);
  EXPECT_EQ(logCount("daemon: manual update/restart already queued"), 1);
}

TEST_F(CombinedAction, AbsentTriggerQueueCountsAsAFailedPost) {
  writeUpdateState(layout::kUpdateStateFile, "idle", 1);
  writeUpdateState(layout::kDaemonUpdateStateFile, "idle", 2);
  queues.daemonTriggers = nullptr;
  click();
  auto titles = host.item(updates.id()).titles;
  EXPECT_EQ(titles.at(2), "Обновления: часть запросов уже в очереди");
  EXPECT_EQ(restart.size(), 1u);
}

TEST_F(CombinedAction, WaitsUntilBothUpdatersEnd) {
  writeUpdateState(layout::kUpdateStateFile, "checking", 1);
  writeUpdateState(layout::kDaemonUpdateStateFile, "idle", 2);
  std::thread updater([&] {
    std::this_thread::sleep_for(300ms);
    writeUpdateState(layout::kUpdateStateFile, "restarted", 10500);
  });
  click({10s, 20ms});
  updater.join();
  auto u = host.item(updates.id());
  EXPECT_NE(
      std::find(u.titles.begin(), u.titles.end(), "Обновления: web проверка | daemon 00.00.02"),
      u.titles.end());
  EXPECT_EQ(u.title(), "Обновления: web готово 01.05.00 | daemon 00.00.02");
  EXPECT_TRUE(host.item(action.id()).enabled);
}

TEST_F(CombinedAction, TimeoutWhenNoUpdaterAnswers) {
  writeUpdateState(layout::kUpdateStateFile, "downloading", 1, 2);
  // The daemon updater's document is missing: never an end state.
  click({300ms, 20ms});
  EXPECT_EQ(host.item(updates.id()).title(), "Обновления: ожидание ответа - timeout");
  auto a = host.item(action.id());
  EXPECT_TRUE(a.enabled);
  EXPECT_EQ(a.title(), "Проверить обновления и перезапустить");
}

TEST_F(CombinedAction, DaemonStopEndsTheWait) {
  writeUpdateState(layout::kUpdateStateFile, "checking", 1);
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    ctx.cancel();
  });
  auto start = Clock::now();
  click({60s, 1s});
  stopper.join();
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_NE(host.item(updates.id()).title(), "Обновления: ожидание ответа - timeout");
}

}  // namespace
}  // namespace velmorant::tray
