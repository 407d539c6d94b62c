// A file written and hashed on a helper thread while the caller receives the
// next bytes: the caller only copies what arrives into a ring of chunks, and
// the helper writes each full chunk to the file and feeds it to SHA-256. The
// receiving thread then does no more work per byte than a plain download to
// a file, the two threads share the remaining work about evenly, and a ring
// of several megabytes lets either run ahead while the other waits for a
// processor, as it often does on a busy machine.
// Threading: a HashingFileWriter belongs to the thread that made it; its
// helper thread ends in finish() or in the destructor.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/error.h"
#include "download/sha256.h"

namespace velmorant::download {

class HashingFileWriter {
 public:
  static constexpr std::size_t kChunk = std::size_t{256} * 1024;
  // 8 MiB in flight at most: a fast sender waits only once the helper is that far behind.
  static constexpr std::size_t kChunks = 32;

  // Writes to fd, which stays the caller's and must stay open until
  // finish(); path names the file in errors.
  HashingFileWriter(int fd, std::string path);
  ~HashingFileWriter();
  HashingFileWriter(const HashingFileWriter&) = delete;
  HashingFileWriter& operator=(const HashingFileWriter&) = delete;

  // Takes a copy of data; waits only while every chunk of the ring is still
  // to be written. Once a write has failed it answers that error and the
  // file gets nothing more.
  Error write(std::string_view data);
  // Writes what is left and waits for it: the write error, or the
  // lower-case hex SHA-256 of everything written. Call once.
  Result<std::string> finish();

 private:
  char* chunk(std::size_t i) { return ring_.get() + i * kChunk; }
  // Passes the chunk being filled to the helper and waits for room for the next.
  Error handOver();
  // Writes and hashes one chunk; the first error is kept and stops the writing.
  void consume(const char* data, std::size_t size);
  void run();

  const int fd_;
  const std::string path_;
  std::unique_ptr<char[]> ring_;
  Sha256 hash_;
  std::size_t filling_ = 0;  // the chunk the caller fills (caller only)
  std::size_t filled_ = 0;   // bytes in it (caller only)

  std::mutex mu_;
  std::condition_variable ready_;  // a chunk to write, or the end
  std::condition_variable room_;   // a chunk written
  std::size_t next_ = 0;           // the chunk the helper writes next
  std::size_t waiting_ = 0;        // chunks handed over and not yet written
  std::size_t tail_ = 0;           // the size of the last, partial chunk at the end
  bool ending_ = false;
  bool discard_ = false;
  bool helperIdle_ = false;  // the helper waits for a chunk: wake it
  bool callerIdle_ = false;  // the caller waits for room: wake it
  Error error_;
  std::thread helper_;
};

}  // namespace velmorant::download
