// SHA-256 as every verification of the system computes it: incremental
// digests, a pipelined form that hashes on a helper thread while the caller
// receives the next chunk, and the digest of a whole file.
// Threading: a Sha256 / PipelinedSha256 belongs to one thread; fileSHA256 may
// block on I/O, any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.h"

namespace velmorant::download {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  void update(std::string_view data);
  // The digest as 64 lower-case hexadecimal characters; call once.
  std::string hexDigest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// SHA-256 on a helper thread: the calling thread receives and writes one
// chunk while the previous ones are hashed, so a transfer costs about the
// larger of network and hashing time rather than their sum. Chunks are hashed
// in the order given; at most kDepth wait, which holds back a fast producer.
class PipelinedSha256 {
 public:
  static constexpr std::size_t kDepth = 4;

  PipelinedSha256();
  ~PipelinedSha256();
  PipelinedSha256(const PipelinedSha256&) = delete;
  PipelinedSha256& operator=(const PipelinedSha256&) = delete;

  // Hands over a filled buffer and returns an empty one to fill next.
  std::string submit(std::string&& buf);
  // Waits for every chunk and answers the lower-case hex digest.
  std::string finish();

 private:
  void run();

  Sha256 hash_;
  std::string digest_;
  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable room_;
  std::deque<std::string> pending_;
  std::vector<std::string> spare_;
  bool done_ = false;
  std::thread worker_;
};

// Whether the text is a SHA-256 as 64 hexadecimal digits, in either letter
// case. Anything else must not name a folder nor be sent for comparison.
bool isSHA256Hex(std::string_view text);

// The SHA-256 of the whole file as 64 lower-case hexadecimal characters;
// errors of opening ("open PATH: ...") and reading are returned.
Result<std::string> fileSHA256(const std::string& path);

}  // namespace velmorant::download
