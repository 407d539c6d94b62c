/*
 * Checks how the tray picks the servers to measure, turns the results into one menu line, and
 * reports a base URL with nothing in it.
 */
#include "tray/latency.h"

#include <gtest/gtest.h>

namespace velmorant::tray {
namespace {

using namespace std::chrono_literals;

// Reduces targets to pairs, which vectors can compare and GoogleTest can print.
std::vector<std::pair<std::string, std::string>> flat(const std::vector<trayLatencyTarget>& ts) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& t : ts) out.emplace_back(t.Label, t.BaseURL);
  return out;
}

TEST(TrayLatencyTargets, BuiltInAndConfigured) {
  webservercfg::Config cfg;
  using V = std::vector<std::pair<std::string, std::string>>;
  // The loopback deployment's hosts.
  const V builtIn{{"EU", "https://velmorant.test"},
                  {"Jakarta", "https://jakarta.velmorant.test"},
                  {"Moscow", "https://moscow001.velmorant.test"}};
  EXPECT_EQ(flat(trayLatencyTargets(cfg)), builtIn);

  // Keys match without regard to case or outer blanks, and an unknown key is dropped. A blank URL
  // keeps the built-in one, the later of two entries for one key wins, and the order stays that of
  // the built-in list.
  cfg.GatewayEndpointsList = std::vector<webservercfg::GatewayEndpointConfig>{
      {" Jakarta ", "", "", " http://127.0.0.1:9/ ", 0},
      {"unknown", "", "", "http://x", 0},
      {"moscow001", "", "", "   ", 0},
      {"ORIGIN", "", "", "http://first", 0},
      {"origin", "", "", "http://second", 0},
  };
  EXPECT_EQ(flat(trayLatencyTargets(cfg)), (V{{"EU", "http://second"},
                                              {"Jakarta", "http://127.0.0.1:9/"},
                                              {"Moscow", "https://moscow001.velmorant.test"}}));
}

TEST(FormatTrayLatencyTitle, Lines) {
  EXPECT_EQ(formatTrayLatencyTitle({}), "Серверы: нет данных");
  EXPECT_EQ(formatTrayLatencyTitle(
                {{"EU", 45ms, ""}, {"Jakarta", 0ns, "timeout"}, {"Moscow", 0ns, "offline"}}),
            "Серверы: EU 45 ms | Jakarta timeout | Moscow offline");
  // Fractions are cut, not rounded: 87900 us gives 87. The 400 us would give 0 and is shown as 1.
  EXPECT_EQ(formatTrayLatencyTitle({{"EU", 400us, ""}, {"Jakarta", 87900us, ""}}),
            "Серверы: EU 1 ms | Jakarta 87 ms");
}

TEST(ProbeTrayLatency, NothingLeftOfTheBaseURLIsOffline) {
  // Without its blanks and slashes this URL is empty.
  auto r = probeTrayLatency("EU", " /// ");
  EXPECT_EQ(r.ErrorKey, "offline");
  EXPECT_EQ(r.Latency, 0ns);
}

}  // namespace
}  // namespace velmorant::tray
