#include "download/mirrors.h"

#include "core/text.h"
#include "deploy/deployment.h"
#include "download/download.h"

namespace velmorant::download {

namespace {

std::optional<net::URL> parseTrimmed(std::string_view url) {
  auto parsed = net::parseURL(trimSpace(url));
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

bool isMirrorablePath(std::string_view escapedPath) {
  return hasPrefix(escapedPath, "/updates/") || hasPrefix(escapedPath, "/installers/");
}

}  // namespace

std::string velmorantMirrorURL(std::string_view url, std::string_view mirrorHost) {
  auto u = parseTrimmed(url);
  if (!u) return {};
  const auto& origin = deploy::current().origin;
  std::string host = toLowerASCII(u->hostname());
  if (host != origin.host && host != origin.ipv4) return {};
  if (!isMirrorablePath(u->escapedPath())) return {};
  u->scheme = "https";
  u->host = std::string(mirrorHost);
  return u->string();
}

std::string velmorantDirectIPURL(std::string_view url) {
  auto u = parseTrimmed(url);
  if (!u) return {};
  std::string host = toLowerASCII(u->hostname());
  for (const auto& row : deploy::current().gatewayHosts()) {
    if (host == row.host) {
      u->scheme = "https";
      u->host = std::string(row.ipv4);
      return u->string();
    }
  }
  return {};
}

std::vector<std::string> expandVelmorantMirrorURLs(const std::vector<std::string>& urls) {
  const auto& d = deploy::current();
  std::vector<std::string> out;
  for (const auto& raw : urls) {
    std::string url = trimmed(raw);
    if (url.empty()) continue;
    out.push_back(url);
    for (std::string_view mirror : {d.jakarta.host, d.moscow.host}) {
      std::string mirrored = velmorantMirrorURL(url, mirror);
      if (mirrored.empty()) continue;
      out.push_back(mirrored);
      if (std::string ip = velmorantDirectIPURL(mirrored); !ip.empty()) out.push_back(ip);
    }
    if (std::string ip = velmorantDirectIPURL(url); !ip.empty()) out.push_back(ip);
  }
  return out;
}

std::vector<std::string> velmorantURLCandidates(std::string_view url) {
  const auto& d = deploy::current();
  std::string jakarta = velmorantMirrorURL(url, d.jakarta.host);
  std::string moscow = velmorantMirrorURL(url, d.moscow.host);
  return uniqueNonEmptyStrings({std::string(url), jakarta, moscow, velmorantDirectIPURL(url),
                                velmorantDirectIPURL(jakarta), velmorantDirectIPURL(moscow)});
}

std::string velmorantTLSHostForIP(std::string_view address) {
  for (const auto& row : deploy::current().gatewayHosts()) {
    if (address == row.ipv4) return std::string(row.host);
  }
  return {};
}

DirectAddressRoute directAddressRoute(const net::URL& url) {
  DirectAddressRoute route;
  std::string host = url.hostname();
  if (!equalFoldASCII(url.scheme, "https") || !net::isIPLiteral(host)) return route;
  route.isAddress = true;
  route.address = host;
  route.hostName = velmorantTLSHostForIP(host);
  return route;
}

Result<net::Client> httpClientForVelmorantGET(const net::Request& request, Duration timeLimit) {
  net::Client client;
  client.timeout = timeLimit;
  auto u = net::parseURL(request.url);
  // An unparsable URL fails when it is sent, with the parser's error.
  if (!u) return client;
  DirectAddressRoute route = directAddressRoute(*u);
  if (!route.isAddress) return client;
  if (route.hostName.empty()) return errorf("no TLS host mapping for IP %s", route.address);
  client.serverName = route.hostName;
  return client;
}

}  // namespace velmorant::download
