/*
 * Performs one HTTP exchange at a time over libcurl's multi interface and turns the outcome into a
 * Response or an Error. Client::send prepares an easy handle, then drives it in a loop that also
 * watches for cancellation and for stalls. During that loop libcurl calls onHeaderLine and
 * onBodyBytes on the same thread, and both fill the Exchange on send's stack that send reads once
 * the loop ends. The head is held back until the first body byte or the end of the transfer, when
 * redirects and interim answers are over. A ConnectionPool adds a share handle with its own locks,
 * the one state here that separate requests have in common.
 */
#include "net/http.h"

#include <curl/curl.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "core/stop.h"
#include "core/text.h"
#include "net/url.h"

namespace velmorant::net {

namespace {

// Both limits are long because curl_easy_setopt is variadic and reads a long for these options.
constexpr long kMaxRedirects = 10;
constexpr long kBufferSize = 256L * 1024;

// Gives nullptr for a code outside the table, which is what makes statusText fall back on the
// server's own words.
const char* reasonPhrase(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return nullptr;
  }
}

// "Get", "Head", "Post": how Go's client names the operation in its errors.
std::string opName(std::string_view method) {
  // An empty method is sent as a GET, so it is named as one; this also keeps op[0] below within
  // the string. "DELETE" becomes "Delete".
  if (method.empty()) return "Get";
  std::string op = toLowerASCII(method);
  if (op[0] >= 'a' && op[0] <= 'z') op[0] = static_cast<char>(op[0] - 'a' + 'A');
  return op;
}

// What the libcurl callbacks and send() share about one exchange; the callbacks receive it as
// their user pointer.
struct Exchange {
  const ResponseHandler* handler = nullptr;
  CURL* easy = nullptr;
  Response response;
  std::string reason;  // of the latest status line
  bool headDelivered = false;
  // A callback can only answer libcurl with a byte count, so the handler's error waits here for
  // send() to return it.
  Error handlerError;
  std::int64_t received = 0;  // header and body bytes, for the stall guard

  // Runs once per exchange: from onBodyBytes at the first body byte, or from send() when no body
  // came. The flag is set first, so a head whose handler fails is not delivered again.
  Error deliverHead() {
    headDelivered = true;
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    // libcurl reports -1 for an undeclared length, which stays distinct from a declared 0.
    curl_off_t length = -1;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    char* effective = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
    response.statusCode = static_cast<int>(code);
    response.status = statusText(response.statusCode, reason);
    response.contentLength = length >= 0 ? static_cast<std::int64_t>(length) : -1;
    // The string belongs to the easy handle, so it is copied. When serverName replaced an address,
    // this URL carries the name.
    if (effective) response.effectiveURL = effective;
    if (handler && handler->onHead) return handler->onHead(response);
    return {};
  }
};

// Gets one header line per call, not zero-terminated. The blank line that ends a head has no colon
// and is passed over.
std::size_t onHeaderLine(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::size_t len = size * n;
  ex->received += static_cast<std::int64_t>(len);
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (hasPrefix(line, "HTTP/")) {
    // A new answer (an interim one, or the next hop of a redirect) starts.
    ex->response.headers.clear();
    // HTTP/2 status lines carry no reason, so one left from an earlier hop would otherwise be
    // reported with the final code.
    ex->reason.clear();
    // In "HTTP/1.1 404 Not Found" the spaces are at 8 and 12, and the reason is what follows the
    // second: "Not Found".
    std::size_t sp1 = line.find(' ');
    if (sp1 != std::string_view::npos) {
      std::size_t sp2 = line.find(' ', sp1 + 1);
      if (sp2 != std::string_view::npos) ex->reason = std::string(trimSpace(line.substr(sp2 + 1)));
    }
    return len;
  }
  std::size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    ex->response.headers.push_back(
        {std::string(line.substr(0, colon)), std::string(trimSpace(line.substr(colon + 1)))});
  }
  return len;
}

std::size_t onBodyBytes(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::size_t len = size * n;
  ex->received += static_cast<std::int64_t>(len);
  // libcurl does not pass on the bodies of redirects it follows, so the first bytes seen here
  // belong to the final answer.
  if (!ex->headDelivered) {
    if (Error e = ex->deliverHead()) {
      ex->handlerError = e;
      return 0;  // any count but len aborts the transfer
    }
  }
  // Without an onBody the whole body gathers in memory; with one, Response::body stays empty.
  if (ex->handler && ex->handler->onBody) {
    if (Error e = ex->handler->onBody(std::string_view(data, len))) {
      ex->handlerError = e;
      return 0;
    }
  } else {
    ex->response.body.append(data, len);
  }
  return len;
}

// The stall guard's bookkeeping: a mark is set whenever minBytes more have
// moved since the previous one; a window without a new mark is a stall.
class StallWatch {
 public:
  explicit StallWatch(const StallGuard& guard)
      : guard_(guard), markTime_(std::chrono::steady_clock::now()) {}
  bool on() const { return guard_.window.count() > 0; }
  // Notes the bytes moved so far; true when the exchange has stalled.
  bool stalled(std::int64_t moved) {
    if (!on()) return false;
    auto now = std::chrono::steady_clock::now();
    // Progress is tested before time, so bytes found at a late look still renew the mark. With
    // minBytes 1024, a mark at 0 and 1500 bytes moved, the mark goes to 1500 and the next one
    // needs 2524.
    if (moved - markBytes_ >= guard_.minBytes) {
      markBytes_ = moved;
      markTime_ = now;
      return false;
    }
    return now - markTime_ >= guard_.window;
  }
  // How long the poll may sleep before the guard must look again.
  int pollMillis(int longest) const {
    if (!on()) return longest;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    markTime_ + guard_.window - std::chrono::steady_clock::now())
                    .count();
    // Never 0, which would make the poll loop spin during the last fraction of a millisecond. With
    // a 60 s window and longest 1000, a mark 20 s old gives 1000 and one 59.7 s old gives 300.
    if (left < 1) return 1;
    return left < longest ? static_cast<int>(left) : longest;
  }
  Error error() const {
    return Error::WithCode(velmorant::format("transfer stalled: less than %d bytes in %s",
                                             guard_.minBytes, formatDuration(guard_.window)),
                           ETIMEDOUT);
  }

 private:
  StallGuard guard_;
  std::int64_t markBytes_ = 0;
  std::chrono::steady_clock::time_point markTime_;
};

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// One mutex for each kind of data libcurl may lock, indexed by the curl_lock_data value it passes.
// The access mode is ignored, so readers exclude each other too.
struct ConnectionPool::Shared {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[data].unlock();
  }
};

// The Shared object is on the heap, so the pointer given to libcurl as user data stays valid. The
// handle is stored last, and a null share is what send() tests before using the pool.
ConnectionPool::ConnectionPool() : shared_(std::make_unique<Shared>()) {
  globalInit();
  CURLSH* share = curl_share_init();
  if (!share) return;  // requests then go without reuse
  curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
  curl_share_setopt(share, CURLSHOPT_USERDATA, shared_.get());
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  shared_->share = share;
}

// libcurl takes the locks during this cleanup; it runs in the destructor's body because the
// mutexes in shared_ are destroyed only afterwards.
ConnectionPool::~ConnectionPool() {
  if (shared_->share) curl_share_cleanup(shared_->share);
}

// Threads that arrive during the first call wait until the initialisation has finished.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The standard phrase wins over the server's: 200 with "Fine" gives "200 OK", while 299 with
// "Custom" gives "299 Custom".
std::string statusText(int code, std::string_view serverReason) {
  std::string text = std::to_string(code);
  if (const char* reason = reasonPhrase(code)) {
    text += ' ';
    text += reason;
  } else if (!serverReason.empty()) {
    text += ' ';
    text += serverReason;
  }
  return text;
}

// An absent header and one with an empty value look the same to the caller.
std::string Response::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (equalFoldASCII(h.name, name)) return h.value;
  }
  return {};
}

// An HTTP error status is not an Error here: a 404 comes back as a Response. URL parse errors and
// handler errors are returned as they are; the other failures go through fail, which adds the
// operation and the URL.
Result<Response> Client::send(const Request& request, const ResponseHandler& handler,
                              const StopToken& stop) const {
  globalInit();
  auto parsed = parseURL(request.url);
  if (!parsed) return parsed.error();
  const URL& u = *parsed;
  const std::string op = opName(request.method);
  // Messages carry this redacted form, never the raw URL.
  const std::string shown = u.redacted();
  auto fail = [&](const Error& cause) {
    return Error::Caused(velmorant::format("%s %q: %s", op, shown, cause.text()), cause);
  };
  if (u.scheme != "http" && u.scheme != "https") {
    return fail(errorf("unsupported protocol scheme %q", u.scheme));
  }
  if (u.host.empty()) return fail(Error::New("http: no Host in request URL"));

  // A direct-address request goes to the address under the host name: the
  // URL names the host (SNI, Host, certificate check) and CONNECT_TO sends
  // the connection to the address.
  URL wire = u;
  std::string connectTo;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  // curl_slist_append returns the list's head, usually the pointer already held. Ownership is
  // released first because reset would otherwise free the very list it is given. After a failed
  // append the old list is still owned.
  auto addHeader = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next) {
      (void)headers.release();
      headers.reset(next);
    }
  };
  std::string address = u.hostname();
  // With serverName "name", address A and port 8443, the URL host becomes "name:8443" and
  // connectTo "name:8443:A:8443". Without a port the URL host is just "name" and connectTo uses
  // 443. An IPv6 address needs brackets because colons separate the fields.
  if (!serverName.empty() && u.scheme == "https" && isIPLiteral(address)) {
    std::string port = u.port().empty() ? "443" : u.port();
    wire.host = u.port().empty() ? serverName : serverName + ":" + port;
    std::string target = address.find(':') != std::string::npos ? "[" + address + "]" : address;
    connectTo = serverName + ":" + port + ":" + target + ":" + port;
    // The bare name, also on another port, as the request to the address carries it.
    addHeader("Host: " + serverName);
  }
  std::string wireURL = wire.stringWithoutFragment();

  // Declared after the header list, so both handles are cleaned up before it is freed; libcurl
  // uses that list without copying it.
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return fail(Error::New("cannot initialise libcurl"));
  CURL* h = easy.get();

  Exchange ex;
  ex.handler = &handler;
  ex.easy = h;
  // Starts empty, so that after a failure an empty buffer means libcurl left no detailed text.
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, wireURL.c_str());
  // Keeps libcurl from using signals for its timeouts, which would be unsound in a process with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Holds redirects to the same two schemes; the check on u.scheme above sees only the first URL.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  // Keeps a proxy's answer to CONNECT out of onHeaderLine, where it would pass for the server's.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kBufferSize);
  if (pool && pool->shared_->share) {
    curl_easy_setopt(h, CURLOPT_SHARE, pool->shared_->share);
    curl_easy_setopt(
        h, CURLOPT_DNS_CACHE_TIMEOUT,
        static_cast<long>(std::chrono::seconds(ConnectionPool::kDnsCacheLifetime).count()));
  }
  if (timeout.count() > 0) {
    // libcurl reads 0 as no limit, so a timeout below one millisecond, such as 500 microseconds,
    // is raised to 1.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(ms > 0 ? ms : 1));
  }
  // libcurl reads neither variable itself; other programs here honour them.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) {
    curl_easy_setopt(h, CURLOPT_CAINFO, file);
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) {
    curl_easy_setopt(h, CURLOPT_CAPATH, dir);
  }
  curl_slist* connectToList = nullptr;
  std::unique_ptr<curl_slist, SlistDeleter> connectToOwner;
  if (!connectTo.empty()) {
    connectToList = curl_slist_append(nullptr, connectTo.c_str());
    connectToOwner.reset(connectToList);
    curl_easy_setopt(h, CURLOPT_CONNECT_TO, connectToList);
  }

  // A GET or an empty method matches no branch, and its body is not sent.
  if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // The explicit size lets a body contain zero bytes and lets an empty POST go out. libcurl does
    // not copy the data, so request.body must stay unchanged until send() returns.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
  } else if (request.method != "GET" && !request.method.empty()) {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!request.body.empty()) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    }
  }
  // No headers of libcurl's own beyond what a plain client sends.
  addHeader("Accept:");
  addHeader("Expect:");
  for (const auto& hd : request.headers) addHeader(hd.name + ": " + hd.value);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeaderLine);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBodyBytes);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);

  if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) {
    return fail(Error::New("cannot initialise libcurl"));
  }
  CURLcode result = CURLE_OK;
  bool canceled = false;
  bool stalled = false;
  StallWatch watch(stall);
  {
    // Wakes the wait below at once when the caller cancels.
    CURLM* m = multi.get();
    // The enclosing block ends this callback's life before multi is cleaned up. curl_multi_wakeup
    // may be called from another thread, and a wake-up that comes before the poll makes that poll
    // return at once.
    StopCallback wake(stop, [m] { curl_multi_wakeup(m); });
    int running = 1;
    for (;;) {
      // Tested before the first perform, so a request cancelled beforehand sends nothing.
      if (stop.stopRequested()) {
        canceled = true;
        break;
      }
      CURLMcode mc = curl_multi_perform(m, &running);
      if (mc != CURLM_OK) {
        curl_multi_remove_handle(m, h);
        return fail(Error::New(curl_multi_strerror(mc)));
      }
      // Comes before the stall test, so a finished exchange is never reported as stalled.
      if (running == 0) break;
      // Uploaded bytes count as progress too; otherwise a long upload with no answer yet would
      // look stalled.
      curl_off_t sent = 0;
      curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &sent);
      if (watch.stalled(ex.received + static_cast<std::int64_t>(sent))) {
        stalled = true;
        break;
      }
      // Returns early on socket activity, libcurl's own timers or a wake-up; the limit makes sure
      // the stall guard gets its turn.
      mc = curl_multi_poll(m, nullptr, 0, watch.pollMillis(1000), nullptr);
      if (mc != CURLM_OK) {
        curl_multi_remove_handle(m, h);
        return fail(Error::New(curl_multi_strerror(mc)));
      }
    }
    // Only a transfer that ran to its end has a completion message with a result.
    if (!canceled && !stalled) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) result = msg->data.result;
      }
    }
    curl_multi_remove_handle(m, h);
  }
  if (canceled) return fail(canceledError());
  if (stalled) return fail(watch.error());
  // Must precede the test of result: a callback that returned 0 makes libcurl report a write
  // error, which would hide the handler's own error.
  if (ex.handlerError) return ex.handlerError;
  if (result != CURLE_OK) {
    std::string reason = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(result);
    int code = result == CURLE_OPERATION_TIMEDOUT ? ETIMEDOUT : 0;
    return fail(Error::WithCode(reason, code));
  }
  // A HEAD request, a 204 or an empty 200 brings no body bytes, so the head is still undelivered
  // here.
  if (!ex.headDelivered) {
    if (Error e = ex.deliverHead()) return e;
  }
  return std::move(ex.response);
}

}  // namespace velmorant::net
