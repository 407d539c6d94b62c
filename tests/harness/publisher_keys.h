// The publisher keys of the loopback deployment, for C++ tests that publish
// channel manifests themselves: the private halves kept in tests/harness/.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/files.h"
#include "harness/loopback_servers.h"
#include "sign/ed25519.h"

namespace velmorant::test {

// The first listed key; kNextTestKey is the second (a rotation).
inline constexpr std::string_view kTestKey = "publisher-test.key";
inline constexpr std::string_view kNextTestKey = "publisher-test-next.key";

// A private key of the harness by file name.
inline sign::PrivateKey harnessKey(std::string_view name = kTestKey) {
  auto pem = readFile(harnessScript(name));
  if (!pem) ADD_FAILURE() << pem.error().text();
  auto key = sign::PrivateKey::fromPEM(pem.valueOr(""));
  if (!key) ADD_FAILURE() << key.error().text();
  return *key;
}

// What is served at a manifest's URL plus ".sig": base64 and a line break.
inline std::string signatureFile(const sign::PrivateKey& key, std::string_view manifest) {
  return sign::base64Encode(key.sign(manifest)) + "\n";
}

}  // namespace velmorant::test
