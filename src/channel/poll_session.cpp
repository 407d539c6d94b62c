#include "channel/poll_session.h"

#include "core/text.h"
#include "net/http_date.h"

namespace velmorant::channel {

namespace {

std::string headerValue(const std::vector<net::Header>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (equalFoldASCII(h.name, name)) return h.value;
  }
  return {};
}

}  // namespace

PollSession::PollSession(PollOptions options) : options_(options) {}

std::vector<net::Header> PollSession::conditionalHeaders(const std::string& url) const {
  std::vector<net::Header> headers;
  if (!options_.conditional) return headers;
  std::lock_guard lock(mu_);
  auto it = verified_.find(url);
  if (it == verified_.end()) return headers;
  if (options_.validatorLifetime > Duration::zero() &&
      Clock::now() - it->second.keptAt >= options_.validatorLifetime) {
    return headers;
  }
  if (!it->second.etag.empty()) headers.push_back({"If-None-Match", it->second.etag});
  if (!it->second.lastModified.empty()) {
    headers.push_back({"If-Modified-Since", it->second.lastModified});
  }
  return headers;
}

std::optional<VerifiedManifest> PollSession::verified(const std::string& url) const {
  std::lock_guard lock(mu_);
  auto it = verified_.find(url);
  if (it == verified_.end()) return std::nullopt;
  return it->second;
}

void PollSession::keepVerified(const std::string& url,
                               const std::vector<net::Header>& answerHeaders, std::string manifest,
                               std::string signature) {
  if (!options_.conditional) return;
  VerifiedManifest kept{std::move(manifest), std::move(signature),
                        std::string(trimSpace(headerValue(answerHeaders, "ETag"))),
                        std::string(trimSpace(headerValue(answerHeaders, "Last-Modified"))),
                        Clock::now()};
  // A weak ETag ("W/...") may by its definition stand for two contents.
  if (hasPrefix(kept.etag, "W/")) kept.etag.clear();
  if (!kept.lastModified.empty()) {
    auto modified = net::parseHTTPDate(kept.lastModified);
    auto date = net::parseHTTPDate(headerValue(answerHeaders, "Date"));
    if (!modified || !date || *date - *modified < std::chrono::seconds(1)) {
      kept.etag.clear();
      kept.lastModified.clear();
    }
  }
  std::lock_guard lock(mu_);
  if (kept.etag.empty() && kept.lastModified.empty()) {
    verified_.erase(url);
  } else {
    verified_[url] = std::move(kept);
  }
}

void PollSession::forget(const std::string& url) {
  std::lock_guard lock(mu_);
  verified_.erase(url);
}

void PollSession::noteAnswer(const std::string& server, int status,
                             const std::vector<net::Header>& answerHeaders) {
  if (!options_.honourRetryAfter || (status != 503 && status != 429)) return;
  auto date = net::parseHTTPDate(headerValue(answerHeaders, "Date"));
  auto delay = net::parseRetryAfter(
      headerValue(answerHeaders, "Retry-After"),
      date ? *date : std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  if (!delay || delay->count() <= 0) return;
  // Compared in seconds: a delay of years is held to the cap, never
  // converted to a count that overflows.
  const Duration wait =
      *delay >= std::chrono::ceil<std::chrono::seconds>(options_.retryAfterCap)
          ? options_.retryAfterCap
          : Duration(*delay);
  std::lock_guard lock(mu_);
  leftAlone_[toLowerASCII(server)] = Clock::now() + wait;
}

std::optional<Duration> PollSession::leftAlone(const std::string& server) const {
  std::lock_guard lock(mu_);
  auto it = leftAlone_.find(toLowerASCII(server));
  if (it == leftAlone_.end()) return std::nullopt;
  auto left = it->second - Clock::now();
  if (left <= Duration::zero()) return std::nullopt;
  return left;
}

}  // namespace velmorant::channel
