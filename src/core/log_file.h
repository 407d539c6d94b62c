// A log file with a size cap, for a process that runs for months.
// Thread-safe: every write, and the rotation it may cause, happens under one
// lock, so a line is never split between the two files.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/files.h"
#include "core/log.h"

namespace velmorant {

constexpr std::uint64_t kDefaultLogMaxBytes = 10 * 1024 * 1024;

// The file at `path` never grows past maxBytes: a write that would take it
// past the cap first moves it to PATH.1 (replacing an older PATH.1) and
// starts PATH afresh. Each write() is meant to be whole lines; one that is
// longer than the cap on its own is cut to the cap (ending in "\n").
// This writer must be the file's only writer: others writing into it (an
// inherited descriptor) would escape the cap.
class RotatingLogFile : public Writer {
 public:
  // Opens PATH truncated (a fresh log) and removes a PATH.1 left from an
  // earlier run. maxBytes below 2 counts as 2.
  static Result<std::shared_ptr<RotatingLogFile>> open(const std::string& path,
                                                       std::uint64_t maxBytes);

  // Write errors are dropped: a logger must never fail its caller. When the
  // rotation itself fails (PATH.1 cannot be replaced), PATH is emptied
  // instead, so the cap holds all the same.
  void write(std::string_view data) override;

  // Closes the file; later writes are dropped.
  Error close();

  const std::string& path() const { return path_; }
  std::string previousPath() const { return path_ + ".1"; }

 private:
  RotatingLogFile(std::string path, std::uint64_t maxBytes, UniqueFd fd)
      : path_(std::move(path)), maxBytes_(maxBytes), fd_(std::move(fd)) {}
  void rotateLocked();

  const std::string path_;
  const std::uint64_t maxBytes_;
  std::mutex mu_;
  UniqueFd fd_;
  std::uint64_t size_ = 0;
};

}  // namespace velmorant
