#include "download/hashing_writer.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "core/files.h"

namespace velmorant::download {

HashingFileWriter::HashingFileWriter(int fd, std::string path)
    : fd_(fd), path_(std::move(path)), ring_(new char[kChunk * kChunks]) {
  try {
    helper_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // No thread to be had: each chunk is written and hashed as it fills.
  }
}

HashingFileWriter::~HashingFileWriter() {
  if (!helper_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    // Abandoned before finish(): what is still in the ring is not wanted.
    discard_ = true;
    ending_ = true;
  }
  ready_.notify_one();
  helper_.join();
}

Error HashingFileWriter::write(std::string_view data) {
  while (!data.empty()) {
    std::size_t n = std::min(kChunk - filled_, data.size());
    std::memcpy(chunk(filling_) + filled_, data.data(), n);
    filled_ += n;
    data.remove_prefix(n);
    if (filled_ == kChunk) {
      if (Error e = handOver()) return e;
    }
  }
  return {};
}

Error HashingFileWriter::handOver() {
  if (!helper_.joinable()) {
    Error e = writeAll(fd_, std::string_view(chunk(filling_), filled_), path_);
    if (!e) hash_.update(std::string_view(chunk(filling_), filled_));
    filled_ = 0;
    return e;
  }
  std::unique_lock lock(mu_);
  ++waiting_;
  if (helperIdle_) ready_.notify_one();
  // The next chunk to fill must not be one the helper has yet to write.
  while (waiting_ == kChunks && !error_) {
    callerIdle_ = true;
    room_.wait(lock);
    callerIdle_ = false;
  }
  filling_ = (filling_ + 1) % kChunks;
  filled_ = 0;
  return error_;
}

void HashingFileWriter::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    while (waiting_ == 0 && !ending_) {
      helperIdle_ = true;
      ready_.wait(lock);
      helperIdle_ = false;
    }
    std::size_t size = kChunk;
    if (waiting_ == 0) {
      // The end: what the caller filled last, if anything.
      size = tail_;
      if (size == 0) return;
      tail_ = 0;
    }
    const std::size_t index = next_;
    const bool skip = discard_ || static_cast<bool>(error_);
    lock.unlock();
    Error e;
    if (!skip) {
      e = writeAll(fd_, std::string_view(chunk(index), size), path_);
      if (!e) hash_.update(std::string_view(chunk(index), size));
    }
    lock.lock();
    if (e && !error_) error_ = std::move(e);
    if (waiting_ == 0) return;  // that was the tail
    --waiting_;
    next_ = (next_ + 1) % kChunks;
    if (callerIdle_) room_.notify_one();
  }
}

Result<std::string> HashingFileWriter::finish() {
  if (!helper_.joinable()) {
    if (filled_ > 0) {
      if (Error e = handOver()) return e;
    }
    return hash_.hexDigest();
  }
  {
    std::lock_guard lock(mu_);
    tail_ = filled_;
    ending_ = true;
    if (helperIdle_) ready_.notify_one();
  }
  helper_.join();
  filled_ = 0;
  if (error_) return error_;
  return hash_.hexDigest();
}

}  // namespace velmorant::download
