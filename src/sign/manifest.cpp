/*
 * Decides whether a manifest is accepted: verifyManifest runs verifySignature and, only when that
 * passes, checkExpiry. Both get the same manifest text, so the expiry that is read is one the
 * signature covers. Nothing is kept between calls; the time and the keys come from the caller.
 */
#include "sign/manifest.h"

#include "core/format.h"
#include "core/json.h"
#include "sign/ed25519.h"

namespace velmorant::sign {

namespace {

struct Expiry {
  std::string ExpiresUTC;

  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("expires_utc_string", &Expiry::ExpiresUTC));
  }
};

}  // namespace

std::string signatureURL(std::string_view manifestURL) {
  // npos is the largest size_t, so min picks whichever mark comes first and gives npos only when
  // neither is there: m.json?v=2 becomes m.json.sig?v=2.
  const std::size_t end = std::min(manifestURL.find('?'), manifestURL.find('#'));
  if (end == std::string_view::npos) return std::string(manifestURL) + ".sig";
  return std::string(manifestURL.substr(0, end)) + ".sig" + std::string(manifestURL.substr(end));
}

Error verifySignature(std::string_view manifest, std::string_view signatureText,
                      std::span<const std::string> publisherKeys) {
  auto signature = base64Decode(signatureText);
  if (!signature) return Error::Wrap("manifest signature malformed", signature.error());
  if (signature->size() != kSignatureSize) {
    return errorf("manifest signature malformed: %d bytes, want %d", signature->size(),
                  kSignatureSize);
  }
  for (const auto& text : publisherKeys) {
    auto key = base64Decode(text);
    // A key that does not decode is passed over, so one bad entry does not block the others; an
    // empty list ends in the error below.
    if (key && verify(*key, manifest, *signature)) return {};
  }
  return Error::New("manifest signature invalid: made by no publisher key");
}

Error checkExpiry(std::string_view manifest, std::chrono::system_clock::time_point now) {
  Expiry expiry;
  if (Error e = json::decodeFirst(manifest, expiry)) {
    return Error::Wrap("manifest expiry invalid", e);
  }
  if (expiry.ExpiresUTC.empty()) return {};
  auto at = parseRFC3339(expiry.ExpiresUTC);
  if (!at) return errorf("manifest expiry invalid: %q", expiry.ExpiresUTC);
  if (*at <= now) return errorf("manifest expired: %s", expiry.ExpiresUTC);
  return {};
}

Error verifyManifest(std::string_view manifest, std::string_view signatureText,
                     std::span<const std::string> publisherKeys,
                     std::chrono::system_clock::time_point now) {
  if (Error e = verifySignature(manifest, signatureText, publisherKeys)) return e;
  return checkExpiry(manifest, now);
}

}  // namespace velmorant::sign
