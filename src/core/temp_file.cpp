/*
 * Creates a uniquely named file next to a target path by drawing random names until an exclusive
 * open succeeds. A collision, whether reported by the caller's predicate or by the open itself,
 * leads to a new draw.
 */
#include "core/temp_file.h"

#include <fcntl.h>

#include <cerrno>
#include <random>

namespace velmorant {

namespace {

constexpr int kMaxTries = 100;

// "state.json" -> "state.json.k3Zq9a.tmp".
std::string tempNameFor(const std::string& path) {
  static constexpr char kAlphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string name = path + ".";
  // The subtraction leaves out the array's terminating NUL, which must never end up in a name.
  for (int i = 0; i < 6; ++i) name += kAlphabet[rng() % (sizeof kAlphabet - 1)];
  return name + ".tmp";
}

}  // namespace

Result<TempFileBeside> createTempFileBeside(const std::string& path, mode_t mode,
                                            const NameTaken& taken) {
  for (int tries = 0;; ++tries) {
    std::string tmp = tempNameFor(path);
    if (taken && taken(tmp)) {
      // Rejected names count against the same limit as real collisions, so a predicate that always
      // answers true still ends, with EEXIST.
      if (tries == kMaxTries) return Error::Sys("open", tmp, EEXIST);
      continue;
    }
    auto fd = openFile(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
    if (fd) return TempFileBeside{std::move(*fd), std::move(tmp)};
    if (fd.error().code() != EEXIST || tries == kMaxTries) return fd.error();
  }
}

}  // namespace velmorant
