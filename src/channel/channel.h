// An HTTPS update channel as both updaters read it: the channel manifest
// fetched over the candidates of one URL (the URL, its two gateway mirrors,
// then the three direct addresses), and the file it announces downloaded
// over the same candidates, streamed through SHA-256 into a temporary file
// that is put in place only after its size and digest matched.
//
// The mechanics are shared; the words are the caller's: each updater passes
// its own error texts and the few steps in which the two differ (how the
// target's directory is made, how the file is put in place, whether it is
// examined again before that, the file mode).
//
//   auto m = channel::fetchManifest<HTTPSManifest>(ctx, url);        // JSON record
//   Error e = channel::downloadAndVerify(ctx, m->PayloadURL, m->PayloadSHA256,
//                                        m->PayloadSize, target, payloadDownload);
//
// Every request is bound to the caller's context (cancellation ends it at
// once) and to a stall guard (ManifestFetch::stall, VerifiedDownload::stall). Threading: every
// function runs on the calling thread and blocks it until done; any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channel/poll_session.h"
#include "core/context.h"
#include "core/error.h"
#include "core/format.h"
#include "core/json.h"
#include "net/http.h"

namespace velmorant::channel {

using namespace std::chrono_literals;

// A manifest body above this many bytes is refused ("manifest too large")
// and the next candidate asked.
inline constexpr std::size_t kManifestBodyCap = 1 << 20;
inline constexpr Duration kManifestTimeLimit = 60s;
inline constexpr Duration kDownloadTimeLimit = 900s;

// A signature body above this many bytes is refused.
inline constexpr std::size_t kSignatureBodyCap = 1024;

struct ManifestFetch {
  Duration timeLimit = kManifestTimeLimit;
  std::size_t bodyCap = kManifestBodyCap;
  // A candidate that moves less than 1 KiB in 60 s is given up for the next.
  net::StallGuard stall;
  // Publisher keys (base64 raw Ed25519 public keys); unset: the deployment's.
  std::optional<std::vector<std::string>> publisherKeys;
  // Kept between the polls of one channel (connections, the last verified
  // manifest, hosts left alone); null: every fetch on its own.
  PollSession* session = nullptr;
};

// Asks the candidates of channelURL in order with one GET each (no extra
// headers, the client of download::httpClientForVelmorantGET); the body of
// the first 2xx answer that passes the publisher keys and that `decode`
// accepts ends the fetch. With publisher keys, the same candidate is asked
// for the signature (sign::signatureURL) and the body must pass
// sign::verifyManifest (signature by a listed key, expiry not passed);
// without, nothing is asked or checked beyond the body. Each failure is
// noted: "%s: %v" (URL, error: building, client, transport, cancellation,
// "manifest too large", the signature's or expiry's error, a signature not
// served: "manifest signature missing: %s status=%s" or "manifest signature
// missing: %s: %v" naming the signature URL), "%s status=%s" (a status
// outside 2xx), "%s decode: %v"; when none succeeds: "manifest fetch failed:
// %s", the notes joined by " | ". URLs in notes never show a password.
//
// With a session: requests reuse its connections; a candidate whose host
// asked to be left alone is passed over ("%s: left alone after Retry-After
// for another %s"); a candidate with a kept verified manifest is asked
// conditionally, and its "304 Not Modified" stands for that manifest and
// signature, checked again against the keys and the expiry and decoded as a
// fresh body would be (a 304 where nothing was kept is a bad status like any
// other). Whatever passed from a full answer is kept for the next poll.
Error fetchManifestBody(const Context& ctx, std::string_view channelURL,
                        const std::function<Error(std::string_view body)>& decode,
                        const ManifestFetch& how = {});

// fetchManifestBody decoding the first JSON value of the body into a record
// (keys matched regardless of case, unknown keys ignored, what follows the
// value ignored).
template <json::Record M>
Result<M> fetchManifest(const Context& ctx, std::string_view channelURL,
                        const ManifestFetch& how = {}) {
  M manifest{};
  Error e = fetchManifestBody(
      ctx, channelURL,
      [&manifest](std::string_view body) {
        manifest = M{};
        return json::decodeFirst(body, manifest);
      },
      how);
  if (e) return e;
  return manifest;
}

// A signed manifest must say what it delivers: when the deployment lists
// publisher keys, a manifest without a digest (trimmed empty) is refused,
// since a mirror could then serve any file under a genuine signature.
// Error: "invalid manifest: payload_sha256_string empty (required with
// publisher keys)"; none without keys or with a digest.
Error requireSignedDigest(std::string_view sha256);

// The texts and steps in which the updaters' downloads differ.
struct VerifiedDownload {
  // Every candidate failed: "%s" receives the notes "%s: %v" joined by " | ".
  std::string_view allFailed = "download payload failed: %s";
  // Streaming and closing the temporary file both failed: "%w" the
  // streaming error, "%v" the closing error.
  std::string_view streamAndClose = "%w; cleanup: %v";
  // The digest of the received bytes differs from the expected one.
  std::string_view digestMismatch = "payload sha256 mismatch";
  // Makes the target's directory; empty: mkdir -p (0755).
  std::function<Error(const std::string& dir)> makeDirectory;
  // Puts the verified temporary file in place; empty: delete the target (a
  // missing one is fine) and rename, errors as they are.
  std::function<Error(const std::string& tmp, const std::string& target)> putInPlace;
  // Examine the temporary file once more before putting it in place.
  bool recheckBeforePlacing = false;
  // Permission bits of the temporary file, before the umask.
  mode_t mode = 0666;
  Duration timeLimit = kDownloadTimeLimit;
  // A candidate that moves less than 1 KiB in 60 s is given up for the next.
  net::StallGuard stall;
};

// Whether path holds the announced file: it exists and is no directory, its
// size equals size when that is above 0, and, when the trimmed digest is not
// empty, its SHA-256 equals it ignoring letter case. A read error is false.
bool payloadFileMatches(const std::string& path, std::string_view sha256, std::int64_t size);

// The file's SHA-256 as 64 lower-case hexadecimal characters.
Result<std::string> fileSHA256(const std::string& path);

// A target that already matches is kept without any request; otherwise the
// candidates of url are tried in order with downloadAndVerifyOnce, the first
// success ends it, and when none succeeds: how.allFailed.
Error downloadAndVerify(const Context& ctx, std::string_view url, std::string_view sha256,
                        std::int64_t size, const std::string& target,
                        const VerifiedDownload& how = {});

// One GET of one URL into target. Errors: those of the request and client
// (returned as they are), "status=%s" outside 2xx, the directory's, creating,
// writing and closing "<target>.<ns>.tmp" (how.streamAndClose when both
// streaming and closing failed), "payload size mismatch: got=%d expected=%d"
// (size above 0), "payload transfer size mismatch: got=%d expected=%d" (a
// declared length), how.digestMismatch, the put-in-place step's. The
// temporary file is gone after every failure; a target in place is replaced
// only by a verified file.
Error downloadAndVerifyOnce(const Context& ctx, std::string_view url, std::string_view sha256,
                            std::int64_t size, const std::string& target,
                            const VerifiedDownload& how = {});

}  // namespace velmorant::channel
