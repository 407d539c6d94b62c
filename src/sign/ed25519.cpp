/*
 * Wraps OpenSSL's Ed25519 and base64 calls in functions that take and return plain strings. Text
 * from outside goes through base64Decode, and the raw bytes then go to verify, which answers false
 * for a bad key or size just as for a bad signature. A PrivateKey comes from generate or fromPEM;
 * pem, publicKey and sign only read it. OpenSSL queues its errors per thread, so verify and
 * opensslReason empty the queue, lest a later call report a stale reason.
 */
#include "sign/ed25519.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "core/text.h"

namespace velmorant::sign {

namespace {

using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

// The reason of OpenSSL's most recent error, or fallback; the queue is emptied.
std::string opensslReason(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  // A code of 0 is an empty queue, and OpenSSL returns null for a code it has no text for; both
  // end in the fallback.
  const char* text = code ? ERR_reason_error_string(code) : nullptr;
  std::string reason = text ? text : "";
  ERR_clear_error();
  return reason.empty() ? std::string(fallback) : reason;
}

bool isBase64Letter(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

}  // namespace

std::string base64Encode(std::string_view bytes) {
  // Three bytes become four letters, a last partial group included, and EVP_EncodeBlock adds a
  // NUL: 32 bytes need 4 * 11 + 1 = 45, and the resize to n = 44 drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Result<std::string> base64Decode(std::string_view text) {
  text = trimSpace(text);
  // EVP_DecodeBlock skips white space and counts padding as data: check the
  // spelling here so that only one text decodes to given bytes.
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  if (text.size() % 4 != 0) return Error::New("not base64");
  // An '=' passes only within the padding counted above: a third one, or one followed by a letter,
  // is met here and refused.
  for (std::size_t i = 0; i + padding < text.size(); ++i) {
    if (!isBase64Letter(static_cast<unsigned char>(text[i]))) return Error::New("not base64");
  }
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  // The count returned takes each '=' as zero bits, so it equals the full size: 44 letters with
  // one '=' give 33 bytes, and the resize cuts the last to leave 32.
  if (n < 0 || static_cast<std::size_t>(n) != out.size()) return Error::New("not base64");
  out.resize(out.size() - padding);
  return out;
}

bool verify(std::string_view publicKey, std::string_view message, std::string_view signature) {
  if (publicKey.size() != kPublicKeySize || signature.size() != kSignatureSize) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(publicKey.data()),
                                  publicKey.size()),
      &EVP_PKEY_free);
  MdCtx ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Ed25519 hashes the message itself, so the digest argument is null and the whole message goes
  // in one call. Only 1 means a match; 0 and negative results both become false.
  bool good =
      key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                       signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) == 1;
  ERR_clear_error();
  return good;
}

PrivateKey::PrivateKey(evp_pkey_st* key) : key_(key, &EVP_PKEY_free) {}

Result<PrivateKey> PrivateKey::generate() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!key) return Error::New("generate key: " + opensslReason("failed"));
  return PrivateKey(key);
}

Result<PrivateKey> PrivateKey::fromPEM(std::string_view pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return Error::New(opensslReason("out of memory"));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (!key) return Error::New("not an Ed25519 private key: " + opensslReason("no key"));
  // Takes ownership before the type is tested, so that refusing, say, an RSA key also frees it.
  PrivateKey owned(key);
  if (EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) return Error::New("not an Ed25519 private key");
  return owned;
}

std::string PrivateKey::pem() const {
  Bio bio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  // data points into the BIO's own buffer, so the bytes are copied out before bio is freed on
  // return.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string PrivateKey::publicKey() const {
  std::string out(kPublicKeySize, '\0');
  std::size_t n = out.size();
  EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(out.data()), &n);
  out.resize(n);
  return out;
}

std::string PrivateKey::sign(std::string_view message) const {
  std::string out(kSignatureSize, '\0');
  std::size_t n = out.size();
  MdCtx ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
  EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                 reinterpret_cast<const unsigned char*>(message.data()), message.size());
  out.resize(n);
  return out;
}

}  // namespace velmorant::sign
