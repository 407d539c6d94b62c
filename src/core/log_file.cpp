#include "core/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace velmorant {

namespace {

constexpr int kLogOpenFlags = O_WRONLY | O_CREAT | O_TRUNC | O_APPEND;

}  // namespace

Result<std::shared_ptr<RotatingLogFile>> RotatingLogFile::open(const std::string& path,
                                                               std::uint64_t maxBytes) {
  auto fd = openFile(path, kLogOpenFlags, kFileMode);
  if (!fd) return fd.error();
  // A fresh log: older lines of an earlier run would read as this run's.
  (void)removePath(path + ".1");
  return std::shared_ptr<RotatingLogFile>(
      new RotatingLogFile(path, std::max<std::uint64_t>(maxBytes, 2), std::move(*fd)));
}

void RotatingLogFile::write(std::string_view data) {
  std::string cut;
  if (data.size() > maxBytes_) {
    cut.assign(data.substr(0, maxBytes_ - 1));
    cut += '\n';
    data = cut;
  }
  std::lock_guard lock(mu_);
  if (!fd_.valid()) return;
  if (size_ + data.size() > maxBytes_) rotateLocked();
  if (writeAll(fd_.get(), data)) {
    // A short write (a full disk) leaves the size unknown: ask the file.
    struct stat st {};
    size_ = ::fstat(fd_.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : maxBytes_;
    return;
  }
  size_ += data.size();
}

void RotatingLogFile::rotateLocked() {
  size_ = 0;
  // The rename keeps the open descriptor on the older part; the new file is
  // opened before the old descriptor is let go, so there is always one.
  if (!renamePath(path_, previousPath())) {
    if (auto fresh = openFile(path_, kLogOpenFlags, kFileMode)) {
      fd_ = std::move(*fresh);
      return;
    }
  }
  // No rotation possible: losing the older lines beats an unbounded file.
  // (After a rename without a new file this empties PATH.1, which is then
  // the file being written.)
  (void)::ftruncate(fd_.get(), 0);
}

Error RotatingLogFile::close() {
  std::lock_guard lock(mu_);
  if (!fd_.valid()) return {};
  return fd_.close(path_);
}

}  // namespace velmorant
