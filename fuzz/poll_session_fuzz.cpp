// An answer's status and headers as the poll session takes them (the
// validators it keeps, the Retry-After it honours): whatever a server sends,
// validators are kept only with a date at least a second after the change
// they describe (or as a strong ETag alone), a weak ETag never, what is asked
// conditionally is what was kept, and no server is left alone past the cap.
//
// Input: the status code on the first line, then "Name: value" lines.
#include <chrono>

#include "channel/poll_session.h"
#include "core/text.h"
#include "fuzz.h"
#include "net/http_date.h"

using namespace velmorant;
using namespace std::chrono_literals;

namespace {

std::string headerValue(const std::vector<net::Header>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (equalFoldASCII(h.name, name)) return std::string(trimSpace(h.value));
  }
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> lines = fuzz::splitLines(fuzz::asText(data, size));
  if (lines.empty()) return 0;
  const int status = static_cast<int>(parseDecimalInt64(trimSpace(lines[0])).value_or(0) % 1000);
  std::vector<net::Header> headers;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::size_t colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    headers.push_back({lines[i].substr(0, colon), lines[i].substr(colon + 1)});
  }

  const std::string url = "https://velmorant.test/updates/velmorant-node-channel.json";
  channel::PollOptions options;
  options.retryAfterCap = 10min;
  channel::PollSession session(options);
  session.keepVerified(url, headers, "{\"version_int\": 1}", "sig");
  const auto sent = session.conditionalHeaders(url);
  const std::string etag = headerValue(headers, "ETag");
  const std::string modified = headerValue(headers, "Last-Modified");
  if (!modified.empty()) {
    const auto at = net::parseHTTPDate(modified);
    const auto date = net::parseHTTPDate(headerValue(headers, "Date"));
    const bool trusted = at && date && *date - *at >= 1s;
    if (!trusted && !sent.empty()) fuzz::fail("validators kept without a date a second later");
  }
  for (const auto& h : sent) {
    if (h.name == "If-None-Match" && hasPrefix(h.value, "W/")) {
      fuzz::fail("asked with a weak ETag, which may stand for two contents", h.value);
    }
    if (h.name == "If-None-Match" ? h.value != etag
        : h.name == "If-Modified-Since" ? h.value != modified
                                        : true) {
      fuzz::fail("asked conditionally with what was not kept", h.name + ": " + h.value);
    }
  }
  if (session.verified(url).has_value() != !sent.empty()) {
    fuzz::fail("a manifest kept without validators, or validators without it");
  }

  session.noteAnswer("velmorant.test", status, headers);
  if (auto left = session.leftAlone("velmorant.test")) {
    if (status != 503 && status != 429) fuzz::fail("left alone after a status other than 503, 429");
    if (*left > options.retryAfterCap || *left <= Duration::zero()) {
      fuzz::fail("left alone past the cap");
    }
  }
  return 0;
}
