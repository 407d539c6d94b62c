// Mirror and direct-address expansion of candidate URLs (one per line of the
// input) and public-disk links: every URL made must name the host it was made
// for, and candidate lists hold no blanks and no repeats.
#include <set>

#include "core/text.h"
#include "deploy/deployment.h"
#include "download/mirrors.h"
#include "download/public_disk.h"
#include "fuzz.h"

using namespace velmorant;

namespace {

// An empty result passes, because it means no URL was made. fuzz::fail must not return, since u is
// dereferenced right after the parse test. A URL with an explicit port is refused even when its
// host matches.
void checkMadeFor(const std::string& made, std::string_view host, std::string_view what) {
  if (made.empty()) return;
  auto u = net::parseURL(made);
  if (!u) fuzz::fail(what, "does not parse: " + made);
  if (u->scheme != "https" || u->hostname() != host || !u->port().empty()) {
    fuzz::fail(what, "not on its host: " + made);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& d = deploy::current();
  const std::vector<std::string> lines = fuzz::splitLines(fuzz::asText(data, size));

  for (const auto& line : lines) {
    for (const auto* mirror : {&d.jakarta, &d.moscow}) {
      std::string mirrored = download::velmorantMirrorURL(line, mirror->host);
      // The address form is derived from the mirror's own URL, so it has to carry that mirror's
      // ipv4 and not the other's. When no mirror URL was made, the empty string goes through the
      // same calls.
      checkMadeFor(mirrored, mirror->host, "mirror URL");
      checkMadeFor(download::velmorantDirectIPURL(mirrored), mirror->ipv4, "mirror address URL");
    }
    // The raw line may name any host, so no single address is expected here; the address only has
    // to map back to a TLS host and be routed as a direct address.
    std::string direct = download::velmorantDirectIPURL(line);
    if (!direct.empty()) {
      auto u = net::parseURL(direct);
      if (!u || download::velmorantTLSHostForIP(u->hostname()).empty()) {
        fuzz::fail("address URL on an address outside the table", direct);
      }
      if (!download::directAddressRoute(*u).isAddress) fuzz::fail("address URL not routed", direct);
    }

    std::set<std::string> seen;
    for (const auto& candidate : download::velmorantURLCandidates(line)) {
      if (trimSpace(candidate).empty()) fuzz::fail("blank candidate");
      if (!seen.insert(candidate).second) fuzz::fail("repeated candidate", candidate);
    }

    std::string link = download::yandexPublicCandidate(line);
    if (!download::isYandexPublicCandidate(link)) fuzz::fail("public-disk link not recognised");
    // Reading the link back gives the trimmed line, not the raw one: for "  k " the key must be
    // "k".
    if (download::yandexPublicKeyFromCandidate(link) != trimSpace(line)) {
      fuzz::fail("public-disk key does not survive its link", link);
    }
    (void)download::yandexPublicKeyFromCandidate(line);
  }
  for (const auto& candidate : download::expandVelmorantMirrorURLs(lines)) {
    if (candidate.empty()) fuzz::fail("blank expanded candidate");
  }
  return 0;
}
