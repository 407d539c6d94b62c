// Whether a channel manifest may be trusted: its detached signature (base64
// of 64 bytes, one line, served at the manifest's URL plus ".sig") made by
// one of the publisher keys over the exact bytes of the manifest, and its
// optional expiry ("expires_utc_string", RFC 3339) not passed. The manifest
// format is otherwise untouched, so readers that know nothing of signatures
// keep reading it. Pure functions; any thread.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace velmorant::sign {

// Where a manifest's signature is served: ".sig" appended to the URL's path
// (before a query or fragment).
std::string signatureURL(std::string_view manifestURL);

// Errors, each beginning "manifest signature": "manifest signature
// malformed: not base64", "manifest signature malformed: N bytes, want 64",
// "manifest signature invalid: made by no publisher key". Publisher keys are
// base64 of 32 raw bytes; one that is not is never matched.
Error verifySignature(std::string_view manifest, std::string_view signatureText,
                      std::span<const std::string> publisherKeys);

// A manifest whose "expires_utc_string" (keys matched regardless of case) is
// at or before now: "manifest expired: <the stamp>". Absent, null or empty:
// no expiry. Not a time: "manifest expiry invalid: %q"; not a text or not
// JSON: "manifest expiry invalid: <decode error>".
Error checkExpiry(std::string_view manifest, std::chrono::system_clock::time_point now);

// verifySignature, then checkExpiry.
Error verifyManifest(std::string_view manifest, std::string_view signatureText,
                     std::span<const std::string> publisherKeys,
                     std::chrono::system_clock::time_point now);

}  // namespace velmorant::sign
