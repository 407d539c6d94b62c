// velmorant-publish as a publisher uses it: releases into a tree, the
// refusals that keep nodes safe, and verify catching every kind of tampering.
#include "publish/publish.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "archive/zip.h"
#include "core/file_identity.h"
#include "core/files.h"
#include "core/json.h"
#include "core/path.h"
#include "download/sha256.h"
#include "harness/publisher_keys.h"
#include "platform/platform.h"
#include "publish/mirror.h"
#include "publish/tool.h"
#include "publish/verify.h"
#include "sign/ed25519.h"
#include "sign/manifest.h"
#include "testutil/checkout.h"
#include "testutil/run.h"
#include "testutil/tempdir.h"
#include "torrentsync/client.h"

namespace velmorant::publish {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Without a trailing slash; the tests that build URLs from it add "/payloads/..." themselves.
constexpr const char* kBaseURL = "https://velmorant.test/updates";

// Creates the parent folders, writes the file and then sets the mode explicitly, because the umask
// can narrow a mode given at creation and a file that exists may carry another one. Success tests
// false here, hence ASSERT_FALSE. A failed ASSERT leaves only this helper: the calling test runs
// on, though it is marked as failed.
void put(const std::string& path, std::string_view data, mode_t mode = 0644) {
  ASSERT_FALSE(mkdirAll(dirName(path)));
  ASSERT_FALSE(writeFile(path, data, mode));
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// A file that can't be read gives "<missing>", so a comparison with expected content fails with a
// readable message instead of ending the test.
std::string read(const std::string& path) { return readFile(path).valueOr("<missing>"); }

// A manifest that is absent or doesn't parse becomes a default value, so the caller's comparison
// of a field is what fails.
json::Value manifestOf(const std::string& tree, const Channel& c) {
  return json::parse(read(joinPath(tree, c.manifest))).valueOr(json::Value());
}

// Copies a folder tree (files and folders only).
void copyTree(const std::string& from, const std::string& to) {
  ASSERT_FALSE(mkdirAll(to));
  for (const auto& name : listDirectory(from).valueOr({})) {
    const std::string src = joinPath(from, name), dst = joinPath(to, name);
    if (isDirectory(src)) {
      copyTree(src, dst);
    } else {
      auto st = statPath(src);
      // The permission bits travel with the content. Archives record modes and a daemon needs its
      // execute bit, so a copy that lost them would neither pack to the same bytes nor verify.
      put(dst, read(src), st ? st->st_mode & 0777 : 0644);
    }
  }
}

// Every path below dir with its kind, digest and modification time: what
// a failed publication must leave as it was.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::function<void(const std::string&, const std::string&)> walk = [&](const std::string& d,
                                                                          const std::string& rel) {
    for (const auto& name : listDirectory(d).valueOr({})) {
      const std::string path = joinPath(d, name), entry = rel + "/" + name;
      auto st = lstatPath(path);
      if (!st) continue;
      const timespec t = modificationTime(*st);
      if (S_ISDIR(st->st_mode)) {
        out[entry + "/"] = "";
        walk(path, entry);
      } else {
        out[entry] = download::fileSHA256(path).valueOr("unreadable") + " @" +
                     std::to_string(t.tv_sec) + "." + std::to_string(t.tv_nsec);
      }
    }
  };
  if (pathExists(dir)) walk(dir, "");
  return out;
}

// What differs between two snapshots: the paths added, removed or changed.
std::vector<std::string> changes(const std::map<std::string, std::string>& before,
                                 const std::map<std::string, std::string>& after) {
  std::vector<std::string> out;
  for (const auto& [path, what] : before) {
    auto it = after.find(path);
    if (it == after.end()) {
      out.push_back("removed " + path);
    } else if (it->second != what) {
      out.push_back("changed " + path);
    }
  }
  for (const auto& [path, what] : after) {
    if (!before.count(path)) out.push_back("added " + path);
  }
  return out;
}

// Gives each test its own copy of the demo payload, which it may change without touching the
// checkout, and a tree to publish into. Tests call the publish functions with options() and then
// read the tree back, checking signatures against publicKey().
class Publishing : public ::testing::Test {
 protected:
  Publishing() { copyTree(joinPath(test::sourceDir(), "demo", "payload"), release); }

  // An empty treeDir selects the fixture's own tree; a test that needs a second, independent tree
  // passes its path. Cases adjust the returned options before publishing.
  Options options(std::int64_t version, std::string treeDir = {}) const {
    Options o;
    o.version = version;
    o.tree = treeDir.empty() ? tree : treeDir;
    o.baseURL = kBaseURL;
    o.keyFile = test::harnessScript(test::kTestKey);
    return o;
  }

  std::string publicKey() const {
    return sign::base64Encode(test::harnessKey().publicKey());
  }

  // Must stay the first member: release and tree are initialised from it, in order of declaration,
  // and the constructor's body then fills release.
  test::TempDir tmp;
  const std::string release = tmp.path("release");
  const std::string tree = tmp.path("tree");
};

TEST_F(Publishing, PayloadIsAnnouncedSignedAndReproducible) {
  put(joinPath(release, "WEBSERVER", "tools", "run.sh"), "#!/bin/sh\n", 0755);
  put(joinPath(release, "WEBSERVER", "__pycache__", "webserver.cpython-311.pyc"), "cache");
  put(joinPath(release, "README.txt"), "not part of the payload");
  auto done = publishPayload(release, options(3));
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->file, "payloads/v3/velmorant-webserver-payload.zip");

  const std::string text = read(joinPath(tree, "velmorant-node-channel.json"));
  // The file a publish reports is relative to the tree, so it has to be joined before it can be
  // opened.
  const std::string archive = joinPath(tree, done->file);
  json::Value m = json::parse(text).valueOr(json::Value());
  // The whole object is compared, so a key too many fails as surely as a wrong value. Digest and
  // size are taken from the archive on disk, which ties the manifest to the bytes a node would
  // fetch.
  EXPECT_EQ(m, json::Value::parse(R"({"version_int": 3,
      "payload_url_string": "https://velmorant.test/updates/payloads/v3/velmorant-webserver-payload.zip",
      "payload_sha256_string": ")" + *download::fileSHA256(archive) + R"(",
      "payload_size_int": )" + std::to_string(statPath(archive)->st_size) + R"(,
      "extension_version_string": "1.0.0", "extension_build_int": 1})"));
  const std::string keys[] = {publicKey()};
  // The signature covers the exact text of the file, so the raw text goes in and not the parsed
  // value, which could be written out differently.
  EXPECT_FALSE(sign::verifyManifest(text, read(joinPath(tree, "velmorant-node-channel.json.sig")),
                                    keys, std::chrono::system_clock::now()));

  // The members, sorted, with their modes; caches and other folders left out.
  auto zip = archive::ZipReader::open(archive);
  ASSERT_TRUE(zip);
  std::map<std::string, mode_t> members;
  std::string previous;
  for (std::size_t i = 0; i < zip->size(); ++i) {
    auto member = zip->member(i);
    ASSERT_TRUE(member);
    // The empty string sorts before any name, so the first member passes. The strict comparison
    // rules out duplicates as well as disorder.
    EXPECT_LT(previous, member->name);
    previous = member->name;
    members[member->name] = member->perm;
  }
  // Folder members end in a slash. Absence is tested with count because operator[] would insert
  // the name; in the mode checks below, a missing member shows up as mode 0.
  EXPECT_EQ(members.count("WEBSERVER/__pycache__/"), 0u);
  EXPECT_EQ(members.count("README.txt"), 0u);
  EXPECT_EQ(members["WEBSERVER/"], 0755u);
  EXPECT_EQ(members["WEBSERVER/tools/run.sh"], 0755u);
  EXPECT_EQ(members["WEBSERVER/webserver.py"], 0644u);
  EXPECT_EQ(members["browser_extension_submitter/manifest.json"], 0644u);
  const std::string extracted = tmp.path("extracted.json");
  for (std::size_t i = 0; i < zip->size(); ++i) {
    if (zip->member(i)->name == "WEBSERVER/VERSION") {
      ASSERT_FALSE(zip->extract(i, extracted, 0644));
    }
  }
  EXPECT_EQ(read(extracted), read(joinPath(release, "WEBSERVER", "VERSION")));

  // A copy of the release made later, with other times, packs to the same bytes.
  sleep(1);
  const std::string again = tmp.path("again");
  copyTree(release, again);
  // The same version goes into a separate tree, so the archive is built afresh rather than met by
  // the one already published.
  auto second = publishPayload(again, options(3, tmp.path("tree2")));
  ASSERT_TRUE(second) << second.error().text();
  // Comparing raw bytes covers member order, modes and recorded times together, not just the
  // contents.
  EXPECT_EQ(read(joinPath(tmp.path("tree2"), second->file)), read(archive));
}

// Publishes version 5 once, then tries each change on a fresh copy of the release against that one
// shared tree. A refusal has to give its reason and leave the manifest as it was.
TEST_F(Publishing, RefusesWhatNodesWouldMishandle) {
  ASSERT_TRUE(publishPayload(release, options(5)));
  const std::string manifest = read(joinPath(tree, "velmorant-node-channel.json"));
  using Change = std::function<void(Options&, const std::string& dir)>;
  struct Case {
    const char* name;
    Change change;
    const char* error;  // empty: published
  };
  // The order matters, since the cases share a tree. The permitted downgrade leaves the manifest
  // at version 4; the next case publishes version 5 again and so brings back the text that the
  // later refusals are compared with. A new case that publishes something else must be followed by
  // a similar step.
  const Case cases[] = {
      {"a lower version", [](Options& o, auto&) { o.version = 4; }, "version 4 is below version 5"},
      {"a lower version, told to",
       [](Options& o, auto&) { o.version = 4, o.allowDowngrade = true; }, ""},
      {"the same version and bytes again", [](Options&, auto&) {}, ""},
      {"the same version with other bytes",
       [](Options&, const std::string& dir) { put(joinPath(dir, "WEBSERVER", "VERSION"), "10001\n"); },
       "version 5 is already published"},
      {"an expiry that has passed",
       [](Options& o, auto&) { o.version = 6, o.expires = "2001-01-01T00:00:00Z"; }, "has passed"},
      {"an extension whose files disagree",
       [](Options& o, const std::string& dir) {
         // Above the published 5, so the version rules let it through and the refusal can only
         // come from the extension files.
         o.version = 7;
         put(joinPath(dir, "browser_extension_submitter", "manifest.json"), R"({"version": "9.9.9"})");
       },
       "extension manifest.version \"9.9.9\" does not match metadata version \"1.0.0\""},
      {"an extension file missing",
       [](Options& o, const std::string& dir) {
         o.version = 7;
         ASSERT_FALSE(removePath(joinPath(dir, "browser_extension_submitter", "content_bridge.js")));
       },
       "content_bridge.js missing"},
      {"a symbolic link",
       [](Options& o, const std::string& dir) {
         o.version = 7;
         // Made in the copy after copyTree has run, so publishPayload meets a real link and not a
         // copied file.
         ASSERT_EQ(::symlink("/etc/passwd", joinPath(dir, "WEBSERVER", "passwd").c_str()), 0);
       },
       "is a symbolic link"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string copy = tmp.path("release-" + std::to_string(++n));
    copyTree(release, copy);
    Options o = options(5);
    c.change(o, copy);
    auto done = publishPayload(copy, o);
    if (*c.error == '\0') {
      ASSERT_TRUE(done) << done.error().text();
      // Version 5 already has its archive in the tree, so publishing the same bytes keeps that
      // file; the downgrade to version 4 has to write a new one.
      EXPECT_EQ(done->fileKept, o.version == 5);
    } else {
      ASSERT_FALSE(done);
      EXPECT_THAT(done.error().text(), HasSubstr(c.error));
      // A refusal leaves the manifest as it was.
      EXPECT_EQ(read(joinPath(tree, "velmorant-node-channel.json")), manifest);
    }
  }
}

std::string le32(std::uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s += static_cast<char>(v >> (8 * i) & 0xff);
  return s;
}

// An ELF header of the given class (2: 64-bit), byte order (1: little), type
// and machine; the rest of a program does not matter to the check.
std::string elf(char cls, char data, std::uint16_t type, std::uint16_t machine) {
  std::string h = std::string("\x7f" "ELF", 4) + cls + data + '\x01';
  h.resize(16, '\0');
  const bool little = data == 1;
  for (std::uint16_t v : {type, machine}) {
    h += static_cast<char>(little ? v & 0xff : v >> 8);
    h += static_cast<char>(little ? v >> 8 : v & 0xff);
  }
  h.resize(256, '\0');
  return h;
}

// A thin 64-bit Mach-O executable's header for the CPU.
std::string machO(std::uint32_t cpu) {
  std::string h = le32(0xfeedfacf) + le32(cpu) + le32(3) + le32(2);
  h.resize(256, '\0');
  return h;
}

// A universal file listing the CPUs.
std::string universal(std::vector<std::uint32_t> cpus) {
  auto be32 = [](std::uint32_t v) {
    std::string s;
    for (int i = 3; i >= 0; --i) s += static_cast<char>(v >> (8 * i) & 0xff);
    return s;
  };
  std::string h = be32(0xcafebabe) + be32(static_cast<std::uint32_t>(cpus.size()));
  for (auto cpu : cpus) {
    std::string entry = be32(cpu) + be32(3);
    entry.resize(20, '\0');
    h += entry;
  }
  h.resize(256, '\0');
  return h;
}

// The daemon channel takes exactly what some node takes: a thin 64-bit
// executable of a supported system and machine, and says whose it is.
TEST_F(Publishing, DaemonChannelTakesOnlyWhatNodesTake) {
  constexpr std::uint32_t kMachx86 = 0x01000007, kMachArm = 0x0100000c;
  const std::string self = test::thisExecutable();
  const std::string ownPlatform =
      std::string(platform::osName()) + "/" + std::string(platform::archName());
  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
    const char* result;  // the platform, or the error
    bool published;
  };
  const Case cases[] = {
      {"this test's own executable", read(self), 0755, ownPlatform.c_str(), true},
      {"a Mach-O for Intel Macs", machO(kMachx86), 0755, "darwin/amd64", true},
      {"a Mach-O for Apple silicon", machO(kMachArm), 0755, "darwin/arm64", true},
      {"an executable without an execute bit", read(self), 0644, "no execute permission", false},
      {"a script", "#!/bin/sh\nexec true\n", 0755, "(a script)", false},
      {"a text", "hello, world, this is no program\n", 0755, "(an unknown format)", false},
      {"an object file", elf(2, 1, 1, 62), 0755, "an ELF file of type 1", false},
      {"a 32-bit ELF", elf(1, 1, 2, 3), 0755, "a 32-bit ELF file", false},
      {"a big-endian ELF", elf(2, 2, 2, 21), 0755, "is not an executable any node takes", false},
      {"an ELF for ARM Linux", elf(2, 1, 2, 183), 0755, "linux/arm64", false},
      {"a universal file", universal({kMachx86, kMachArm}), 0755,
       "a universal Mach-O file with the slices amd64, arm64", false},
  };
  std::int64_t version = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = tmp.path("candidate");
    put(file, c.content, c.mode);
    const auto before = snapshot(tree);
    auto done = publishDaemon(file, options(version));
    if (c.published) {
      ASSERT_TRUE(done) << done.error().text();
      EXPECT_EQ(done->platform, c.result);
      EXPECT_EQ(read(joinPath(tree, done->file)), c.content);
      EXPECT_EQ(manifestOf(tree, kDaemonChannel)["version_int"], version);
      VerifyReport r = verifyTree(tree, {});
      EXPECT_THAT(r.faults, ::testing::IsEmpty());
      EXPECT_THAT(r.good, ::testing::Contains(HasSubstr(std::string("for ") + c.result + " nodes")));
      ++version;
    } else {
      ASSERT_FALSE(done);
      EXPECT_THAT(done.error().text(), HasSubstr(c.result));
      EXPECT_THAT(done.error().text(), ::testing::StartsWith(file));
      EXPECT_THAT(changes(before, snapshot(tree)), ::testing::IsEmpty()) << "the version stays free";
    }
  }
}

// Checks that the manifest, the metainfo file and the magnet link describe one and the same
// torrent, and that files belonging to the node itself stay out of it.
TEST_F(Publishing, TorrentListsEveryFileAndMatchesItsMetainfo) {
  const std::string web = joinPath(release, "WEBSERVER");
  put(joinPath(web, "static", "app.js"), std::string(300 * 1024, 'x'));
  put(joinPath(web, "webserver.json"), "{}");         // the node's own settings
  put(joinPath(web, "tiles", "0", "0.png"), "tile");  // the node's own data
  put(joinPath(web, "webserver.torrent"), "old metainfo");
  // Takes the release folder here and its WEBSERVER folder further down; both lead to the same
  // torrent.
  auto done = publishTorrent(release, options(2));
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->file, "torrent/v2/WEBSERVER.torrent");

  json::Value m = manifestOf(tree, kTorrentChannel);
  EXPECT_EQ(m["version"], 2);
  EXPECT_EQ(m["magnet"], done->magnet);
  auto meta = torrentsync::Metainfo::load(joinPath(tree, done->file));
  ASSERT_TRUE(meta) << meta.error().text();
  EXPECT_EQ(meta->name(), "WEBSERVER");
  // The manifest's info hash and the magnet's are each compared with the one from the metainfo
  // file, so all three must agree.
  EXPECT_EQ(m["info_hash_hex"], meta->infoHashHex());
  EXPECT_EQ(*torrentsync::magnetInfoHashHex(done->magnet), meta->infoHashHex());
  std::vector<std::string> listed;
  for (const auto& f : m["files"]) {
    const std::string path = f["path"];
    listed.push_back(path);
    // Digest and size come from the source file, so a wrong entry fails under its own path.
    EXPECT_EQ(f["sha256"], *download::fileSHA256(joinPath(web, path))) << path;
    EXPECT_EQ(f["size"], statPath(joinPath(web, path))->st_size) << path;
  }
  // The order is by byte value, which puts the upper-case VERSION first. The settings file, the
  // tile and the old webserver.torrent are absent although they lie in the folder.
  EXPECT_EQ(listed, (std::vector<std::string>{"VERSION", "requirements.txt", "static/app.js",
                                              "webserver.py"}));
  std::vector<std::string> inTorrent;
  for (const auto& f : meta->files()) inTorrent.push_back(f.path);
  EXPECT_EQ(inTorrent, listed);  // v1: no padding entries

  // The same files again give the same torrent; other files under the same
  // version are refused.
  EXPECT_TRUE(publishTorrent(web, options(2)));
  // A changed content gives another torrent, which version 2 can no longer stand for.
  put(joinPath(web, "VERSION"), "20000\n");
  auto changed = publishTorrent(web, options(2));
  ASSERT_FALSE(changed);
  EXPECT_THAT(changed.error().text(), HasSubstr("already published"));

  // Two names one case-insensitive volume holds as one file are refused.
  put(joinPath(web, "static", "App.js"), "other");
  // Version 3 is new to the tree, so the clash between static/App.js and static/app.js is the only
  // ground for refusal.
  auto folded = publishTorrent(web, options(3));
  ASSERT_FALSE(folded);
  EXPECT_THAT(folded.error().text(), HasSubstr("differ only in letter case"));
}

// Each failing publication, whether refused before anything was placed or
// failing after the version folder went in, leaves the tree exactly as it
// was, and verify still passes it.
TEST_F(Publishing, AFailedPublicationChangesNothing) {
  const std::string self = test::thisExecutable();
  ASSERT_TRUE(publishPayload(release, options(1)));
  ASSERT_TRUE(publishDaemon(self, options(1)));
  ASSERT_TRUE(publishTorrent(release, options(1)));
  const std::string script = tmp.path("script");
  put(script, "#!/bin/sh\nexec true\n", 0755);
  const std::string broken = tmp.path("broken.key");
  put(broken, "-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n");
  const std::string linked = tmp.path("linked-release");
  copyTree(release, linked);
  ASSERT_EQ(::symlink("/etc/passwd", joinPath(linked, "WEBSERVER", "passwd").c_str()), 0);

  using Publish = std::function<Result<Published>(Options&)>;
  struct Case {
    const char* name;
    Publish publish;
    const char* error;
  };
  const std::string manifestPath = joinPath(tree, kDaemonChannel.manifest);
  const Case cases[] = {
      {"a missing key",
       [&](Options& o) { o.keyFile = tmp.path("nosuch.key"); return publishDaemon(self, o); },
       "nosuch.key: no such file or directory"},
      {"a key that is none",
       [&](Options& o) { o.keyFile = broken; return publishPayload(release, o); },
       "broken.key"},
      {"a version of 0",
       [&](Options& o) { o.version = 0; return publishTorrent(release, o); }, "must be above 0"},
      {"a script as the daemon", [&](Options&) { return publishDaemon(script, options(2)); },
       "script"},
      {"a symbolic link in the release", [&](Options&) { return publishPayload(linked, options(2)); },
       "is a symbolic link"},
      {"a release that is not there",
       [&](Options&) { return publishTorrent(tmp.path("nosuch"), options(2)); }, "nor holds one"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = options(2);
    const auto before = snapshot(tmp.root());
    auto done = c.publish(o);
    ASSERT_FALSE(done);
    EXPECT_THAT(done.error().text(), HasSubstr(c.error));
    EXPECT_THAT(changes(before, snapshot(tmp.root())), ::testing::IsEmpty());
    VerifyOptions v;
    v.publicKeys = {publicKey()};
    EXPECT_THAT(verifyTree(tree, v).faults, ::testing::IsEmpty());
  }

  // A failure once the version folder is in place (the manifest cannot be
  // written: a folder stands at its name) takes back the folder and the
  // signature written before.
  ASSERT_FALSE(renamePath(manifestPath, manifestPath + ".kept"));
  ASSERT_FALSE(mkdirAll(manifestPath));
  const auto before = snapshot(tmp.root());
  auto late = publishDaemon(test::thisExecutable(), options(2));
  ASSERT_FALSE(late);
  EXPECT_THAT(late.error().text(), HasSubstr("velmorant-daemon-channel.json"));
  EXPECT_THAT(changes(before, snapshot(tmp.root())), ::testing::IsEmpty());
  ASSERT_FALSE(removePath(manifestPath));
  ASSERT_FALSE(renamePath(manifestPath + ".kept", manifestPath));

  // A corrected run then publishes the version.
  auto fixed = publishDaemon(test::thisExecutable(), options(2));
  ASSERT_TRUE(fixed) << fixed.error().text();
  EXPECT_FALSE(fixed->fileKept);

  // Nothing at all is made for a tree that a refused publication named.
  auto refused = publishDaemon(script, options(1, tmp.path("new-tree")));
  ASSERT_FALSE(refused);
  EXPECT_FALSE(pathExists(tmp.path("new-tree")));
}

// A file that changes while it is read is refused by name: what nodes would
// get must be what the manifest lists, piece for piece.
TEST_F(Publishing, AFileChangingWhilePublishedIsRefused) {
  const std::string big = joinPath(release, "WEBSERVER", "static", "big.bin");
  put(big, std::string(std::size_t{48} << 20, 'x'));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    auto fd = openFile(big, O_WRONLY | O_CLOEXEC);
    if (!fd) return;
    for (off_t size = 48 << 20; !stop.load(); size ^= 4096) {
      (void)!::ftruncate(fd->get(), size);
    }
  });
  auto done = publishTorrent(release, options(1));
  stop = true;
  writer.join();
  ASSERT_FALSE(done);
  EXPECT_THAT(done.error().text(),
              HasSubstr(big + " changed while it was being published"));
  EXPECT_THAT(snapshot(tree), ::testing::IsEmpty());
}

// A file swapped for a symbolic link and back while releases are made of
// it: each publication refuses it by name or publishes the file's own bytes
// (the same archive and info hash as a release made while it stood still),
// never the bytes the link names.
TEST_F(Publishing, AFileSwappedForALinkIsNeverPublishedWithWhatTheLinkNames) {
  const std::string file = joinPath(release, "WEBSERVER", "data.txt");
  const std::string own = "the file's own bytes\n";
  put(file, own);
  put(tmp.path("secret"), "what the link names\n");
  auto reference = [&](auto publish) {
    auto done = publish(release, options(1, tmp.path("reference")));
    EXPECT_TRUE(done) << done.error().text();
    return done ? done->sha256 + " " + done->magnet : std::string();
  };
  const std::string payload = reference(publishPayload);
  const std::string torrent = reference(publishTorrent);

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    // Made beside the release, never inside it, and renamed over the file.
    const std::string link = tmp.path("link"), copy = tmp.path("copy");
    while (!stop.load()) {
      (void)::unlink(link.c_str());
      if (::symlink(tmp.path("secret").c_str(), link.c_str()) != 0) return;
      if (::rename(link.c_str(), file.c_str()) != 0) return;
      if (writeFile(copy, own) || ::rename(copy.c_str(), file.c_str()) != 0) return;
      // The file stands a moment, so that some publications get through.
      std::this_thread::sleep_for(1ms);
    }
  });
  int published = 0;
  for (std::int64_t version = 1; version <= 20; ++version) {
    using Publish = Result<Published> (*)(const std::string&, const Options&);
    for (auto [publish, expected] :
         {std::pair<Publish, std::string>{publishPayload, payload}, {publishTorrent, torrent}}) {
      auto done = publish(release, options(version));
      if (!done) {
        EXPECT_THAT(done.error().text(),
                    ::testing::AnyOf(HasSubstr(file + " is a symbolic link"),
                                     HasSubstr(file + " changed while it was being published")));
        continue;
      }
      ++published;
      EXPECT_EQ(done->sha256 + " " + done->magnet, expected) << "version " << version;
    }
  }
  stop = true;
  swapper.join();
  RecordProperty("published", published);
  if (published == 0) {
    EXPECT_FALSE(pathExists(tree)) << "refusals make nothing";
    return;
  }
  VerifyOptions v;
  v.publicKeys = {publicKey()};
  EXPECT_THAT(verifyTree(tree, v).faults, ::testing::IsEmpty());
}

// Manifests published within one second still differ in their modification
// time by a second: a mirror keeping file times never serves them under one
// ETag and Last-Modified.
TEST_F(Publishing, EachManifestIsDatedASecondAfterTheOneBefore) {
  const std::string manifest = joinPath(tree, kDaemonChannel.manifest);
  auto timeOf = [](const std::string& path) {
    auto st = statPath(path);
    EXPECT_TRUE(st) << path;
    const timespec t = st ? modificationTime(*st) : timespec{};
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  ASSERT_TRUE(publishDaemon(test::thisExecutable(), options(1)));
  // Dated ahead of the clock, as several publications within one second
  // leave them: the next one, made at once, is still dated a second later.
  const timespec ahead{::time(nullptr) + 5, 500'000'000};
  const timespec times[2] = {ahead, ahead};
  for (const char* suffix : {"", ".sig"}) {
    ASSERT_EQ(::utimensat(AT_FDCWD, (manifest + suffix).c_str(), times, 0), 0);
  }
  std::chrono::nanoseconds previous = std::chrono::seconds(ahead.tv_sec) + 500ms;
  for (std::int64_t version = 2; version <= 3; ++version) {
    ASSERT_TRUE(publishDaemon(test::thisExecutable(), options(version)));
    for (const char* suffix : {"", ".sig"}) {
      EXPECT_GE(timeOf(manifest + suffix), previous + 1s) << version << suffix;
    }
    previous = timeOf(manifest);
  }
  // A mirror does the same on its server.
  const std::string served = tmp.path("served");
  ASSERT_TRUE(mirrorTree(tree, served));
  const std::string copy = joinPath(served, kDaemonChannel.manifest);
  const auto copied = timeOf(copy);
  ASSERT_TRUE(publishDaemon(test::thisExecutable(), options(4)));
  ASSERT_TRUE(mirrorTree(tree, served));
  EXPECT_GE(timeOf(copy), copied + 1s);
}

// A tree goes to a server's folder in the order that keeps nodes consistent;
// a second run copies nothing, and a new release copies only what is new.
TEST_F(Publishing, MirroringCopiesWhatChangedAndLeavesTheRest) {
  ASSERT_TRUE(publishPayload(release, options(1)));
  ASSERT_TRUE(publishDaemon(test::thisExecutable(), options(1)));
  const std::string served = tmp.path("served");
  auto first = mirrorTree(tree, served);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->copied, 6);
  EXPECT_EQ(snapshot(tree).size(), snapshot(served).size());
  for (const auto& [path, content] : snapshot(tree)) {
    if (path.back() == '/') continue;
    EXPECT_EQ(read(joinPath(served, path)), read(joinPath(tree, path))) << path;
  }
  auto again = mirrorTree(tree, served);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->copied, 0);

  ASSERT_TRUE(publishDaemon(test::thisExecutable(), options(2)));
  ASSERT_FALSE(mkdirAll(joinPath(tree, "daemon", ".v3-leftover")));
  auto next = mirrorTree(tree, served);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->copied, 3);  // daemon/v2, its manifest and signature
  EXPECT_FALSE(pathExists(joinPath(served, "daemon", ".v3-leftover")));
  VerifyOptions v;
  v.publicKeys = {publicKey()};
  EXPECT_THAT(verifyTree(served, v).faults, ::testing::IsEmpty());

  // Never during a publication, which could put a manifest on the server
  // before the file it names, nor beside another mirror into the same folder;
  // and no publication while a mirror copies from the tree.
  {
    auto publication = lockTree(tree, TreeUse::Publish);
    ASSERT_TRUE(publication);
    auto during = mirrorTree(tree, served);
    ASSERT_FALSE(during);
    EXPECT_THAT(during.error().text(), HasSubstr("a publication is running in " + tree));
  }
  {
    auto mirroring = lockTree(served, TreeUse::CopyInto);
    ASSERT_TRUE(mirroring);
    auto beside = mirrorTree(tree, served);
    ASSERT_FALSE(beside);
    EXPECT_THAT(beside.error().text(), HasSubstr("another mirror or publication is writing into"));
  }
  {
    auto mirroring = lockTree(tree, TreeUse::CopyFrom);
    ASSERT_TRUE(mirroring);
    const auto before = snapshot(tree);
    auto publication = publishDaemon(test::thisExecutable(), options(3));
    ASSERT_FALSE(publication);
    EXPECT_THAT(publication.error().text(), HasSubstr("a mirror copying from it, is running"));
    EXPECT_THAT(changes(before, snapshot(tree)), ::testing::IsEmpty());
    EXPECT_TRUE(mirrorTree(tree, tmp.path("served-too"))) << "mirrors copy side by side";
  }

  ASSERT_EQ(::symlink("/etc/passwd", joinPath(tree, "passwd").c_str()), 0);
  auto linked = mirrorTree(tree, served);
  ASSERT_FALSE(linked);
  EXPECT_THAT(linked.error().text(), HasSubstr("is a symbolic link"));
  EXPECT_FALSE(mirrorTree(tmp.path("nosuch"), served));
}

// The payload goes where the installer's bootstrap list names it.
TEST_F(Publishing, APayloadIsPlacedForFirstInstalls) {
  auto done = publishPayload(release, options(4));
  ASSERT_TRUE(done);
  auto placed = placeDependency(tree, 4);
  ASSERT_TRUE(placed) << placed.error().text();
  EXPECT_EQ(placed->file, "dependencies/" + done->sha256 + "/velmorant-webserver-payload.zip");
  EXPECT_EQ(read(joinPath(tree, placed->file)), read(joinPath(tree, done->file)));
  EXPECT_EQ(placed->entry["sha256_string"], done->sha256);
  EXPECT_EQ(placed->entry["size_int"], done->size);
  EXPECT_EQ(placed->entry["urls_list"].size(), 6u);
  EXPECT_THAT(placed->entry["url_string"].get<std::string>(),
              ::testing::EndsWith("/updates/" + placed->file));
  EXPECT_TRUE(placeDependency(tree, 4)->kept);
  auto missing = placeDependency(tree, 5);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().text(), HasSubstr("payload version 5"));
}

// A tree with all three channels, and each way it can go wrong.
class Verifying : public Publishing {
 protected:
  void SetUp() override {
    ASSERT_TRUE(publishPayload(release, options(1)));
    ASSERT_TRUE(publishDaemon(test::thisExecutable(), options(1)));
    ASSERT_TRUE(publishTorrent(release, options(1)));
    ASSERT_TRUE(publishPayload(release, options(2)));  // same bytes, a new version
  }

  // Verifies with the publisher's public key and the base URL the tree was published under; a
  // manifest signed by another key or pointing elsewhere counts as a fault.
  VerifyReport check(const std::string& dir) const {
    VerifyOptions o;
    o.publicKeys = {publicKey()};
    o.baseURL = kBaseURL;
    return verifyTree(dir, o);
  }

  // Rewrites a manifest through edit and signs it again with the publisher's key.
  static void resign(const std::string& dir, const Channel& c,
                     const std::function<void(json::Value&)>& edit) {
    // The edited value is dumped once, and that same text is both stored and signed. The signature
    // therefore holds, and the verifier gets past it to the fault the edit brought in.
    json::Value m = manifestOf(dir, c);
    edit(m);
    const std::string text = json::dump(m);
    put(joinPath(dir, c.manifest), text);
    put(joinPath(dir, c.manifest) + ".sig", test::signatureFile(test::harnessKey(), text));
  }
};

TEST_F(Verifying, AGoodTreePasses) {
  VerifyReport r = check(tree);
  EXPECT_THAT(r.faults, ::testing::IsEmpty());
  // One entry for each channel, not for each version: the payload channel has two versions in the
  // tree and counts once.
  EXPECT_EQ(r.good.size(), 3u);
}

// Damages a fresh copy of the good tree in one way per case and expects exactly one fault, so a
// tampering must neither go unnoticed nor set off further reports.
TEST_F(Verifying, EveryTamperingIsNamed) {
  const std::string payload = joinPath(tree, "payloads/v2/velmorant-webserver-payload.zip");
  const std::string oldManifest = read(joinPath(tree, kPayloadChannel.manifest));
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> tamper;
    const char* fault;
  };
  auto in = [](const std::string& dir, std::string_view rel) { return joinPath(dir, rel); };
  int n = 0;
  const Case cases[] = {
      {"a byte of the archive changed",
       [&](const std::string& d) {
         std::string bytes = read(in(d, "payloads/v2/velmorant-webserver-payload.zip"));
         // Flipping one bit always changes the byte and keeps the length, so the size check passes
         // and the digest has to catch it.
         bytes[bytes.size() / 2] ^= 1;
         put(in(d, "payloads/v2/velmorant-webserver-payload.zip"), bytes);
       },
       "velmorant-node-channel.json: payloads/v2/velmorant-webserver-payload.zip has SHA-256"},
      {"the archive cut short",
       [&](const std::string& d) {
         std::string bytes = read(in(d, "payloads/v2/velmorant-webserver-payload.zip"));
         put(in(d, "payloads/v2/velmorant-webserver-payload.zip"), bytes.substr(0, 100));
       },
       "velmorant-node-channel.json: payloads/v2/velmorant-webserver-payload.zip is 100 bytes"},
      {"the manifest edited after signing",
       [&](const std::string& d) {
         std::string text = read(in(d, kPayloadChannel.manifest));
         // Both versions are 5 characters long and the JSON stays valid, so only the signature can
         // give the edit away.
         put(in(d, kPayloadChannel.manifest), text.replace(text.find("1.0.0"), 5, "1.0.1"));
       },
       "velmorant-node-channel.json: manifest signature invalid: made by no publisher key"},
      {"the signature removed",
       [&](const std::string& d) { ASSERT_FALSE(removePath(in(d, "velmorant-daemon-channel.json.sig"))); },
       "velmorant-daemon-channel.json: manifest signature missing: open"},
      {"signed by another key",
       [&](const std::string& d) {
         // A well-formed signature over the right text; only the key is one that check() doesn't
         // list.
         put(in(d, "velmorant-torrent-channel.json.sig"),
             test::signatureFile(test::harnessKey(test::kNextTestKey),
                                 read(in(d, "velmorant-torrent-channel.json"))));
       },
       "velmorant-torrent-channel.json: manifest signature invalid"},
      {"an old manifest put back",
       [&](const std::string& d) {
         // SetUp published the same release as versions 1 and 2, so the digest and size in the
         // manifest also fit the version 1 archive. With a valid signature on top, the version
         // going backwards is the only thing wrong.
         resign(d, kPayloadChannel, [](json::Value& m) {
           m["version_int"] = 1;
           m["payload_url_string"] =
               std::string(kBaseURL) + "/payloads/v1/velmorant-webserver-payload.zip";
         });
       },
       "velmorant-node-channel.json: announces version 1 below version 2 the tree holds"},
      {"expired",
       [&](const std::string& d) {
         resign(d, kDaemonChannel, [](json::Value& m) { m["expires_utc_string"] = "2001-01-01T00:00:00Z"; });
       },
       "velmorant-daemon-channel.json: manifest expired: 2001-01-01T00:00:00Z"},
      {"another extension build announced",
       [&](const std::string& d) {
         // The archive still carries build 1, so the verifier has to look inside it to see the
         // disagreement.
         resign(d, kPayloadChannel, [](json::Value& m) { m["extension_build_int"] = 2; });
       },
       "extension build 1 does not match channel expected 2"},
      {"a URL elsewhere",
       [&](const std::string& d) {
         resign(d, kPayloadChannel, [](json::Value& m) {
           // Only the host and the leading path differ; the part from payloads/v2/ on is what the
           // tree really holds.
           m["payload_url_string"] = "https://elsewhere.test/payloads/v2/velmorant-webserver-payload.zip";
         });
       },
       "payload_url_string \"https://elsewhere.test/payloads/v2/velmorant-webserver-payload.zip\" "
       "does not name https://velmorant.test/updates/payloads/v2/"},
      {"the daemon replaced by a text with its digest",
       [&](const std::string& d) {
         const std::string text = "not a program at all\n";
         put(in(d, "daemon/v1/velmorant-daemon"), text);
         // Digest and size are brought into line with the text and the manifest is signed again,
         // which leaves only the check on the kind of file to object.
         resign(d, kDaemonChannel, [&](json::Value& m) {
           m["payload_sha256_string"] = *download::fileSHA256(in(d, "daemon/v1/velmorant-daemon"));
           m["payload_size_int"] = text.size();
         });
       },
       "daemon/v1/velmorant-daemon is not an executable"},
      {"a torrent file list that differs",
       [&](const std::string& d) {
         // Index 0 in the JSON is "file 1" in the message, which counts from one.
         resign(d, kTorrentChannel, [](json::Value& m) { m["files"][0]["size"] = 1; });
       },
       "velmorant-torrent-channel.json: file 1 is \"VERSION\" (1 bytes)"},
      {"a magnet of another torrent",
       [&](const std::string& d) {
         resign(d, kTorrentChannel, [](json::Value& m) {
           // Well formed, with 40 hex digits and the right name, so only a comparison with the
           // torrent's own info hash can find it.
           m["magnet"] = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=WEBSERVER";
         });
       },
       "the magnet link names info hash 0123456789abcdef0123456789abcdef01234567"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string copy = tmp.path("tampered-" + std::to_string(++n));
    // Each case starts from the intact tree, so damage can't add up from one case to the next.
    copyTree(tree, copy);
    c.tamper(copy);
    VerifyReport r = check(copy);
    // Has to be an ASSERT, because the next line reads the first element.
    ASSERT_EQ(r.faults.size(), 1u) << ::testing::PrintToString(r.faults);
    EXPECT_THAT(r.faults[0], HasSubstr(c.fault));
  }
  EXPECT_EQ(read(payload).empty(), false);
  // The good tree is still as it was, so the cases worked on their copies alone.
  EXPECT_EQ(read(joinPath(tree, kPayloadChannel.manifest)), oldManifest);
}

TEST(PublishTool, CommandLine) {
  test::TempDir tmp;
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* err;
  };
  const std::string tree = tmp.path("tree");
  const std::string key = test::harnessScript(test::kTestKey);
  const std::string self = test::thisExecutable();
  const Case cases[] = {
      {{"payload", tmp.path("x"), "-out", tree}, 2, "-version N is required"},
      {{"payload", tmp.path("x"), "-version", "v2", "-out", tree}, 2, "invalid value \"v2\" for flag -version"},
      {{"daemon", self, "-version", "1", "-out", tree, "-nosuch"}, 2,
       "flag provided but not defined: -nosuch"},
      {{"daemon", self, "-version", "1", "-out", tree, "-key", key, "-unsigned"}, 2,
       "-key and -unsigned exclude each other"},
      {{"verify", tree}, 1, "is not a folder"},
      {{"daemon", self, "-version=1", "--out", tree, "-key", key,
        "-base-url", "https://velmorant.test/updates/"}, 0, ""},
      {{"verify", tree, "-pubkey", sign::base64Encode(test::harnessKey().publicKey())}, 0, ""},
      {{"verify", tree, "-pubkey", "bm90IGEga2V5"}, 2, "is not base64 of 32 bytes"},
      {{"publish"}, 2, "unknown command \"publish\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::string out, err;
    EXPECT_EQ(runTool(c.args, out, err), c.status) << err;
    if (*c.err) {
      EXPECT_THAT(err, HasSubstr(c.err));
    } else {
      EXPECT_EQ(err, "");
    }
  }
  EXPECT_THAT(read(joinPath(tree, "velmorant-daemon-channel.json")),
              HasSubstr("\"https://velmorant.test/updates/daemon/v1/velmorant-daemon\""));
}

}  // namespace
}  // namespace velmorant::publish
