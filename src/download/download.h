// Verified download of one file whose SHA-256 is known in advance, from the
// first of several candidate sources that delivers it intact: candidates are
// widened with mirror and address forms, cleaned, ranked, and each is tried
// up to three times with growing pauses; every attempt is recorded in the
// mirror statistics file. The file streams through SHA-256 into
// DEST.part and is renamed into place only when its digest matched, so a
// failed attempt never leaves a partial file nor changes DEST. A candidate
// that stalls is given up at once for the next one; the caller's context
// ends the probes, the transfer and the pauses at once.
// Runs on the calling thread (the digest on a helper thread of its own) and
// blocks until done.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/format.h"
#include "download/ranking.h"
#include "net/http.h"

namespace velmorant::download {

inline constexpr Duration kDownloadTimeLimit = std::chrono::seconds(7200);
inline constexpr Duration kRetryPause = std::chrono::milliseconds(700);
inline constexpr std::size_t kDownloadChunk = 256 * 1024;
inline constexpr std::string_view kInstallerUserAgent = "Velmorant installer";

// Bytes received so far in the current attempt, and the length the server
// declared (-1 when it declared none). Each attempt starts again from zero.
using ProgressFn = std::function<void(std::int64_t done, std::int64_t total)>;

struct DownloadSettings {
  // The n-th failed attempt of a candidate is followed by n times this pause.
  Duration retryPause = kRetryPause;
  Duration attemptTimeLimit = kDownloadTimeLimit;
  // An attempt that moves less than 1 KiB in 60 s fails as stalled, and its
  // candidate gets no further attempt: one trickling mirror must not hold
  // an installation for the hours of the time limit.
  net::StallGuard stall;
  RankingEnv ranking;
};

// Fetches dest from the candidates (see above). A destination that already
// has the digest is accepted without any request. Errors: "invalid sha256
// %q" (not 64 hexadecimal digits, before any request), "download URL list is
// empty", the context's error or the cancelled attempt's (isCanceled()), or
// "download failed after retries: %s" with every "CANDIDATE attempt N: ERROR"
// line joined by " | ", which carries the code EHOSTUNREACH when no server
// answered any attempt (no connection, no name, no TLS, no response head: the
// network or a proxy is the likely cause). A blank sha256 turns verification off; a blank
// statsPath turns recording off. A cancelled attempt is not recorded.
Error downloadFileFromURLsWithContext(const Context& ctx, const std::string& dest,
                                      const std::vector<std::string>& urls, std::string_view sha256,
                                      std::string_view dependencyKey, std::string_view statsPath,
                                      const ProgressFn& progress,
                                      const DownloadSettings& settings = {});

// One attempt on one candidate (a URL or a public-disk link), within the
// settings' time limit and stall guard. Errors: "no TLS host mapping for IP
// download URL %s", "GET %s: %s" for any status but 200, "SHA256 mismatch:
// got %s want %s" (letter case ignored), the resolver's, transport (stall:
// ETIMEDOUT), cancellation and file system errors unchanged.
Error downloadFileOnce(const Context& ctx, const std::string& dest, std::string_view candidate,
                       std::string_view sha256, const ProgressFn& progress,
                       const DownloadSettings& settings = {});

// Whether the file has the digest (case ignored). A blank digest or a missing
// file answers false without error; other open or read errors are returned.
Result<bool> fileMatchesSHA256(const std::string& path, std::string_view sha256);

// The hosts the candidates name (without port), each once, in their order;
// candidates that are no URL with a host (public-disk links) are left out.
std::vector<std::string> candidateHosts(const std::vector<std::string>& candidates);

// Trims every element, drops empty ones and later duplicates, keeps the order.
std::vector<std::string> uniqueNonEmptyStrings(const std::vector<std::string>& list);

}  // namespace velmorant::download
