// The tray's network actions against real servers on the loopback hosts:
// the gateway latency probes and the diagnostic report.
#include <gtest/gtest.h>

#include "harness/loopback_servers.h"
#include "tray/fixture.h"
#include "tray/latency.h"
#include "tray/menu.h"
#include "tray/recording_host.h"
#include "tray/report.h"

namespace velmorant::tray {
namespace {

using namespace std::chrono_literals;
using velmorant::test::FaultServer;
using velmorant::test::LoopbackOrigin;

class Latency : public ::testing::Test {
 protected:
  velmorant::test::TempDir dir;
};

TEST_F(Latency, OkTimeoutAndOffline) {
  FaultServer ok(dir.path("ok"), "127.0.0.1", 0,
                 json::Value::parse(R"([{"path": "/api-velmorant/health", "status": 204}])"));
  FaultServer slow(dir.path("slow"), "127.0.0.1", 0,
                   json::Value::parse(R"([{"path_prefix": "/", "delay_before_head": 5}])"));
  FaultServer unavailable(dir.path("503"), "127.0.0.1", 0,
                          json::Value::parse(R"([{"path_prefix": "/", "status": 503}])"));
  ASSERT_TRUE(ok.ok() && slow.ok() && unavailable.ok());
  const std::string refused = "http://127.0.0.1:" + std::to_string(velmorant::test::freeTcpPort());

  LatencyProbeSettings s{800ms, 4s};
  auto results = probeTrayLatencies({{"EU", ok.url("/") + "//"},
                                     {"Jakarta", slow.url("")},
                                     {"Moscow", refused},
                                     {"Other", unavailable.url("")}},
                                    s);
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0].ErrorKey, "");
  EXPECT_GT(results[0].Latency, 0ns);
  EXPECT_LT(results[0].Latency, 800ms);
  EXPECT_EQ(results[1].ErrorKey, "timeout");
  EXPECT_EQ(results[1].Latency, 0ns);
  EXPECT_EQ(results[2].ErrorKey, "offline");
  EXPECT_EQ(results[3].ErrorKey, "offline");
  EXPECT_TRUE(formatTrayLatencyTitle(results).ends_with(
      " | Jakarta timeout | Moscow offline | Other offline"));

  // The request: the health path without a doubled slash, the probe's agent.
  auto reqs = ok.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["path"], "/api-velmorant/health");
  EXPECT_EQ(reqs[0]["method"], "GET");
  EXPECT_EQ(reqs[0]["user_agent"], "Velmorant daemon tray probe");
}

TEST_F(Latency, ABodyIsReadOnlyUpToItsCap) {
  // A body that never ends: the probe stops after 4096 bytes, in time.
  FaultServer endless(dir.path("endless"), "127.0.0.1", 0, json::Value::parse(R"([
      {"path_prefix": "/", "body": ")" + std::string(8192, 'x') + R"(",
       "stall_after": 5000, "stall_seconds": 30}])"));
  ASSERT_TRUE(endless.ok());
  auto r = probeTrayLatency("EU", endless.url(""), {3s, 4s});
  EXPECT_EQ(r.ErrorKey, "");
}

// After a 2xx head the status alone decides: a body that breaks off or
// runs past the deadline still gives the latency of the head.
TEST_F(Latency, ABodyThatFailsAfterTheHeadStillCounts) {
  FaultServer shortBody(dir.path("short"), "127.0.0.1", 0, json::Value::parse(R"([
      {"path_prefix": "/", "body": "ok", "content_length": 100}])"));
  FaultServer stalling(dir.path("stalling"), "127.0.0.1", 0, json::Value::parse(R"([
      {"path_prefix": "/", "body": "0123456789", "stall_after": 2, "stall_seconds": 5}])"));
  FaultServer unavailable(dir.path("503"), "127.0.0.1", 0, json::Value::parse(R"([
      {"path_prefix": "/", "status": 503, "body": "0123456789", "content_length": 100}])"));
  ASSERT_TRUE(shortBody.ok() && stalling.ok() && unavailable.ok());
  auto results = probeTrayLatencies(
      {{"EU", shortBody.url("")}, {"Jakarta", stalling.url("")}, {"Moscow", unavailable.url("")}},
      {800ms, 4s});
  ASSERT_EQ(results.size(), 3u);
  for (const auto& r : {results[0], results[1]}) {
    EXPECT_EQ(r.ErrorKey, "") << r.Label;
    EXPECT_GT(r.Latency, 0ns) << r.Label;
    EXPECT_LT(r.Latency, 800ms) << r.Label;
  }
  EXPECT_EQ(results[2].ErrorKey, "offline");
  EXPECT_EQ(results[2].Latency, 0ns);
}

TEST_F(Latency, OneRunAtATime) {
  FaultServer gw(dir.path("gw"), "127.0.0.1", 0,
                 json::Value::parse(R"([{"path_prefix": "/", "delay_before_head": 0.5}])"));
  ASSERT_TRUE(gw.ok());
  test::RecordingHost host;
  TrayItem line(host, host.addItem("Серверы: проверка...", ""));
  Context ctx = Context::background().child();
  {
    trayLatencyState state({{"EU", gw.url("")}, {"Jakarta", gw.url("")}}, line, ctx);
    state.refreshAsync();
    state.refreshAsync();  // dropped: the first run is under way
    ASSERT_TRUE(host.waitItem(
        line.id(),
        [](const test::RecordedItem& i) { return i.title().starts_with("Серверы: EU "); }, 10s));
    EXPECT_EQ(gw.requests().size(), 2u);
    state.refreshAsync();  // the run has ended: a new one starts
    EXPECT_TRUE(test::eventually([&] { return gw.requests().size() == 4; }));
  }
  auto titles = host.item(line.id()).titles;
  EXPECT_EQ(std::count(titles.begin(), titles.end(), "Серверы: проверка..."), 3);
}

// The report against the loopback origin, which records what it receives,
// and against stand-ins for the origin that answer otherwise.
class ReportE2E : public test::TrayRoot {
 protected:
  void SetUp() override {
    TrayRoot::SetUp();
    writeInstall();
    ASSERT_FALSE(writeFile(logPath, "daemon started\n"));
  }
  std::string logPath = layout::daemonLogPath(root);
  webservercfg::Config cfg = quietConfig();
};

TEST_F(ReportE2E, TheOriginRecordsTheReport) {
  ASSERT_FALSE(mkdirAll(dir.path("docroot")));
  LoopbackOrigin origin(dir.path("docroot"), dir.path("origin"));
  ASSERT_TRUE(origin.ok());
  auto id = sendDaemonReport(root, logPath, cfg);
  ASSERT_TRUE(id.ok()) << id.error().str();
  EXPECT_TRUE(id->starts_with("rep-")) << *id;

  std::vector<json::Value> reports;
  ASSERT_TRUE(test::eventually([&] {
    reports = velmorant::test::readJSONLines(dir.path("origin/reports.jsonl"));
    return !reports.empty();
  }));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["host"], "velmorant.test");
  EXPECT_EQ(reports[0]["uri"], "/api-velmorant/reports/create");
  EXPECT_EQ(reports[0]["content_type"], "application/json");
  auto doc = json::parse(reports[0]["body"].get<std::string>());
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ((*doc)["source_string"], "daemon");
  EXPECT_EQ((*doc)["payload_by_key"]["daemon_log_tail_string"], "daemon started\n");
}

TEST_F(ReportE2E, AnswersOfTheServer) {
  struct Case {
    int status;
    std::string body;
    std::string wantID, wantError;
  };
  const Case cases[] = {
      {201, R"({"report_by_key": {"report_id_string": " r-7 "}})", " r-7 ", ""},
      {200, R"({"report_id_string": "r-8"})", "", "report server response has no report_id_string"},
      {200, R"({"report_by_key": {"report_id_string": "  "}})", "",
       "report server response has no report_id_string"},
      {500, "oops\n", "", "report server status 500: oops"},
      // One JSON object, nothing else.
      {200, R"([{"report_by_key": {"report_id_string": "r-9"}}])", "",
       "json: cannot unmarshal array into value of type map[string]interface {}"},
      {200, R"("r-10")", "",
       "json: cannot unmarshal string into value of type map[string]interface {}"},
      {200, "null", "", "report server response has no report_id_string"},
  };
  for (const auto& c : cases) {
    json::Value routes = json::Value::array();
    routes.push_back({{"path", "/api-velmorant/reports/create"},
                      {"method", "POST"},
                      {"status", c.status},
                      {"body", c.body}});
    FaultServer site(dir.path("site" + std::to_string(&c - cases)), "127.0.0.2", 443, routes,
                     "velmorant.test");
    ASSERT_TRUE(site.ok());
    auto id = sendDaemonReport(root, logPath, cfg);
    if (c.wantError.empty()) {
      ASSERT_TRUE(id.ok()) << id.error().str();
      EXPECT_EQ(*id, c.wantID);
    } else {
      ASSERT_FALSE(id.ok());
      EXPECT_EQ(id.error().text(), c.wantError);
    }
    auto reqs = site.requests("/api-velmorant/reports/create");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["headers"]["content-type"], "application/json");
    EXPECT_FALSE(reqs[0]["headers"].contains("user-agent"));
  }
}

TEST_F(ReportE2E, TheMenuItemShowsTheOutcomeAndComesBack) {
  ASSERT_FALSE(mkdirAll(dir.path("docroot")));
  LoopbackOrigin origin(dir.path("docroot"), dir.path("origin"));
  ASSERT_TRUE(origin.ok());
  auto log = std::make_shared<StringWriter>();
  processLogger().setOutput(log);
  test::RecordingHost host;
  Queue<Token> restart(4);
  TraySettings s;
  s.reportTitleHold = 300ms;
  {
    DaemonTray tray(host, {root, cfg, {nullptr, nullptr, &restart}, logPath}, processLogger(),
                    Context::background(), s);
    tray.ready();
    const ItemId send = tray.items().sendReport.id();
    ASSERT_TRUE(host.click(send));
    ASSERT_TRUE(host.waitItem(
        send, [](const test::RecordedItem& i) { return i.enabled && i.titles.size() >= 4; }));
    auto i = host.item(send);
    EXPECT_EQ(i.titles[1], "Отправка отчета...");
    EXPECT_TRUE(i.titles[2].starts_with("Отчет отправлен: rep-")) << i.titles[2];
    EXPECT_EQ(i.titles[3], "Отправить отчет");
    EXPECT_NE(log->str().find(": daemon: report sent: rep-"), std::string::npos);
  }
  processLogger().setOutput(std::make_shared<FdWriter>(2));
}

}  // namespace
}  // namespace velmorant::tray
