// The HTTP client every network request of the system goes through (libcurl).
//
// One call sends one request and waits for its answer: its own total time
// limit (connection, TLS, redirects and body together), redirects followed
// as a default client does (at most 10, HEAD too), the environment's proxy
// settings, trust in the system store with SSL_CERT_FILE / SSL_CERT_DIR
// honoured, cancellation through a StopToken while connecting or
// streaming, a stall guard, the body streamed to a handler or collected.
// Nothing carries over from one request to the next, unless the client names
// a ConnectionPool: then connections are kept alive and reused, and TLS
// sessions cached, across the requests that share that pool.
//
// Threading: Client::send may block for up to the time limit; any thread,
// concurrently. Call globalInit() at process start before other threads run.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/format.h"
#include "core/stop.h"

namespace velmorant::net {

// Initialises libcurl once for the process. The daemon and the installer call
// it before starting threads; sending a request calls it too, as a fall-back.
void globalInit();

// "200 OK", "404 Not Found", "405 Method Not Allowed": the code and its
// standard reason phrase; an unknown code gives the code with the reason the
// server sent, or the code alone.
std::string statusText(int code, std::string_view serverReason = {});

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";  // GET, HEAD, POST, ...
  std::string url;
  std::vector<Header> headers;  // for example {"User-Agent", "Velmorant installer"}
  std::string body;             // sent when not empty (POST)
};

struct Response {
  int statusCode = 0;
  std::string status;               // "200 OK"
  std::int64_t contentLength = -1;  // as declared by the server, -1 when not declared
  std::vector<Header> headers;      // the final answer's header lines, in order
  std::string body;                 // collected only when no body handler was given
  std::string effectiveURL;         // where the last redirect led

  // The first header of that name (letter case ignored), or "".
  std::string header(std::string_view name) const;
};

// Streaming: onHead sees the final answer's head before any body byte; onBody
// sees the body in arrival order. An error returned by either ends the
// exchange, and send() returns that very error.
struct ResponseHandler {
  std::function<Error(const Response& head)> onHead;
  std::function<Error(std::string_view chunk)> onBody;
};

// A server that trickles must not hold a request for its whole time limit:
// an exchange that moves fewer than minBytes (sent or received, headers
// included) within `window` from its start or from the last time minBytes
// had moved fails as stalled. Connecting and the TLS handshake count as
// moving nothing. A zero window turns the guard off.
struct StallGuard {
  std::int64_t minBytes = 1024;
  Duration window = std::chrono::seconds(60);
};

// Kept-alive connections and TLS sessions shared by the requests of one
// owner (an updater polling its channel): a poll every few seconds then costs
// the server one request on an open connection instead of a TCP and TLS
// handshake, and a connection that the server closed meanwhile is replaced
// by a new one that offers the cached TLS session. Idle connections wake nobody up. Any thread,
// concurrently; it must outlive the requests that use it.
class ConnectionPool {
 public:
  ConnectionPool();
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  struct Shared;  // libcurl's share handle and its locks

  // How long a looked-up address is reused. libcurl's own minute means a
  // resolver thread per host and minute for an idle node polling three
  // hosts; an address that changes is picked up within this time.
  static constexpr std::chrono::minutes kDnsCacheLifetime{10};

 private:
  friend struct Client;
  std::unique_ptr<Shared> shared_;
};

struct Client {
  // Total limit of one exchange; zero means none.
  Duration timeout{0};
  // For an https URL whose host is a literal address: the request still goes
  // to that address, but this name is the TLS server name and the Host
  // header, and the certificate is verified for it. Ignored otherwise.
  std::string serverName{};
  StallGuard stall{};
  // Connections and TLS sessions to reuse; null: a fresh connection per request.
  ConnectionPool* pool = nullptr;

  // Sends one request. Transport errors read like Go's client errors:
  // `Get "https://host/x": <reason>`; cancellation gives
  // `Get "https://host/x": context canceled` (isCanceled() answers true); a
  // stall gives `Get "https://host/x": transfer stalled: less than 1024
  // bytes in 60s` and the time limit libcurl's text, both with
  // the error number ETIMEDOUT.
  Result<Response> send(const Request& request, const ResponseHandler& handler = {},
                        const StopToken& stop = {}) const;
};

}  // namespace velmorant::net
