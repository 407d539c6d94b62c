#include "core/error.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace velmorant {

Error Error::New(std::string text) {
  return Error(std::make_shared<const Impl>(Impl{std::move(text), 0, nullptr}));
}

Error Error::WithCode(std::string text, int errnum) {
  return Error(std::make_shared<const Impl>(Impl{std::move(text), errnum, nullptr}));
}

Error Error::Wrap(std::string prefix, const Error& cause) {
  if (!cause) return New(std::move(prefix));
  std::string text = std::move(prefix);
  text += ": ";
  text += cause.text();
  return Error(std::make_shared<const Impl>(Impl{std::move(text), cause.code(), cause.impl_}));
}

Error Error::Caused(std::string text, const Error& cause) {
  return Error(std::make_shared<const Impl>(Impl{std::move(text), cause.code(), cause.impl_}));
}

Error Error::Sys(std::string_view op, std::string_view path, int errnum) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += errnoText(errnum);
  return WithCode(std::move(text), errnum);
}

Error Error::Errno(int errnum) { return WithCode(errnoText(errnum), errnum); }

const std::string& Error::text() const {
  static const std::string empty;
  return impl_ ? impl_->text : empty;
}

Error Error::cause() const { return impl_ ? Error(impl_->cause) : Error(); }

namespace {

// strerror_r comes in two forms: the POSIX one returns 0 and fills buf (macOS,
// the BSDs), the GNU one returns the text, in buf or not (glibc whenever
// _GNU_SOURCE is defined, as g++ always does). One overload per result type
// takes whichever the C library has.
[[maybe_unused]] const char* strerrorText(int result, const char* buf) {
  return result == 0 ? buf : nullptr;
}
[[maybe_unused]] const char* strerrorText(const char* text, const char*) { return text; }

}  // namespace

std::string errnoText(int errnum) {
  char buf[256] = "";
  const char* msg = strerrorText(strerror_r(errnum, buf, sizeof buf), buf);
  std::string text = msg && *msg ? msg : "unknown error " + std::to_string(errnum);
  for (auto& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

void failedResultAccess(const Error& error) {
  std::fprintf(stderr, "fatal: value taken from a failed result: %s\n", error.str().c_str());
  std::fflush(stderr);
  std::abort();
}

Error canceledError() { return Error::WithCode("context canceled", ECANCELED); }
Error deadlineExceededError() { return Error::WithCode("context deadline exceeded", ETIMEDOUT); }

}  // namespace velmorant
