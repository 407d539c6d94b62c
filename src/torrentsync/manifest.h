// The torrent channel manifest and what the sync does with a fetched version:
// checking every listed file against its digest and copying the files into
// the web application directory. Functions block on file I/O; any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace velmorant::torrentsync {

struct ManifestFile {
  std::string Path;
  std::string Sha256;
  std::int64_t Size = 0;

  static constexpr auto jsonFields() {
    using F = ManifestFile;
    return std::make_tuple(json::field("path", &F::Path), json::field("sha256", &F::Sha256),
                           json::field("size", &F::Size));
  }
};

// runtime/<channel_file>, placed there by a party outside this executable.
struct ChannelManifest {
  std::int64_t Version = 0;
  std::string Magnet;
  std::string InfoHashHex;
  std::vector<ManifestFile> Files;

  static constexpr auto jsonFields() {
    using M = ChannelManifest;
    return std::make_tuple(json::field("version", &M::Version), json::field("magnet", &M::Magnet),
                           json::field("info_hash_hex", &M::InfoHashHex),
                           json::field("files", &M::Files));
  }
};

// Digests of a download's files taken while the rest of it still arrives,
// on a thread of its own, each kept with the identity of the file it read
// (device, inode, size, modification and change times): VerifyManifest then
// reads again only files it has no digest for, or that are no longer the
// same file. Files are opened under the same rules as there.
class EarlyDigests {
 public:
  explicit EarlyDigests(std::string dir);
  // Stops the thread; files not hashed yet are left.
  ~EarlyDigests();
  EarlyDigests(const EarlyDigests&) = delete;
  EarlyDigests& operator=(const EarlyDigests&) = delete;

  // Queues dir/rel, a file that is complete and will not change.
  void add(std::string rel);
  // Waits until every queued file is hashed (or failed to be).
  void finish();
  // The digest of the open file at path (dir/rel) when it is the file that
  // was hashed, else nullptr. After finish().
  const std::string* find(const std::string& path, int fd) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Checks each listed file of contentDir, in order, against its digest (exact,
// lower-case hexadecimal); the first failure ends the check. A path must be
// relative and stay inside the directory; the file must be a regular file
// reached without a symbolic link ("open PATH: not a regular file"), so only
// bytes that were downloaded can pass. Sizes are not compared; unlisted files
// are ignored. A file that `early` hashed and that is still the same file is
// not read again.
Error VerifyManifest(const std::string& contentDir, const std::vector<ManifestFile>& files,
                     const EarlyDigests* early = nullptr);

// Copies each listed file from src into dst (parent folders made 0755), in
// order, under the same path rules, except the user's own files of dst
// (layout::UserFiles: webserver.json and tiles/ once they exist). Each file
// is replaced whole: written to a temporary file beside it (never named like
// a listed file), and once the file system has flushed every one of them,
// renamed over it; a second flush puts the names on stable storage before it
// returns without error. A failure ends the copy and leaves the files copied
// before it; unlisted files in dst are left alone.
Error CopyTree(const std::string& src, const std::string& dst,
               const std::vector<ManifestFile>& files);

// Copies one regular file (a symbolic link is refused) to dst through a
// temporary file beside it renamed over dst; the copy gets mode 0644.
Error copyFile(const std::string& src, const std::string& dst);

// The lower-case hexadecimal SHA-256 of the file's bytes, read as a stream.
Result<std::string> hashFile(const std::string& path);

}  // namespace velmorant::torrentsync
