#include "publish/tool.h"

#include <optional>

#include "core/command_line.h"
#include "core/format.h"
#include "core/text.h"
#include "core/json.h"
#include "publish/mirror.h"
#include "publish/publish.h"
#include "publish/verify.h"
#include "sign/ed25519.h"
#include "sign/tool.h"

namespace velmorant::publish {

namespace {

constexpr const char* kUsage =
    "Usage: velmorant-publish COMMAND ...\n"
    "  payload DIR -version N -out TREE [flags]   pack DIR's WEBSERVER/ and\n"
    "      browser_extension_submitter/ into a reproducible archive and announce it on the\n"
    "      payload channel (the extension's version and build from its own metadata)\n"
    "  daemon EXECUTABLE -version N -out TREE [flags]   announce the daemon executable: a thin\n"
    "      64-bit executable for linux/amd64, darwin/amd64 or darwin/arm64 nodes\n"
    "  torrent DIR -version N -out TREE [flags]   make the torrent of DIR (the WEBSERVER\n"
    "      folder, or a folder holding it), its magnet link and the torrent channel manifest\n"
    "  dependency -version N -out TREE   place payload version N under\n"
    "      dependencies/<sha256>/, where a first install downloads it, and print its entry\n"
    "      for the bootstrap list (bootstrap_dependencies in deploy/<name>.json)\n"
    "  verify TREE [-pubkey KEY]... [-base-url URL] [-allow-downgrade]   check every manifest\n"
    "      of TREE: signature, expiry, the announced file's digest and size, no version below\n"
    "      one the tree holds, the torrent manifest against its metainfo\n"
    "  mirror TREE DEST   copy TREE into the folder DEST serves: the files, then the\n"
    "      signatures, then the manifests, so that nodes never see a manifest before what\n"
    "      it names; unchanged files are left alone and nothing is removed\n"
    "Flags of the publishing commands:\n"
    "  -key FILE          the publisher's private key (default velmorant-publisher.key)\n"
    "  -unsigned          publish without a signature (and remove an old one)\n"
    "  -expires RFC3339   the manifest's expires_utc_string\n"
    "  -base-url URL      where TREE is served (default the origin's /updates)\n"
    "  -allow-downgrade   let the version go below the one TREE announces\n"
    "TREE is laid out as the origin serves it under /updates/: the manifests and their\n"
    ".sig files at its top, each version's file under payloads/, daemon/ or torrent/v<N>/.\n";

struct Command {
  std::string name;
  std::vector<std::string> operands;
  std::optional<std::string> version, out, key, expires, baseURL;
  std::vector<std::string> pubkeys;
  bool unsignedManifest = false;
  bool allowDowngrade = false;
};

// COMMAND, then its operands and flags in any order.
Result<Command> parse(const std::vector<std::string>& args) {
  auto line = parseCommandLine(
      args, {.switches = {"unsigned", "allow-downgrade"},
             .withValue = {"version", "out", "key", "expires", "base-url", "pubkey"}});
  if (!line) return line.error();
  Command c;
  c.name = std::move(line->command);
  c.operands = std::move(line->operands);
  for (auto& [name, value] : line->flags) {
    if (name == "unsigned") {
      c.unsignedManifest = value == "true";
    } else if (name == "allow-downgrade") {
      c.allowDowngrade = value == "true";
    } else if (name == "pubkey") {
      c.pubkeys.push_back(std::move(value));
    } else {
      std::optional<std::string>& target = name == "version"   ? c.version
                                           : name == "out"     ? c.out
                                           : name == "key"     ? c.key
                                           : name == "expires" ? c.expires
                                                               : c.baseURL;
      target = std::move(value);
    }
  }
  return c;
}

// A usage fault (exit 2) or a failure (exit 1).
struct Outcome {
  Error error;
  bool usage = false;
};

Outcome usageError(Error e) { return {std::move(e), true}; }

Outcome publishCommand(const Command& c, std::string& out) {
  if (c.operands.size() != 1) return usageError(Error::New("wrong number of arguments"));
  if (!c.version) return usageError(Error::New("-version N is required"));
  if (!c.out) return usageError(Error::New("-out TREE is required"));
  if (c.unsignedManifest && c.key)
    return usageError(Error::New("-key and -unsigned exclude each other"));
  auto version = parseDecimalInt64(*c.version);
  if (!version || *version <= 0) {
    return usageError(errorf(
        "invalid value %q for flag -version: a version is a decimal number above 0", *c.version));
  }
  Options o;
  o.version = *version;
  o.tree = *c.out;
  o.baseURL = c.baseURL.value_or(defaultBaseURL());
  while (!o.baseURL.empty() && o.baseURL.back() == '/') o.baseURL.pop_back();
  o.keyFile = c.unsignedManifest ? std::string() : c.key.value_or(sign::kDefaultKeyFile);
  o.expires = c.expires.value_or("");
  o.allowDowngrade = c.allowDowngrade;

  const std::string& operand = c.operands[0];
  auto done = c.name == "payload"  ? publishPayload(operand, o)
              : c.name == "daemon" ? publishDaemon(operand, o)
                                   : publishTorrent(operand, o);
  if (!done) return {done.error()};
  out += velmorant::format("%s: %s, %d bytes, sha256 %s%s%s\n", c.name, done->file, done->size,
                           done->sha256,
                           done->platform.empty() ? "" : ", for " + done->platform + " nodes",
                           done->fileKept ? " (already there, kept)" : "");
  if (!done->magnet.empty()) out += "magnet: " + done->magnet + "\n";
  if (done->signedManifest)
    out += velmorant::format("%s.sig: signed with %s\n", done->channel->manifest, o.keyFile);
  out += velmorant::format("%s: version %d\n", done->channel->manifest, o.version);
  return {};
}

Outcome dependencyCommand(const Command& c, std::string& out) {
  if (!c.operands.empty()) return usageError(Error::New("wrong number of arguments"));
  if (!c.version) return usageError(Error::New("-version N is required"));
  if (!c.out) return usageError(Error::New("-out TREE is required"));
  auto version = parseDecimalInt64(*c.version);
  if (!version || *version <= 0) {
    return usageError(errorf(
        "invalid value %q for flag -version: a version is a decimal number above 0", *c.version));
  }
  auto placed = placeDependency(*c.out, *version);
  if (!placed) return {placed.error()};
  out += velmorant::format("dependency: %s, %d bytes, sha256 %s%s\n", placed->file, placed->size,
                           placed->sha256, placed->kept ? " (already there, kept)" : "");
  json::Value entry = json::Value::object();
  entry["velmorant_webserver_payload"] = placed->entry;
  out += json::dump(entry) + "\n";
  return {};
}

Outcome mirrorCommand(const Command& c, std::string& out) {
  if (c.operands.size() != 2) return usageError(Error::New("wrong number of arguments"));
  auto report = mirrorTree(c.operands[0], c.operands[1]);
  if (!report) return {report.error()};
  out += velmorant::format("mirror: %d files copied, %d unchanged, into %s\n", report->copied,
                           report->unchanged, c.operands[1]);
  return {};
}

Outcome verifyCommand(const Command& c, std::string& out, std::string& err) {
  if (c.operands.size() != 1) return usageError(Error::New("wrong number of arguments"));
  VerifyOptions o;
  for (const auto& k : c.pubkeys) {
    auto raw = sign::base64Decode(k);
    if (!raw || raw->size() != sign::kPublicKeySize) {
      return usageError(errorf("public key %q is not base64 of %d bytes", k, sign::kPublicKeySize));
    }
    o.publicKeys.push_back(k);
  }
  o.baseURL = c.baseURL.value_or("");
  while (!o.baseURL.empty() && o.baseURL.back() == '/') o.baseURL.pop_back();
  o.allowDowngrade = c.allowDowngrade;
  VerifyReport report = verifyTree(c.operands[0], o);
  for (const auto& g : report.good) out += g + "\n";
  if (o.publicKeys.empty())
    err += "velmorant-publish verify: no -pubkey given: signatures not checked\n";
  for (const auto& f : report.faults) err += "velmorant-publish verify: " + f + "\n";
  if (!report.faults.empty()) {
    return {errorf("%d fault%s found", report.faults.size(), report.faults.size() == 1 ? "" : "s")};
  }
  return {};
}

}  // namespace

int runTool(const std::vector<std::string>& args, std::string& out, std::string& err) {
  if (!args.empty() && (args[0] == "-h" || args[0] == "-help" || args[0] == "--help")) {
    out += kUsage;
    return 0;
  }
  auto command = parse(args);
  if (!command) {
    err += "velmorant-publish: " + command.error().text() + "\n" + kUsage;
    return 2;
  }
  const std::string& name = command->name;
  Outcome outcome;
  if (name == "payload" || name == "daemon" || name == "torrent") {
    outcome = publishCommand(*command, out);
  } else if (name == "verify") {
    outcome = verifyCommand(*command, out, err);
  } else if (name == "dependency") {
    outcome = dependencyCommand(*command, out);
  } else if (name == "mirror") {
    outcome = mirrorCommand(*command, out);
  } else {
    err += velmorant::format("velmorant-publish: unknown command %q\n", name) + kUsage;
    return 2;
  }
  if (!outcome.error) return 0;
  err += velmorant::format("velmorant-publish %s: %v\n", name, outcome.error);
  if (outcome.usage) {
    err += kUsage;
    return 2;
  }
  return 1;
}

}  // namespace velmorant::publish
