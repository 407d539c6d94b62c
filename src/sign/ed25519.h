// Ed25519 keys and detached signatures on OpenSSL, and the base64 spelling
// in which keys and signatures travel (standard alphabet, padded, one line).
// Every function is self-contained; any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

struct evp_pkey_st;

namespace velmorant::sign {

inline constexpr std::size_t kPublicKeySize = 32;
inline constexpr std::size_t kSignatureSize = 64;

// Standard base64 with padding, no line breaks.
std::string base64Encode(std::string_view bytes);
// The bytes of a base64 text: white space around it is ignored; anything
// else outside the alphabet, a length that is not a multiple of 4 or
// misplaced padding is "not base64".
Result<std::string> base64Decode(std::string_view text);

// Whether signature (64 raw bytes) is publicKey's (32 raw bytes) over
// message. Wrong sizes are simply false.
bool verify(std::string_view publicKey, std::string_view message, std::string_view signature);

// A publisher's private key. Stored as PKCS#8 PEM, the form
// `openssl genpkey -algorithm ed25519` writes, so either tool can make it.
class PrivateKey {
 public:
  static Result<PrivateKey> generate();
  // Errors: "not an Ed25519 private key" (or OpenSSL's reason).
  static Result<PrivateKey> fromPEM(std::string_view pem);

  std::string pem() const;
  // The raw 32-byte public key.
  std::string publicKey() const;
  // The raw 64-byte signature over message.
  std::string sign(std::string_view message) const;

 private:
  // Takes ownership.
  explicit PrivateKey(evp_pkey_st* key);
  std::shared_ptr<evp_pkey_st> key_;
};

}  // namespace velmorant::sign
