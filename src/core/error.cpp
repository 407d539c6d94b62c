#include "core/error.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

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

std::string errnoText(int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  std::string text(msg);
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
