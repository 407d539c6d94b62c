// The diagnostic report: one JSON document about this installation (versions,
// the web application's status, the configuration and state files as
// stored, the end of the daemon log), posted to the product site's reports
// API, which answers with the stored report's identifier.
//
// Secrets never leave in the clear: a password in any URL (also inside a
// text or the log tail) and the value of any key whose name has password,
// secret, token or key as a whole word ("db_password", "apiKey") are sent as
// "***"; nothing else is hidden ("max_tokens" stays).
//
// Functions block on file reads, sendDaemonReport also on one health check
// and the POST (15 s at most); any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/format.h"
#include "core/json.h"
#include "core/stop.h"
#include "webservercfg/config.h"

namespace velmorant::tray {

using namespace std::chrono_literals;

// https://<product site>/reports and the report API's address.
std::string reportsPageURL();
std::string reportsCreateURL();

// The file as a JSON object (null for a file holding null); {"error_string":
// the error's text} when it cannot be read or is not a JSON object.
json::Value readJSONFileObject(const std::string& path);

// The last maxBytes of the file (all of it when smaller), raw; the error's
// text when the file cannot be read.
std::string readFileTailString(const std::string& path, std::int64_t maxBytes);
// The same for the daemon log: when the file is shorter than maxBytes since a
// rotation, the rest comes from the end of PATH.1.
std::string daemonLogTailString(const std::string& path, std::int64_t maxBytes);

// The value's printed form: a text as it is, a number as the shortest
// decimal that reads back to it (1e+06 from a million up), true or false;
// "" for a missing key, null or a value that is not an object member.
std::string stringValueFromMap(const json::Value& object, std::string_view key);

// Passwords in URLs inside the text ("scheme://user:password@host") as "***".
std::string redactURLPasswords(std::string_view text);
// The document with secrets hidden: every text through redactURLPasswords,
// and the value (of any form but null) of a key named as a secret as "***".
// A key's words are split at "_", "-", ".", digits and camelCase; the
// suffix "_by_key" (an object keyed by name) is not one of them.
json::Value redactSecrets(json::Value v);

struct ReportSettings {
  Duration timeout = 15s;
  Duration healthTimeout = 2s;
  std::int64_t logTailBytes = 98304;
  std::size_t answerCap = 1 << 20;
};

// The report document, secrets hidden; webserverStatus is "online" or
// "offline".
json::Value buildDaemonReport(const std::string& root, const std::string& daemonLogPath,
                              const webservercfg::Config& cfg, const std::string& webserverStatus,
                              const ReportSettings& settings = {});

// Builds the report (one health check of the web application), posts it and
// answers the report identifier. Errors: the transport's, "report server
// status %d: %s" for a non-2xx answer, the decode error of a 2xx answer that
// is not one JSON object with nothing after it, "report server response has
// no report_id_string".
Result<std::string> sendDaemonReport(const std::string& root, const std::string& daemonLogPath,
                                     const webservercfg::Config& cfg,
                                     const ReportSettings& settings = {},
                                     const StopToken& stop = {});

}  // namespace velmorant::tray
