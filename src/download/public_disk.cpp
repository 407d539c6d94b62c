#include "download/public_disk.h"

#include "core/json.h"
#include "core/stop.h"
#include "core/text.h"
#include "deploy/deployment.h"
#include "download/download.h"
#include "net/http.h"
#include "net/url.h"

namespace velmorant::download {

namespace {

struct publicDiskDownloadAnswer {
  std::string Href;
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("href", &publicDiskDownloadAnswer::Href));
  }
};

}  // namespace

bool isYandexPublicCandidate(std::string_view candidate) {
  std::string_view t = trimSpace(candidate);
  return hasPrefix(t, kYandexPublicPrefix) || hasPrefix(t, kYandexSchemePrefix);
}

std::string yandexPublicKeyFromCandidate(std::string_view candidate) {
  std::string_view t = trimSpace(candidate);
  std::string_view rest;
  if (hasPrefix(t, kYandexPublicPrefix)) {
    rest = t.substr(kYandexPublicPrefix.size());
  } else if (hasPrefix(t, kYandexSchemePrefix)) {
    rest = t.substr(kYandexSchemePrefix.size());
  } else {
    return {};
  }
  auto key = net::queryUnescape(rest);
  return key ? std::move(*key) : std::string(rest);
}

std::string yandexPublicCandidate(std::string_view key) {
  return std::string(kYandexPublicPrefix) + net::queryEscape(trimSpace(key));
}

Result<std::string> resolveYandexPublicDownloadURL(std::string_view key, Duration timeLimit,
                                                   const StopToken& stop) {
  std::string_view k = trimSpace(key);
  if (k.empty()) return Error::New("Yandex public key is empty");
  net::Request req;
  req.url = "https://" + std::string(deploy::current().publicDiskAPIHost) +
            "/v1/disk/public/resources/download?public_key=" + net::queryEscape(k);
  req.headers.push_back({"User-Agent", std::string(kInstallerUserAgent)});
  net::Client client;
  client.timeout = timeLimit;
  auto resp = client.send(req, {}, stop);
  if (!resp) return resp.error();
  if (resp->statusCode != 200) return errorf("Yandex public download resolver: %s", resp->status);
  publicDiskDownloadAnswer answer;
  if (Error e = json::decodeFirst(resp->body, answer)) return e;
  if (trimSpace(answer.Href).empty()) {
    return Error::New("Yandex public download resolver returned empty href");
  }
  return answer.Href;
}

}  // namespace velmorant::download
