// Error values: what every operation returns instead of throwing.
// Thread-safe to copy and read from any thread (immutable once built).
#pragma once

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace velmorant {

// An error is either absent ("no error") or a text with an optional cause and
// a system error number. Wrapping keeps the cause, so questions such as
// "does not exist" can be asked of a wrapped error.
class [[nodiscard]] Error {
 public:
  Error() = default;

  // A plain error with a text and no system error number.
  static Error New(std::string text);
  // "prefix: cause"; the cause's error number is kept. Wrapping no error gives
  // a plain error with the prefix alone.
  static Error Wrap(std::string prefix, const Error& cause);
  // A system error in the conventional form "op path: reason".
  static Error Sys(std::string_view op, std::string_view path, int errnum);
  // A system error without an operation: just "reason".
  static Error Errno(int errnum);
  // A plain error that still answers to an error number (for example
  // "context canceled" with ECANCELED).
  static Error WithCode(std::string text, int errnum);
  // A full text that already contains the cause's text somewhere ("%w" in the
  // middle of a message); the cause's error number is kept.
  static Error Caused(std::string text, const Error& cause);

  explicit operator bool() const { return impl_ != nullptr; }
  bool ok() const { return impl_ == nullptr; }

  // The error's text; empty for no error.
  const std::string& text() const;
  // "%v": the text, or "<nil>" for no error.
  std::string str() const { return impl_ ? impl_->text : "<nil>"; }
  // The system error number found along the cause chain, 0 when none.
  int code() const { return impl_ ? impl_->code : 0; }
  bool isNotExist() const { return code() == ENOENT; }
  bool isCanceled() const { return code() == ECANCELED; }
  // The wrapped cause, or no error.
  Error cause() const;

 private:
  struct Impl {
    std::string text;
    int code = 0;
    std::shared_ptr<const Impl> cause;
  };
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// The C library's reason text in lower case ("no such file or directory").
std::string errnoText(int errnum);

// "context canceled" (ECANCELED) and "context deadline exceeded" (ETIMEDOUT).
Error canceledError();
Error deadlineExceededError();

// Stops the program: the value of a failed Result was taken.
[[noreturn]] void failedResultAccess(const Error& error);

// A value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return error_; }
  // The value; taking it from a failed result stops the program with the
  // error's text instead of reading an absent value.
  T& value() & { return checkedValue(); }
  const T& value() const& { return checkedValue(); }
  T&& value() && { return std::move(checkedValue()); }
  T& operator*() & { return checkedValue(); }
  const T& operator*() const& { return checkedValue(); }
  T* operator->() { return &checkedValue(); }
  const T* operator->() const { return &checkedValue(); }
  // The value, or the given fall-back when there is an error.
  T valueOr(T fallback) const { return value_ ? *value_ : std::move(fallback); }

 private:
  T& checkedValue() {
    if (!value_) failedResultAccess(error_);
    return *value_;
  }
  const T& checkedValue() const {
    if (!value_) failedResultAccess(error_);
    return *value_;
  }
  std::optional<T> value_;
  Error error_;
};

}  // namespace velmorant
