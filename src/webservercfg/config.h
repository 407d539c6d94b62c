// The web application's configuration file, WEBSERVER/webserver.json: the
// record, its defaults and completion rules, loading and saving.
// Functions may block on file I/O; any thread; a Config is a plain value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace velmorant::webservercfg {

using StringList = std::optional<std::vector<std::string>>;

struct GatewayEndpointConfig {
  std::string GatewayKey;
  std::string GatewayName;
  std::string GatewayRegion;
  std::string BaseURL;
  std::int64_t Priority = 0;

  static constexpr auto jsonFields() {
    using G = GatewayEndpointConfig;
    return std::make_tuple(json::field("gateway_key_string", &G::GatewayKey),
                           json::field("gateway_name_string", &G::GatewayName),
                           json::field("gateway_region_string", &G::GatewayRegion),
                           json::field("base_url_string", &G::BaseURL),
                           json::field("priority_int", &G::Priority));
  }
  bool operator==(const GatewayEndpointConfig&) const = default;
};

struct TorrentConfig {
  bool Enabled = false;
  bool Seed = false;
  std::string TorrentFile;
  std::string ChannelFile;
  std::int64_t ListenPort = 0;
  StringList BootstrapPeers;
  std::int64_t PollSeconds = 0;
  bool NoDHT = false;

  static constexpr auto jsonFields() {
    using T = TorrentConfig;
    return std::make_tuple(
        json::field("enabled", &T::Enabled), json::field("seed", &T::Seed),
        json::field("torrent_file", &T::TorrentFile), json::field("channel_file", &T::ChannelFile),
        json::field("listen_port", &T::ListenPort),
        json::field("bootstrap_peers", &T::BootstrapPeers),
        json::field("poll_seconds", &T::PollSeconds), json::field("no_dht", &T::NoDHT));
  }
  bool operator==(const TorrentConfig&) const = default;
};

// The same three keys serve the payload channel and the daemon channel.
struct UpdatesConfig {
  bool Enabled = false;
  std::string ChannelURL;
  std::int64_t PollSeconds = 0;

  static constexpr auto jsonFields() {
    using U = UpdatesConfig;
    return std::make_tuple(json::field("enabled", &U::Enabled),
                           json::field("channel_url_string", &U::ChannelURL),
                           json::field("poll_seconds_int", &U::PollSeconds));
  }
  bool operator==(const UpdatesConfig&) const = default;
};
using DaemonUpdatesConfig = UpdatesConfig;

struct Config {
  std::string Host;
  std::int64_t Port = 0;
  std::string DashboardPath;
  std::string GatewayBaseURL;
  std::optional<std::vector<GatewayEndpointConfig>> GatewayEndpointsList;
  StringList MediaRoots;
  std::string UserName;
  StringList SyncRoots;
  std::string TorrentIgnoreFile;
  TorrentConfig Torrent;
  UpdatesConfig Updates;
  DaemonUpdatesConfig DaemonUpdates;

  static constexpr auto jsonFields() {
    using C = Config;
    return std::make_tuple(json::field("host", &C::Host), json::field("port", &C::Port),
                           json::field("dashboard_path", &C::DashboardPath),
                           json::field("gateway_base_url_string", &C::GatewayBaseURL),
                           json::field("gateway_endpoints_list", &C::GatewayEndpointsList),
                           json::field("media_roots", &C::MediaRoots),
                           json::field("user_name", &C::UserName),
                           json::field("sync_roots", &C::SyncRoots),
                           json::field("torrent_ignore_file", &C::TorrentIgnoreFile),
                           json::field("torrent", &C::Torrent), json::field("updates", &C::Updates),
                           json::field("daemon_updates", &C::DaemonUpdates));
  }
  bool operator==(const Config&) const = default;

  // The completion rules, in place, in the order of the defaults table.
  void applyDefaults();
};

// The three default gateway endpoints (origin, Jakarta, Moscow) of this deployment.
std::vector<GatewayEndpointConfig> defaultGatewayEndpoints();
// "https://" and the origin host name: no path, no trailing slash.
std::string originBaseURL();

Config DefaultConfig(const std::string& userName);

// Creates webserver.json in the directory when nothing of that name exists.
Error EnsureDefault(const std::string& dir);
// Reads webserver.json of the directory; on error the configuration is all empty.
Result<Config> Load(const std::string& dir);
// Writes the configuration (completed) to the file path through a temporary file.
Error Save(const std::string& filePath, const Config& cfg);

// The current user's login name, or "user" when it cannot be determined.
std::string currentLoginNameOrUser();

}  // namespace velmorant::webservercfg
