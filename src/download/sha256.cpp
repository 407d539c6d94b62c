#include "download/sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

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
