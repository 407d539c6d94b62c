// An install root for the tray's tests: the install record, the runtime
// state documents and applied versions written as the daemon's workers
// would, and a configuration whose web application and gateways answer
// nothing (ports where nobody listens), so no test waits on the network.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "core/files.h"
#include "layout/install_record.h"
#include "layout/paths.h"
#include "layout/state.h"
#include "testutil/eventually.h"
#include "testutil/tempdir.h"
#include "testutil/webapp.h"
#include "webservercfg/config.h"

namespace velmorant::tray::test {

using velmorant::test::eventually;

class TrayRoot : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(mkdirAll(layout::runtimeDir(root))); }

  void writeInstall(const std::string& installerVersion = "2", const std::string& kind = "system",
                    const std::string& pythonVersion = "Python 3.11.2",
                    std::optional<bool> autostart = {}) {
    ASSERT_FALSE(
        layout::writeInstallJSON(root, root, installerVersion, kind, pythonVersion, autostart));
  }
  void writeRuntime(std::string_view name, const std::string& text) {
    ASSERT_FALSE(writeFile(layout::runtimeFile(root, name), text));
  }
  void writeApplied(std::string_view name, std::int64_t v) {
    ASSERT_FALSE(layout::writeAppliedVersionFile(layout::runtimeFile(root, name), v));
  }
  // An updater's document with the given status and versions.
  void writeUpdateState(std::string_view name, const std::string& status, std::int64_t version,
                        std::int64_t available = 0, const std::string& error = "") {
    layout::UpdateStateDocument doc{status, version, available, "detail", error, "now"};
    layout::writeUpdateStateDocument(layout::runtimeFile(root, name), doc, nullptr, "test");
  }

  // The web application and every gateway on ports where nobody listens.
  static webservercfg::Config quietConfig() {
    webservercfg::Config cfg = webservercfg::DefaultConfig("tester");
    cfg.Host = "127.0.0.1";
    cfg.Port = velmorant::test::freeTcpPort();
    std::vector<webservercfg::GatewayEndpointConfig> gateways;
    for (const char* key : {"origin", "jakarta", "moscow001"}) {
      gateways.push_back(
          {key, "", "", "http://127.0.0.1:" + std::to_string(velmorant::test::freeTcpPort()), 0});
    }
    cfg.GatewayEndpointsList = gateways;
    return cfg;
  }

  velmorant::test::TempDir dir;
  std::string root = dir.path("root");
};

}  // namespace velmorant::tray::test
