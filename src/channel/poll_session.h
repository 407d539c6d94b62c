// What one node keeps between the polls of one channel, so that a fleet of
// nodes polling every few seconds costs the origin little: kept-alive
// connections sharing a TLS session cache, the last verified manifest of each
// candidate URL with the validators its answer carried (the next poll asks
// "has it changed?" and a 304 answer costs a few hundred bytes), and the
// hosts that asked, with a 503 or 429 and Retry-After, to be left alone.
//
// None of it changes what a node does with a manifest: a 304 stands for the
// manifest and signature that were verified before, and the check goes on
// with them as with an unchanged manifest.
//
// Threading: any thread, concurrently.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/stop.h"
#include "net/http.h"

namespace velmorant::channel {

using namespace std::chrono_literals;

struct PollOptions {
  // One kept-alive connection per host, with a shared TLS session cache.
  bool keepAlive = true;
  // If-None-Match / If-Modified-Since with what the last verified answer carried.
  bool conditional = true;
  // A 503 or 429 with Retry-After leaves that host alone that long, at most
  // retryAfterCap: a server's wish is honoured, but a mistaken hour-long
  // value must not keep a node from its updates for that hour.
  bool honourRetryAfter = true;
  Duration retryAfterCap = 10min;
  // How long validators are asked with before a full answer is fetched
  // again. A server cannot always tell two contents apart: a mirror that
  // copies files with their times kept serves a replaced manifest of the
  // same size under the same ETag and Last-Modified when both were made
  // within one second. Publishers prevent that (each manifest a second
  // later than the one before); this bounds what any such server can cost a
  // node to one lifetime. Zero: no bound.
  Duration validatorLifetime = 10min;

  // Every poll on its own: a new connection and a full answer each time,
  // and no host left alone (how nodes polled before; kept for comparisons).
  static PollOptions independent() { return {false, false, false, 0s}; }
};

// A manifest and its signature that passed verification, with the
// validators of the answer that carried the manifest.
struct VerifiedManifest {
  std::string manifest;
  std::string signature;  // empty when the channel was read without keys
  std::string etag;
  std::string lastModified;
  Clock::time_point keptAt{};  // when the full answer carrying them came
};

class PollSession {
 public:
  explicit PollSession(PollOptions options = {});
  PollSession(const PollSession&) = delete;
  PollSession& operator=(const PollSession&) = delete;

  const PollOptions& options() const { return options_; }
  // Null when connections are not kept.
  net::ConnectionPool* pool() { return options_.keepAlive ? &pool_ : nullptr; }

  // The conditional headers for url: empty unless a verified manifest with
  // validators is kept for it, kept less than validatorLifetime ago.
  std::vector<net::Header> conditionalHeaders(const std::string& url) const;
  // What was verified at url, when kept.
  std::optional<VerifiedManifest> verified(const std::string& url) const;
  // Keeps what url served and passed verification, when its answer carried
  // validators that can tell a later change apart: an ETag or Last-Modified
  // in an answer dated less than a second after that Last-Modified may
  // equally describe a file replaced later within the same second (RFC 9110
  // calls such validators weak), so that answer is kept for nothing; a weak
  // ETag ("W/") is never kept, and its answer is asked about by its
  // Last-Modified alone, under the same rule.
  void keepVerified(const std::string& url, const std::vector<net::Header>& answerHeaders,
                    std::string manifest, std::string signature);
  void forget(const std::string& url);

  // Notes an answer's status for the server that gave it (its host name;
  // a direct address counts as the name it presents): a 503 or 429 with
  // Retry-After leaves that server alone for that long (capped).
  void noteAnswer(const std::string& server, int status,
                  const std::vector<net::Header>& answerHeaders);
  // How long that server is still to be left alone, or nullopt.
  std::optional<Duration> leftAlone(const std::string& server) const;

 private:
  PollOptions options_;
  net::ConnectionPool pool_;
  mutable std::mutex mu_;
  std::map<std::string, VerifiedManifest> verified_;    // by candidate URL
  std::map<std::string, Clock::time_point> leftAlone_;  // by server
};

}  // namespace velmorant::channel
