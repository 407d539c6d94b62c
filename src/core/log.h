// The process logger and the writer interface it writes through.
// Thread-safe: every line is written whole, in one write, under one lock.
#pragma once

#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>

#include "core/format.h"

namespace velmorant {

// A byte sink (a log file, standard error, an install log, a test buffer).
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void write(std::string_view data) = 0;
};

// Writes to a file descriptor it does not own.
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  void write(std::string_view data) override;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Collects everything written; for tests and for capturing output.
class StringWriter : public Writer {
 public:
  void write(std::string_view data) override;
  std::string str() const;

 private:
  mutable std::mutex mu_;
  std::string buf_;
};

// A format text together with the place it was written at.
struct FmtLoc {
  template <class S>
  FmtLoc(const S& f, std::source_location l = std::source_location::current())  // NOLINT
      : fmt(f), loc(l) {}
  std::string_view fmt;
  std::source_location loc;
};

// Lines look like "2025/03/07 14:05:09 supervisor.cpp:123: message".
class Logger {
 public:
  explicit Logger(std::shared_ptr<Writer> out);

  // Replaces the destination; later lines go there.
  void setOutput(std::shared_ptr<Writer> out);
  // The raw destination: bytes written here get no prefix.
  Writer& output();

  void print(std::string_view message, std::source_location loc = std::source_location::current());
  template <class... A>
  void printf(FmtLoc f, const A&... args) {
    print(velmorant::format(f.fmt, args...), f.loc);
  }

 private:
  // Forwards to whatever the logger's destination is at the time of writing.
  class Output : public Writer {
   public:
    explicit Output(Logger& owner) : owner_(owner) {}
    void write(std::string_view data) override;

   private:
    Logger& owner_;
  };

  std::mutex mu_;
  std::shared_ptr<Writer> out_;
  Output output_{*this};
};

// The one logger of the process; writes to standard error until redirected.
Logger& processLogger();

}  // namespace velmorant
