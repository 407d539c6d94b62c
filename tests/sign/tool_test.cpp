// velmorant-sign as a publisher uses it: a key pair, a signature beside the
// manifest, a check of it.
#include "sign/tool.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/files.h"
#include "sign/ed25519.h"
#include "sign/manifest.h"
#include "testutil/run.h"
#include "testutil/tempdir.h"

namespace velmorant::sign {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

struct ToolRun {
  int status;
  std::string out, err;
};

ToolRun tool(std::vector<std::string> args) {
  ToolRun r;
  r.status = runTool(args, r.out, r.err);
  return r;
}

class SignTool : public ::testing::Test {
 protected:
  // A new key pair at `file`; its public key (base64) without the line break.
  std::string keygen(const std::string& file) {
    ToolRun r = tool({"keygen", "-key", file});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.back(), '\n');
    return r.out.substr(0, r.out.size() - 1);
  }

  test::TempDir tmp;
  const std::string key = tmp.path("publisher.key");
  const std::string manifest = tmp.path("velmorant-node-channel.json");
};

TEST_F(SignTool, KeygenSignVerifyRoundTrip) {
  const std::string pub = keygen(key);
  auto raw = base64Decode(pub);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), kPublicKeySize);
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(tool({"pubkey", "--key=" + key}).out, pub + "\n");

  const std::string body = "{\"version_int\": 7}\n";
  ASSERT_FALSE(writeFile(manifest, body));
  ToolRun signed_ = tool({"sign", "-key", key, manifest});
  ASSERT_EQ(signed_.status, 0) << signed_.err;
  EXPECT_EQ(signed_.out, manifest + ".sig\n");
  auto sig = readFile(manifest + ".sig");
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->size(), 89u);           // 88 base64 characters and a line break
  EXPECT_EQ(*readFile(manifest), body);  // the manifest itself is untouched
  // What the updaters check accepts it.
  EXPECT_FALSE(verifySignature(body, *sig, std::vector<std::string>{pub}));

  ToolRun good = tool({"verify", manifest, keygen(tmp.path("other.key")), pub});
  EXPECT_EQ(good.status, 0) << good.err;
  EXPECT_EQ(good.out, manifest + ": good signature\n");

  ToolRun other = tool({"verify", manifest, keygen(tmp.path("third.key"))});
  EXPECT_EQ(other.status, 1);
  EXPECT_EQ(other.err,
            "velmorant-sign verify: manifest signature invalid: made by no publisher key\n");

  ASSERT_FALSE(writeFile(manifest, "{\"version_int\": 8}\n"));
  EXPECT_EQ(tool({"verify", manifest, pub}).status, 1);
}

TEST_F(SignTool, AKeyFromOpenSSLWorksAndNoKeyIsEverOverwritten) {
  auto r = test::runProgram("/usr/bin/openssl", {"genpkey", "-algorithm", "ed25519", "-out", key});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  const std::string pem = *readFile(key);
  ToolRun refused = tool({"keygen", "-key", key});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, HasSubstr("file exists"));
  EXPECT_EQ(*readFile(key), pem);

  ASSERT_FALSE(writeFile(manifest, "{}"));
  ASSERT_EQ(tool({"sign", "-key", key, manifest}).status, 0);
  const std::string pub = tool({"pubkey", "-key", key}).out;
  EXPECT_EQ(tool({"verify", manifest, pub.substr(0, pub.size() - 1)}).status, 0);
}

TEST_F(SignTool, ClearErrorsAndUsage) {
  ASSERT_FALSE(writeFile(manifest, "{\"expires_utc_string\": \"2001-01-01T00:00:00Z\"}"));
  const std::string pub = keygen(key);
  ASSERT_FALSE(writeFile(tmp.path("not-a-key"), "hello"));
  ASSERT_FALSE(writeFile(tmp.path("unsigned.json"), "{}"));
  ASSERT_EQ(tool({"sign", "-key", key, manifest}).status, 0);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // its beginning
  };
  const Case cases[] = {
      {{"verify", manifest, pub},
       1,
       "velmorant-sign verify: manifest expired: 2001-01-01T00:00:00Z\n"},
      {{"verify", tmp.path("unsigned.json"), pub},
       1,
       "velmorant-sign verify: manifest signature missing: open " + tmp.path("unsigned.json") +
           ".sig: no such file or directory\n"},
      {{"verify", manifest, "abc"}, 1, "velmorant-sign verify: public key \"abc\" is not base64"},
      {{"sign", "-key", tmp.path("none.key"), manifest},
       1,
       "velmorant-sign sign: open " + tmp.path("none.key") + ": no such file or directory\n"},
      {{"sign", "-key", tmp.path("not-a-key"), manifest},
       1,
       "velmorant-sign sign: " + tmp.path("not-a-key") + ": not an Ed25519 private key"},
      {{"sign", "-key", key}, 2, "velmorant-sign sign: wrong number of arguments\nUsage:"},
      {{"verify", manifest}, 2, "velmorant-sign verify: wrong number of arguments\n"},
      {{"sign", "-key"}, 2, "velmorant-sign: flag needs an argument: -key\n"},
      {{"sign", "-out", "x", manifest}, 2, "velmorant-sign: flag provided but not defined: -out\n"},
      {{"encrypt"}, 2, "velmorant-sign: unknown command \"encrypt\"\nUsage:"},
      {{}, 2, "velmorant-sign: no command given\nUsage: velmorant-sign COMMAND"},
  };
  for (const auto& c : cases) {
    ToolRun r = tool(c.args);
    EXPECT_EQ(r.status, c.status) << c.err;
    EXPECT_THAT(r.err, StartsWith(c.err));
  }
  ToolRun help = tool({"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, StartsWith("Usage: velmorant-sign COMMAND"));
}

}  // namespace
}  // namespace velmorant::sign
