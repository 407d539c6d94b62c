#include "tray/report.h"

#include <gtest/gtest.h>

#include "tray/fixture.h"

namespace velmorant::tray {
namespace {

class Report : public test::TrayRoot {
 protected:
  json::Value build(const std::string& status = "offline") {
    return buildDaemonReport(root, logPath, cfg, status);
  }
  void writeConfig(const std::string& text) {
    ASSERT_FALSE(mkdirAll(layout::webserverDir(root)));
    ASSERT_FALSE(writeFile(layout::webserverConfigPath(root), text));
  }

  std::string logPath = layout::daemonLogPath(root);
  webservercfg::Config cfg = quietConfig();
};

TEST_F(Report, EveryKeyOfTheDocument) {
  writeInstall("2");
  writeConfig(R"({"node_name_string": "  Kitchen PC ", "node_id_string": 12345, "port": 7332})");
  writeApplied(layout::kAppliedHTTPSUpdateVersionFile, 10203);
  writeUpdateState(layout::kDaemonUpdateStateFile, "idle", 2);
  writeRuntime(layout::kWebserverStateFile, R"({"status": "online"})");
  ASSERT_FALSE(writeFile(logPath, "line one\nline two\n"));

  json::Value doc = build("online");
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"source_string", "node_name_string", "node_id_string",
                                            "daemon_version_string", "webserver_version_string",
                                            "webserver_status_string", "title_string",
                                            "summary_string", "payload_by_key"}));
  EXPECT_EQ(doc["source_string"], "daemon");
  EXPECT_EQ(doc["node_name_string"], "Kitchen PC");
  EXPECT_EQ(doc["node_id_string"], "12345");
  EXPECT_EQ(doc["daemon_version_string"], "00.00.02");
  EXPECT_EQ(doc["webserver_version_string"], "01.02.03");
  EXPECT_EQ(doc["webserver_status_string"], "online");
  EXPECT_EQ(doc["title_string"], "Daemon diagnostic report");
  EXPECT_EQ(doc["summary_string"],
            "Daemon 00.00.02 reports local webserver online, webserver payload 01.02.03.");

  const json::Value& p = doc["payload_by_key"];
  keys.clear();
  for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "os_string", "arch_string", "install_root_string", "dashboard_url_string",
                      "webserver_health_url_string", "webserver_config_by_key",
                      "install_json_by_key", "webserver_state_by_key", "update_state_by_key",
                      "daemon_update_state_by_key", "applied_webserver_version_int",
                      "applied_daemon_version_int", "daemon_log_tail_string"}));
  EXPECT_EQ(p["os_string"], "linux");
  EXPECT_EQ(p["arch_string"], "amd64");
  EXPECT_EQ(p["install_root_string"], root);
  const std::string base = "http://127.0.0.1:" + std::to_string(cfg.Port) + "/webserver";
  EXPECT_EQ(p["dashboard_url_string"], base + "/");
  EXPECT_EQ(p["webserver_health_url_string"], base + "/health");
  EXPECT_EQ(p["webserver_config_by_key"]["node_id_string"], 12345);
  EXPECT_EQ(p["install_json_by_key"]["installer_version"], "2");
  EXPECT_EQ(p["webserver_state_by_key"], json::Value::parse(R"({"status": "online"})"));
  EXPECT_EQ(p["update_state_by_key"],
            json::Value::parse(R"({"error_string": "open )" +
                               layout::runtimeFile(root, layout::kUpdateStateFile) +
                               R"(: no such file or directory"})"));
  EXPECT_EQ(p["daemon_update_state_by_key"]["status"], "idle");
  EXPECT_EQ(p["applied_webserver_version_int"], 10203);
  EXPECT_EQ(p["applied_daemon_version_int"], 2);
  EXPECT_EQ(p["daemon_log_tail_string"], "line one\nline two\n");
}

TEST_F(Report, NodeNameAndIdentifierFallBacks) {
  struct Case {
    std::string stored;
    std::string userName;
    std::string name, id;
  };
  const Case cases[] = {
      {R"({"node_name_string": " ", "node_machine_id_string": " m-1 "})", " Ann ", "Ann", "m-1"},
      {R"({"node_id_string": "  ", "node_machine_id_string": 1e6})", "", "Velmorant Desktop Node",
       "1e+06"},
      {R"({"node_name_string": true, "node_id_string": null})", "", "true", ""},
      {"not json", "  ", "Velmorant Desktop Node", ""},
  };
  for (const auto& c : cases) {
    writeConfig(c.stored);
    cfg.UserName = c.userName;
    json::Value doc = build();
    EXPECT_EQ(doc["node_name_string"], c.name) << c.stored;
    EXPECT_EQ(doc["node_id_string"], c.id) << c.stored;
  }
}

TEST_F(Report, MissingVersionsAreZero) {
  json::Value doc = build();
  EXPECT_EQ(doc["daemon_version_string"], "00.00.00");
  EXPECT_EQ(doc["webserver_version_string"], "00.00.00");
  EXPECT_EQ(doc["payload_by_key"]["applied_daemon_version_int"], 0);
  EXPECT_EQ(doc["payload_by_key"]["daemon_log_tail_string"],
            "open " + logPath + ": no such file or directory");
}

TEST_F(Report, LogTailIsTheLast96KiB) {
  std::string log(98304 + 1000, 'a');
  log.replace(0, 1000, std::string(1000, 'b'));
  ASSERT_FALSE(writeFile(logPath, log));
  std::string tail = build()["payload_by_key"]["daemon_log_tail_string"];
  EXPECT_EQ(tail, std::string(98304, 'a'));
  EXPECT_EQ(readFileTailString(logPath, 10), std::string(10, 'a'));
  EXPECT_EQ(readFileTailString(logPath, 1 << 20), log);
}

TEST_F(Report, LogTailReachesIntoThePreviousFileAfterARotation) {
  ASSERT_FALSE(writeFile(logPath + ".1", std::string(98304, 'o') + "older\n"));
  ASSERT_FALSE(writeFile(logPath, "newest\n"));
  std::string tail = build()["payload_by_key"]["daemon_log_tail_string"];
  EXPECT_EQ(tail, std::string(98304 - 13, 'o') + "older\nnewest\n");
  ASSERT_FALSE(writeFile(logPath, std::string(98304, 'n')));
  EXPECT_EQ(build()["payload_by_key"]["daemon_log_tail_string"], std::string(98304, 'n'));
}

TEST_F(Report, SecretsAreHidden) {
  writeConfig(R"({
    "updates": {"channel_url_string": "https://user:s3cret@velmorant.test/updates/c.json"},
    "gateway_endpoints_list": [{"base_url_string": "https://only-user@jakarta.velmorant.test"}],
    "app_api_token": "tok-123", "Password": 42, "passwords_by_key": {"x": "p"},
    "tokenless_note": null
  })");
  ASSERT_FALSE(writeFile(logPath, "fetch \"https://a:b%40c@h/x\": failed\n"));
  json::Value doc = build();
  const json::Value& stored = doc["payload_by_key"]["webserver_config_by_key"];
  EXPECT_EQ(stored["updates"]["channel_url_string"],
            "https://user:***@velmorant.test/updates/c.json");
  EXPECT_EQ(stored["gateway_endpoints_list"][0]["base_url_string"],
            "https://only-user@jakarta.velmorant.test");
  EXPECT_EQ(stored["app_api_token"], "***");
  EXPECT_EQ(stored["Password"], "***");
  EXPECT_EQ(stored["passwords_by_key"]["x"], "p");
  EXPECT_TRUE(stored["tokenless_note"].is_null());
  EXPECT_EQ(doc["payload_by_key"]["daemon_log_tail_string"],
            "fetch \"https://a:***@h/x\": failed\n");
  const std::string all = json::dump(doc);
  EXPECT_EQ(all.find("s3cret"), std::string::npos);
  EXPECT_EQ(all.find("tok-123"), std::string::npos);
}

// A key is a secret when password, secret, token or key is a whole word of
// its name, and only then.
TEST(RedactSecrets, KeyNamesByTheirWords) {
  const std::string_view hidden[] = {
      "password",       "Password",  "db_password_string", "PASSWORD_STRING", "apiKey",
      "APIKey",         "api-key",   "X-Api-Key",          "smtp.secret",     "access_token",
      "AccessToken",    "token2",    "key",                "ssh_key_by_key",  "clientSecret",
  };
  const std::string_view shown[] = {
      "max_tokens",  "tokenless_note", "keyboard_layout", "monkey",     "secretary",
      "passwd",      "authorization",  "cookie",          "apikey",     "keys_list",
      "passwordless", "node_name_string",
  };
  json::Value doc = json::Value::object();
  for (auto k : hidden) doc[std::string(k)] = "v";
  for (auto k : shown) doc[std::string(k)] = "v";
  doc["token_by_key"] = {{"a", "b"}};
  doc["secrets_by_key"] = {{"api_key", "b"}, {"plain", "c"}};
  doc["payload_by_key"] = {{"keys", {1, 2}}};
  doc["private_key"] = nullptr;
  const json::Value out = redactSecrets(doc);
  for (auto k : hidden) EXPECT_EQ(out[std::string(k)], "***") << k;
  for (auto k : shown) EXPECT_EQ(out[std::string(k)], "v") << k;
  EXPECT_EQ(out["token_by_key"], "***");
  EXPECT_EQ(out["secrets_by_key"]["api_key"], "***");
  EXPECT_EQ(out["secrets_by_key"]["plain"], "c");
  EXPECT_EQ(out["payload_by_key"]["keys"], json::Value({1, 2}));
  EXPECT_TRUE(out["private_key"].is_null());
}

TEST(ReadJSONFileObject, Forms) {
  velmorant::test::TempDir dir;
  auto file = [&](const std::string& name, const std::string& text) {
    std::string p = dir.path(name);
    EXPECT_FALSE(writeFile(p, text));
    return p;
  };
  EXPECT_EQ(readJSONFileObject(file("a", R"({"k": [1, 2]})")),
            json::Value::parse(R"({"k": [1, 2]})"));
  EXPECT_TRUE(readJSONFileObject(file("n", "null")).is_null());
  json::Value arr = readJSONFileObject(file("arr", "[1]"));
  ASSERT_EQ(arr.size(), 1u);
  EXPECT_EQ(arr["error_string"],
            "json: cannot unmarshal array into value of type map[string]interface {}");
  json::Value bad = readJSONFileObject(file("bad", "{"));
  ASSERT_TRUE(bad.contains("error_string"));
  EXPECT_FALSE(bad["error_string"].get<std::string>().empty());
}

TEST(StringValueFromMap, PrintedForms) {
  json::Value m = json::Value::parse(
      R"({"s": " x ", "i": 12345, "big": 1000000, "small": 0.00001, "f": 1.5, "t": true,
          "n": null, "o": {"a": 1}})");
  const std::pair<std::string, std::string> cases[] = {
      {"s", " x "}, {"i", "12345"}, {"big", "1e+06"}, {"small", "1e-05"},
      {"f", "1.5"}, {"t", "true"},  {"n", ""},        {"missing", ""},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(stringValueFromMap(m, key), want) << key;
  EXPECT_EQ(stringValueFromMap(json::Value(nullptr), "s"), "");
}

TEST(RedactURLPasswords, Texts) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://u:p@h/x", "https://u:***@h/x"},
      {"no url here", "no url here"},
      {"http://h:8080/x and ftp://a:b@c", "http://h:8080/x and ftp://a:***@c"},
      {"https://u@h", "https://u@h"},
      {"'https://u:p:q@h'", "'https://u:***@h'"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(redactURLPasswords(in), want) << in;
}

}  // namespace
}  // namespace velmorant::tray
