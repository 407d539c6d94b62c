/*
 * Builds, completes, reads and writes the web application's JSON settings. A new record comes from
 * DefaultConfig, while a record read by Load or handed to Save goes through applyDefaults, so both
 * directions end with the same gaps filled. EnsureDefault ties the parts together for a directory
 * without a settings file: it takes the login name, builds the defaults and saves them. Host names
 * are taken from the current deployment at each call, and the file keeps no state of its own
 * between calls.
 */
#include "webservercfg/config.h"

#include <pwd.h>
#include <unistd.h>

#include "core/files.h"
#include "core/format.h"
#include "core/path.h"
#include "deploy/deployment.h"

namespace velmorant::webservercfg {

namespace {

// Load and EnsureDefault join this name to a directory, whereas Save expects the full file path.
constexpr const char* kFileName = "webserver.json";

// The result has no trailing slash, so whatever is appended must begin with one, as the
// "/updates/..." paths do.
std::string httpsBase(std::string_view host) { return "https://" + std::string(host); }

}  // namespace

std::string originBaseURL() { return httpsBase(deploy::current().origin.host); }

// The origin entry must stay first: DefaultConfig takes element 0 as the gateway base URL.
std::vector<GatewayEndpointConfig> defaultGatewayEndpoints() {
  const auto& d = deploy::current();
  return {
      {"origin", "Europe / Origin", "eu", httpsBase(d.origin.host), 100},
      {"jakarta", "Jakarta", "id", httpsBase(d.jakarta.host), 200},
      {"moscow001", "Moscow 001", "ru-msk", httpsBase(d.moscow.host), 300},
  };
}

Config DefaultConfig(const std::string& userName) {
  Config c;
  c.Host = "127.0.0.1";
  c.Port = 7332;
  c.DashboardPath = "/webserver/";
  c.GatewayEndpointsList = defaultGatewayEndpoints();
  // Reads through the optional, so the list has to be assigned before this line and must not be
  // empty.
  c.GatewayBaseURL = (*c.GatewayEndpointsList)[0].BaseURL;
  // A list that is set but empty, which compares unequal to an unset one. applyDefaults has no
  // rule for media roots and leaves either form as it is.
  c.MediaRoots = std::vector<std::string>{};
  c.UserName = userName.empty() ? "user" : userName;
  c.SyncRoots = std::vector<std::string>{"."};
  c.TorrentIgnoreFile = "webserver.torrentignore";
  c.Torrent.Enabled = false;
  c.Torrent.Seed = false;
  c.Torrent.TorrentFile = "webserver.torrent";
  c.Torrent.ChannelFile = "channel.json";
  c.Torrent.ListenPort = 42069;
  c.Torrent.PollSeconds = 15;
  c.Torrent.NoDHT = true;
  c.Updates.Enabled = true;
  c.Updates.ChannelURL = c.GatewayBaseURL + "/updates/velmorant-node-channel.json";
  c.Updates.PollSeconds = 10;
  c.DaemonUpdates.Enabled = true;
  c.DaemonUpdates.ChannelURL = c.GatewayBaseURL + "/updates/velmorant-daemon-channel.json";
  c.DaemonUpdates.PollSeconds = 30;
  return c;
}

// Fills empty and zero fields and keeps other values, except for poll intervals outside their
// range. A second run changes nothing more, so a record that was loaded and is then saved comes
// out the same. The user name and media roots are not completed here.
void Config::applyDefaults() {
  if (Host.empty()) Host = "127.0.0.1";
  if (Port == 0) Port = 7332;
  if (DashboardPath.empty()) DashboardPath = "/webserver/";
  // The origin endpoint's base URL is the default endpoint's, whatever the
  // file lists: the completion rules fill in the deployment's values.
  const std::string origin = originBaseURL();
  if (GatewayBaseURL.empty()) GatewayBaseURL = origin;
  // An unset list and an empty one are treated alike; a list with at least one entry is kept whole
  // and not merged with the defaults.
  if (!GatewayEndpointsList || GatewayEndpointsList->empty()) {
    GatewayEndpointsList = defaultGatewayEndpoints();
  }
  if (!SyncRoots || SyncRoots->empty()) SyncRoots = std::vector<std::string>{"."};
  if (TorrentIgnoreFile.empty()) TorrentIgnoreFile = "webserver.torrentignore";
  if (Torrent.TorrentFile.empty()) Torrent.TorrentFile = "webserver.torrent";
  if (Torrent.ChannelFile.empty()) Torrent.ChannelFile = "channel.json";
  if (Torrent.ListenPort == 0) Torrent.ListenPort = 42069;
  // This interval has a lower bound but no upper one: 0 becomes 15, while 3600 stays 3600.
  if (Torrent.PollSeconds <= 0) Torrent.PollSeconds = 15;
  if (Updates.ChannelURL.empty()) {
    Updates.ChannelURL = origin + "/updates/velmorant-node-channel.json";
    // Enabled is set together with the address: a file with false and no address comes out
    // enabled, whereas false beside a given address is kept.
    Updates.Enabled = true;
  }
  // Ten seconds is both the default and the longest interval: 60 becomes 10, 3 stays 3. The daemon
  // channel below works the same way with 30.
  if (Updates.PollSeconds <= 0 || Updates.PollSeconds > 10) Updates.PollSeconds = 10;
  if (DaemonUpdates.ChannelURL.empty()) {
    DaemonUpdates.ChannelURL = origin + "/updates/velmorant-daemon-channel.json";
    DaemonUpdates.Enabled = true;
  }
  if (DaemonUpdates.PollSeconds <= 0 || DaemonUpdates.PollSeconds > 30) {
    DaemonUpdates.PollSeconds = 30;
  }
}

// A missing file is an error like any other read failure; creating one is left to EnsureDefault.
Result<Config> Load(const std::string& dir) {
  auto data = readFile(joinPath(dir, kFileName));
  if (!data) return data.error();
  std::string_view text = *data;
  // Skips a UTF-8 byte order mark, which some editors put at the start of a file and which is not
  // part of the JSON. The view points into data, so data must stay alive until decoding is done.
  if (text.size() > 2 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  Config cfg;
  if (Error e = json::decode(text, cfg)) return e;
  cfg.applyDefaults();
  return cfg;
}

Error Save(const std::string& filePath, const Config& cfg) {
  // Completes a copy, so the caller's record keeps its gaps even though the file does not.
  Config completed = cfg;
  completed.applyDefaults();
  std::string text = json::encode(completed);
  auto written = writeFileDurably(filePath, text, kFileMode);
  if (written.stage == DurableWriteStage::WriteTemp) return written.error;
  if (written.stage == DurableWriteStage::Rename)
    return errorf("rename webserver.json: %w", written.error);
  return {};
}

// Asks the user database for the real user id, not the environment, so a changed USER variable has
// no effect.
std::string currentLoginNameOrUser() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no size, and 16384 bytes are used then. The strings of
  // the entry are stored in this buffer.
  std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 when the id has no entry and then leaves found null, so both tests
  // are needed before the name is read. The return copies the name out before the buffer goes
  // away.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
      found->pw_name && *found->pw_name) {
    return found->pw_name;
  }
  return "user";
}

// Whatever already bears the name is left alone, without being read or completed.
Error EnsureDefault(const std::string& dir) {
  std::string path = joinPath(dir, kFileName);
  auto st = statPath(path);
  if (st) return {};
  // Only "does not exist" leads to writing. Another failure, such as a denied directory, says
  // nothing about whether a file is there, so it is returned instead of risking an overwrite.
  if (!st.error().isNotExist()) return st.error();
  return Save(path, DefaultConfig(currentLoginNameOrUser()));
}

}  // namespace velmorant::webservercfg
