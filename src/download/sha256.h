// SHA-256 as every verification of the system computes it: incremental
// digests and the digest of a whole file (see hashing_writer.h for the file
// written and hashed while it is received).
// Threading: a Sha256 belongs to one thread; fileSHA256 may block on I/O,
// any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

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

// Whether the text is a SHA-256 as 64 hexadecimal digits, in either letter
// case. Anything else must not name a folder nor be sent for comparison.
bool isSHA256Hex(std::string_view text);

// The SHA-256 of the whole file as 64 lower-case hexadecimal characters;
// errors of opening ("open PATH: ...") and reading are returned.
Result<std::string> fileSHA256(const std::string& path);

}  // namespace velmorant::download
