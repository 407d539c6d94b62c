#include "download/sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <system_error>

#include "core/files.h"
#include "core/text.h"

namespace velmorant::download {

namespace {
constexpr std::size_t kFileChunk = std::size_t{256} * 1024;
}

struct Sha256::State {
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx{EVP_MD_CTX_new()};
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr);
}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view data) {
  EVP_DigestUpdate(state_->ctx.get(), data.data(), data.size());
}

bool isSHA256Hex(std::string_view text) {
  return text.size() == 64 &&
         text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

std::string Sha256::hexDigest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(state_->ctx.get(), md, &n);
  return hexLower(md, n);
}

PipelinedSha256::PipelinedSha256() {
  try {
    worker_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // No thread to be had: hash on the calling thread instead.
  }
}

PipelinedSha256::~PipelinedSha256() { (void)finish(); }

std::string PipelinedSha256::submit(std::string&& buf) {
  if (!worker_.joinable()) {
    hash_.update(buf);
    buf.clear();
    return std::move(buf);
  }
  std::unique_lock lock(mu_);
  room_.wait(lock, [&] { return pending_.size() < kDepth; });
  pending_.push_back(std::move(buf));
  work_.notify_one();
  std::string next;
  if (!spare_.empty()) {
    next = std::move(spare_.back());
    spare_.pop_back();
  }
  next.clear();
  return next;
}

std::string PipelinedSha256::finish() {
  if (worker_.joinable()) {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    work_.notify_one();
    worker_.join();
  }
  if (digest_.empty()) digest_ = hash_.hexDigest();
  return digest_;
}

void PipelinedSha256::run() {
  for (;;) {
    std::string buf;
    {
      std::unique_lock lock(mu_);
      work_.wait(lock, [&] { return !pending_.empty() || done_; });
      if (pending_.empty()) return;
      buf = std::move(pending_.front());
      pending_.pop_front();
    }
    hash_.update(buf);
    {
      std::lock_guard lock(mu_);
      spare_.push_back(std::move(buf));
    }
    room_.notify_one();
  }
}

Result<std::string> fileSHA256(const std::string& path) {
  auto fd = openFile(path, O_RDONLY);
  if (!fd) return fd.error();
  Sha256 hash;
  std::unique_ptr<char[]> buf(new char[kFileChunk]);
  for (;;) {
    ssize_t n = ::read(fd->get(), buf.get(), kFileChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Sys("read", path, errno);
    }
    if (n == 0) break;
    hash.update(std::string_view(buf.get(), static_cast<std::size_t>(n)));
  }
  return hash.hexDigest();
}

}  // namespace velmorant::download
