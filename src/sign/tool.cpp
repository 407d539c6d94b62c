/*
 * Implements the command line of the signing tool. runTool answers the help flags, lets parse
 * split the arguments into a Command, finds its name in a table, checks the operand count and
 * calls the handler. Handlers append their result to out and return an Error, which runTool alone
 * turns into text on err and an exit status. Between handlers nothing is shared but the files they
 * read and write.
 */
#include "sign/tool.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include "core/command_line.h"
#include "core/files.h"
#include "core/format.h"
#include "sign/ed25519.h"
#include "sign/manifest.h"

namespace velmorant::sign {

namespace {

constexpr const char* kUsage =
    "Usage: velmorant-sign COMMAND ...\n"
    "  keygen [-key FILE]         make a key pair: the private key goes to FILE (PEM, mode 0600;\n"
    "                             an existing file is never replaced), the public key is printed\n"
    "                             (base64) for the deployment's publisher_keys_list\n"
    "  pubkey [-key FILE]         print the public key of the private key in FILE\n"
    "  sign [-key FILE] MANIFEST  write MANIFEST.sig: the signature of MANIFEST's exact bytes\n"
    "  verify MANIFEST PUBKEY...  check MANIFEST.sig against the public keys (base64) and the\n"
    "                             manifest's expires_utc_string\n"
    "FILE defaults to velmorant-publisher.key.\n";

struct Command {
  std::string name;
  std::string keyFile = kDefaultKeyFile;
  std::vector<std::string> operands;
};

// COMMAND, then "-key FILE" anywhere among the operands.
Result<Command> parse(const std::vector<std::string>& args) {
  auto line = parseCommandLine(args, {.switches = {}, .withValue = {"key"}});
  if (!line) return line.error();
  Command c;
  c.name = std::move(line->command);
  c.operands = std::move(line->operands);
  // Only -key is declared, so the flag's name need not be looked at; when there are several, the
  // last one in the list wins.
  for (auto& flag : line->flags) c.keyFile = std::move(flag.second);
  return c;
}

Result<PrivateKey> readKey(const std::string& path) {
  auto pem = readFile(path);
  if (!pem) return pem.error();
  auto key = PrivateKey::fromPEM(*pem);
  if (!key) return Error::Wrap(path, key.error());
  return key;
}

// A new file only, readable by its owner alone, whole on disk when done.
Error writeNewPrivateFile(const std::string& path, std::string_view data) {
  // O_EXCL makes the open fail on an existing file or link, so a second keygen cannot destroy a
  // key already in use.
  auto fd = openFile(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!fd) return fd.error();
  Error e = writeAll(fd->get(), data, path);
  // The first error is the one reported: fsync is skipped after a failed write, and the result of
  // close counts only when nothing failed before it.
  if (!e && ::fsync(fd->get()) != 0) e = Error::Sys("sync", path, errno);
  Error closeErr = fd->close(path);
  if (!e) e = closeErr;
  // The file was created here, so removing it loses nothing older, and a retry is not stopped by
  // O_EXCL.
  if (e) ::unlink(path.c_str());
  return e;
}

Error keygen(const Command& c, std::string& out) {
  auto key = PrivateKey::generate();
  if (!key) return key.error();
  // The public key is printed only once its private key is on disk, so nobody deploys a key that
  // has nothing to sign with.
  if (Error e = writeNewPrivateFile(c.keyFile, key->pem())) return e;
  out += base64Encode(key->publicKey()) + "\n";
  return {};
}

Error pubkey(const Command& c, std::string& out) {
  auto key = readKey(c.keyFile);
  if (!key) return key.error();
  out += base64Encode(key->publicKey()) + "\n";
  return {};
}

Error signManifest(const Command& c, std::string& out) {
  auto key = readKey(c.keyFile);
  if (!key) return key.error();
  const std::string& manifestPath = c.operands[0];
  auto manifest = readFile(manifestPath);
  if (!manifest) return manifest.error();
  const std::string sigPath = manifestPath + ".sig";
  // base64Decode trims the closing newline, so the verify command accepts the file as written
  // here.
  if (auto w = writeFileDurably(sigPath, base64Encode(key->sign(*manifest)) + "\n")) return w.error;
  out += sigPath + "\n";
  return {};
}

Error verifyManifestFile(const Command& c, std::string& out) {
  const std::string& manifestPath = c.operands[0];
  std::vector<std::string> keys(c.operands.begin() + 1, c.operands.end());
  // verifySignature passes over a malformed key without a word, so a typing error would read as a
  // bad signature; checking the keys first names the one at fault.
  for (const auto& k : keys) {
    auto raw = base64Decode(k);
    if (!raw || raw->size() != kPublicKeySize) {
      return errorf("public key %q is not base64 of %d bytes", k, kPublicKeySize);
    }
  }
  auto manifest = readFile(manifestPath);
  if (!manifest) return manifest.error();
  auto signature = readFile(manifestPath + ".sig");
  if (!signature) return Error::Wrap("manifest signature missing", signature.error());
  if (Error e = verifyManifest(*manifest, *signature, keys, std::chrono::system_clock::now())) {
    return e;
  }
  out += manifestPath + ": good signature\n";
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
    err += "velmorant-sign: " + command.error().text() + "\n" + kUsage;
    return 2;
  }
  struct Entry {
    const char* name;
    std::size_t minOperands, maxOperands;
    Error (*run)(const Command&, std::string&);
  };
  // The two numbers bound the operand count, so handlers index operands without a test: verify
  // needs the manifest and at least one key, hence 2 and up.
  static constexpr Entry kCommands[] = {
      {"keygen", 0, 0, keygen},
      {"pubkey", 0, 0, pubkey},
      {"sign", 1, 1, signManifest},
      {"verify", 2, SIZE_MAX, verifyManifestFile},
  };
  for (const auto& entry : kCommands) {
    if (command->name != entry.name) continue;
    const std::size_t n = command->operands.size();
    if (n < entry.minOperands || n > entry.maxOperands) {
      err +=
          velmorant::format("velmorant-sign %s: wrong number of arguments\n", entry.name) + kUsage;
      return 2;
    }
    // Status 1 is left for a command that ran and failed; a usage error ends with 2 before a
    // handler has touched a file.
    if (Error e = entry.run(*command, out)) {
      err += velmorant::format("velmorant-sign %s: %v\n", entry.name, e);
      return 1;
    }
    return 0;
  }
  err += velmorant::format("velmorant-sign: unknown command %q\n", command->name) + kUsage;
  return 2;
}

}  // namespace velmorant::sign
