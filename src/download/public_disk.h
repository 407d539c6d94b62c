// Public-disk links among download candidates: "yandex-disk-public:" (the
// form this system writes) or "yandex://" followed by a query-escaped public
// key, resolved into a direct download URL through the public-disk API host
// of the deployment. Any thread; the resolver blocks for up to its limit.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/format.h"
#include "core/stop.h"

namespace velmorant::download {

inline constexpr std::string_view kYandexPublicPrefix = "yandex-disk-public:";
inline constexpr std::string_view kYandexSchemePrefix = "yandex://";
inline constexpr Duration kYandexResolveTimeLimit = std::chrono::seconds(20);

bool isYandexPublicCandidate(std::string_view candidate);

// The public key of a link (query escaping undone; a malformed escape leaves
// the text as written), or "" for any other candidate.
std::string yandexPublicKeyFromCandidate(std::string_view candidate);

// The link for a key: "yandex-disk-public:" + the trimmed key query-escaped.
std::string yandexPublicCandidate(std::string_view key);

// Asks the public-disk API for the key's download URL (GET, User-Agent
// "Velmorant installer"; stop ends it at once). Errors: "Yandex public key is empty",
// "Yandex public download resolver: 404 Not Found",
// "Yandex public download resolver returned empty href", and transport or
// decoding errors unchanged.
Result<std::string> resolveYandexPublicDownloadURL(std::string_view key,
                                                   Duration timeLimit = kYandexResolveTimeLimit,
                                                   const StopToken& stop = {});

}  // namespace velmorant::download
