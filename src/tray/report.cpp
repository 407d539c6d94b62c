#include "tray/report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "core/files.h"
#include "core/stop.h"
#include "core/text.h"
#include "deploy/deployment.h"
#include "layout/paths.h"
#include "layout/state.h"
#include "net/http.h"
#include "platform/platform.h"
#include "tray/status.h"
#include "webstatus/webstatus.h"

namespace velmorant::tray {

namespace {

constexpr std::string_view kRedacted = "***";

// The words of a key name: runs of letters, split at every other character
// ("_", "-", ".", digits) and where camelCase starts a word ("apiKey",
// "APIKey" and "api_key" are all "api" and "key"). The system's own suffix
// "_by_key" (an object keyed by name) names the value's form, not its
// meaning, and is no word of it.
std::vector<std::string> keyWords(std::string_view key) {
  auto isUpper = [](char c) { return c >= 'A' && c <= 'Z'; };
  auto isLower = [](char c) { return c >= 'a' && c <= 'z'; };
  std::vector<std::string> words;
  std::string word;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (!isUpper(c) && !isLower(c)) {
      if (!word.empty()) words.push_back(toLowerASCII(word));
      word.clear();
      continue;
    }
    const bool startsWord =
        !word.empty() && isUpper(c) &&
        (isLower(word.back()) || (i + 1 < key.size() && isLower(key[i + 1])));
    if (startsWord) {
      words.push_back(toLowerASCII(word));
      word.clear();
    }
    word += c;
  }
  if (!word.empty()) words.push_back(toLowerASCII(word));
  if (words.size() > 2 && words[words.size() - 2] == "by" && words.back() == "key") {
    words.resize(words.size() - 2);
  }
  return words;
}

// Whether a key names a secret: one of its words is password, secret, token
// or key. Nothing else: "max_tokens" or "keyboard" are no secrets.
bool isSecretKey(std::string_view key) {
  static constexpr std::string_view kSecretWords[] = {"password", "secret", "token", "key"};
  for (const std::string& w : keyWords(key)) {
    if (std::find(std::begin(kSecretWords), std::end(kSecretWords), w) != std::end(kSecretWords)) {
      return true;
    }
  }
  return false;
}

json::Value errorObject(const Error& e) {
  json::Value v = json::Value::object();
  v["error_string"] = e.text();
  return v;
}

}  // namespace

std::string reportsPageURL() { return std::string(deploy::current().productSite) + "/reports"; }

std::string reportsCreateURL() {
  return std::string(deploy::current().productSite) + "/api-velmorant/reports/create";
}

json::Value readJSONFileObject(const std::string& path) {
  auto data = readFile(path);
  if (!data) return errorObject(data.error());
  auto parsed = json::parse(*data);
  if (!parsed) return errorObject(parsed.error());
  if (parsed->is_null() || parsed->is_object()) return *parsed;
  return errorObject(json::typeMismatch(*parsed, "map[string]interface {}", ""));
}

std::string readFileTailString(const std::string& path, std::int64_t maxBytes) {
  auto f = openFile(path, O_RDONLY | O_CLOEXEC);
  if (!f) return f.error().text();
  struct stat st {};
  if (::fstat(f->get(), &st) != 0) return Error::Sys("stat", path, errno).text();
  std::int64_t size = st.st_size;
  std::int64_t offset = size > maxBytes ? size - maxBytes : 0;
  if (::lseek(f->get(), offset, SEEK_SET) < 0) return Error::Sys("seek", path, errno).text();
  std::string out;
  out.resize(static_cast<std::size_t>(size - offset));
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(f->get(), out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::Sys("read", path, errno).text();
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

std::string daemonLogTailString(const std::string& path, std::int64_t maxBytes) {
  std::string tail = readFileTailString(path, maxBytes);
  auto st = statPath(path);
  const std::string previous = path + ".1";
  if (!st || st->st_size >= maxBytes || !pathExists(previous)) return tail;
  return readFileTailString(previous, maxBytes - static_cast<std::int64_t>(tail.size())) + tail;
}

std::string stringValueFromMap(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_boolean()) return it->get<bool>() ? "true" : "false";
  if (it->is_number()) return formatFloat(it->get<double>());
  return json::dump(*it);
}

std::string redactURLPasswords(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t scheme = text.find("://", pos);
    if (scheme == std::string_view::npos) break;
    std::size_t start = scheme + 3;
    std::size_t end = start;
    while (end < text.size() &&
           std::string_view("/?#\"' \t\r\n<>").find(text[end]) == std::string_view::npos) {
      ++end;
    }
    std::string_view authority = text.substr(start, end - start);
    std::size_t at = authority.rfind('@');
    std::size_t colon = at == std::string_view::npos ? at : authority.find(':');
    out.append(text.substr(pos, start - pos));
    if (colon != std::string_view::npos && colon < at) {
      out.append(authority.substr(0, colon + 1));
      out.append(kRedacted);
      out.append(authority.substr(at));
    } else {
      out.append(authority);
    }
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

json::Value redactSecrets(json::Value v) {
  if (v.is_string()) return redactURLPasswords(v.get<std::string>());
  if (v.is_array()) {
    for (auto& e : v) e = redactSecrets(std::move(e));
  } else if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (isSecretKey(it.key()) && !it->is_null()) {
        *it = kRedacted;
      } else {
        *it = redactSecrets(std::move(*it));
      }
    }
  }
  return v;
}

json::Value buildDaemonReport(const std::string& root, const std::string& daemonLogPath,
                              const webservercfg::Config& cfg, const std::string& webserverStatus,
                              const ReportSettings& settings) {
  const json::Value stored = readJSONFileObject(layout::webserverConfigPath(root));
  std::string nodeName = trimmed(stringValueFromMap(stored, "node_name_string"));
  if (nodeName.empty()) nodeName = trimmed(cfg.UserName);
  if (nodeName.empty()) nodeName = "Velmorant Desktop Node";
  std::string nodeID = trimmed(stringValueFromMap(stored, "node_id_string"));
  if (nodeID.empty()) nodeID = trimmed(stringValueFromMap(stored, "node_machine_id_string"));

  const std::int64_t daemonVersion = layout::readDaemonVersionInt(root);
  const std::int64_t webVersion = layout::readWebserverVersionInt(root);
  auto runtimeDoc = [&](std::string_view name) {
    return readJSONFileObject(layout::runtimeFile(root, name));
  };

  json::Value payload = json::Value::object();
  payload["os_string"] = platform::osName();
  payload["arch_string"] = platform::archName();
  payload["install_root_string"] = root;
  payload["dashboard_url_string"] = webstatus::dashboardURLFromConfig(cfg);
  payload["webserver_health_url_string"] = webstatus::webserverHealthURLFromConfig(cfg);
  payload["webserver_config_by_key"] = stored;
  payload["install_json_by_key"] = readJSONFileObject(layout::installJSONPath(root));
  payload["webserver_state_by_key"] = runtimeDoc(layout::kWebserverStateFile);
  payload["update_state_by_key"] = runtimeDoc(layout::kUpdateStateFile);
  payload["daemon_update_state_by_key"] = runtimeDoc(layout::kDaemonUpdateStateFile);
  payload["applied_webserver_version_int"] = webVersion;
  payload["applied_daemon_version_int"] = daemonVersion;
  payload["daemon_log_tail_string"] = daemonLogTailString(daemonLogPath, settings.logTailBytes);

  json::Value doc = json::Value::object();
  doc["source_string"] = "daemon";
  doc["node_name_string"] = nodeName;
  doc["node_id_string"] = nodeID;
  doc["daemon_version_string"] = formatSemVer(daemonVersion);
  doc["webserver_version_string"] = formatSemVer(webVersion);
  doc["webserver_status_string"] = webserverStatus;
  doc["title_string"] = "Daemon diagnostic report";
  doc["summary_string"] =
      velmorant::format("Daemon %s reports local webserver %s, webserver payload %s.",
                        formatSemVer(daemonVersion), webserverStatus, formatSemVer(webVersion));
  doc["payload_by_key"] = std::move(payload);
  return redactSecrets(std::move(doc));
}

Result<std::string> sendDaemonReport(const std::string& root, const std::string& daemonLogPath,
                                     const webservercfg::Config& cfg,
                                     const ReportSettings& settings, const StopToken& stop) {
  const std::string status =
      webstatus::localWebserverStatusString(cfg, settings.healthTimeout, stop);
  // The writer cannot fail: invalid UTF-8 (a log tail cut inside a
  // character) is written as U+FFFD.
  std::string body = json::dump(buildDaemonReport(root, daemonLogPath, cfg, status, settings));

  net::Client client;
  client.timeout = settings.timeout;
  net::Request req;
  req.method = "POST";
  req.url = reportsCreateURL();
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = std::move(body);

  std::string answer;
  const Error enough = Error::New("report answer limit reached");
  net::ResponseHandler handler;
  handler.onBody = [&](std::string_view chunk) -> Error {
    answer.append(chunk.substr(0, settings.answerCap - answer.size()));
    return answer.size() >= settings.answerCap ? enough : Error();
  };
  int code = 0;
  handler.onHead = [&](const net::Response& head) -> Error {
    code = head.statusCode;
    return {};
  };
  auto res = client.send(req, handler, stop);
  if (!res && res.error().text() != enough.text()) return res.error();

  if (code < 200 || code > 299) {
    return errorf("report server status %d: %s", code, trimmed(answer));
  }
  // One JSON object and nothing after it.
  auto parsed = json::parse(answer);
  if (!parsed) return parsed.error();
  const Error noID = Error::New("report server response has no report_id_string");
  if (parsed->is_null()) return noID;
  if (!parsed->is_object()) return json::typeMismatch(*parsed, "map[string]interface {}", "");
  auto report = parsed->find("report_by_key");
  if (report == parsed->end() || !report->is_object()) return noID;
  auto id = report->find("report_id_string");
  if (id == report->end() || !id->is_string()) return noID;
  std::string value = id->get<std::string>();
  if (trimSpace(value).empty()) return noID;
  return value;
}

}  // namespace velmorant::tray
