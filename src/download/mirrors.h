// Mirror and direct-address rules shared by the installer's downloads and the
// two updaters: re-hosting an origin URL on the gateways, replacing a host
// name by its fixed address, and sending a request to such an address while
// presenting the host name (TLS server name, Host header, certificate check).
// The gateway host table is the deployment's (deploy::current()).
// Pure text work except httpClientForVelmorantGET; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/format.h"
#include "net/http.h"
#include "net/url.h"

namespace velmorant::download {

// The URL re-hosted on mirrorHost (https, no port; user information, path,
// query and fragment kept), or "" when the URL is not on the origin (name or
// address) or its escaped path is not under /updates/ or /installers/.
std::string velmorantMirrorURL(std::string_view url, std::string_view mirrorHost);

// The URL with its table host name replaced by that host's address (https,
// no port), or "" when the host is not one of the table's names.
std::string velmorantDirectIPURL(std::string_view url);

// The installer's expansion: per element, itself, the Jakarta mirror URL and
// its address form, the Moscow mirror URL and its address form, its own
// address form (empty forms left out). Blank elements are skipped;
// duplicates stay.
std::vector<std::string> expandVelmorantMirrorURLs(const std::vector<std::string>& urls);

// The updaters' candidates for one URL: the URL, Jakarta, Moscow, its own
// address form, Jakarta's address form, Moscow's address form; blanks and
// later duplicates removed.
std::vector<std::string> velmorantURLCandidates(std::string_view url);

// The table's host name for an address written exactly as in the table, or "".
std::string velmorantTLSHostForIP(std::string_view address);

// How a parsed URL is to be sent under the direct-address rule.
struct DirectAddressRoute {
  bool isAddress = false;  // https with a literal IP address as host
  std::string address;     // that address, without brackets or port
  std::string hostName;    // the table's name for it; "" when the table has none
};
DirectAddressRoute directAddressRoute(const net::URL& url);

// The client for one updater request: a request to a mapped address gets a
// client that presents the table's host name; an unmapped address fails with
// "no TLS host mapping for IP %s"; anything else gets a plain client. Both
// with the given time limit.
Result<net::Client> httpClientForVelmorantGET(const net::Request& request, Duration timeLimit);

}  // namespace velmorant::download
