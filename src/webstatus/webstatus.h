// The local web application seen from outside: its addresses, derived from
// its configuration, and one health check. Shared by the supervisor, which
// keeps the application running, and the tray and the diagnostic report,
// which show its state. Pure functions except the health check; any thread.
#pragma once

#include <chrono>
#include <string>

#include "core/error.h"
#include "core/format.h"
#include "core/stop.h"
#include "webservercfg/config.h"

namespace velmorant::webstatus {

// http://HOST:PORT/PATH with the host and path trimmed (an IPv6 host in
// brackets), "/" put in front of a path without one, and only a zero port
// replaced.
std::string dashboardURLFromConfig(const webservercfg::Config& cfg);
// The dashboard address without trailing "/" followed by "/health".
std::string webserverHealthURLFromConfig(const webservercfg::Config& cfg);

// Where the web application listens: "host" trimmed ("127.0.0.1" when empty)
// and "port" (7332 when 0). Values that cannot work give an error naming the
// key and the value: a port outside 1..65535, a host that is no IPv4 or IPv6
// address (a name may resolve to several addresses, and the port test, the
// web application and the health check would each pick their own).
struct ListenAddress {
  std::string host;
  std::int64_t port = 0;
};
Result<ListenAddress> webserverListenAddress(const webservercfg::Config& cfg);

// One health check: "online" when GET on the health address answers 200 with
// a JSON object whose "ok_bool" is true within the first 4096 bytes, within
// the time limit; "offline" otherwise (also when stop is requested first).
// Blocks up to the limit.
std::string localWebserverStatusString(const webservercfg::Config& cfg,
                                       Duration timeout = std::chrono::seconds(2),
                                       const StopToken& stop = {});

}  // namespace velmorant::webstatus
