// The SHA-256 of test data, as the dependency lists and downloads write it.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>

#include "core/text.h"

namespace velmorant::test {

inline std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return hexLower(md, n);
}

}  // namespace velmorant::test
