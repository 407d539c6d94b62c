// Reading and writing ZIP archives: the one place that talks to libzip.
// Readers walk the central directory in order and write members to the
// targets they chose; how a libzip failure reads is theirs to word
// (FailureText). The writer makes reproducible archives for publishers.
//
// Threading: a ZipReader is used by one thread at a time; open one reader per
// thread to read an archive from several threads. Every call may block on I/O.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace velmorant::archive {

// What libzip reported.
struct ZipFailure {
  std::string_view op;  // "open" (the archive or a member) or "read"
  std::string archive;  // the archive's path
  std::string member;   // the member's name; empty when about the archive itself
  int zipCode = 0;      // libzip's ZIP_ER_* code
  int sysCode = 0;      // the system error number behind it, 0 when none
  std::string reason;   // libzip's reason in lower case ("crc error", "not a zip archive")

  bool checksum() const;  // the member's data failed its CRC
  bool notZip() const;    // the file is no ZIP archive
  bool notExist() const;  // the archive does not exist
};

// Words a failure as an error value.
using FailureText = std::function<Error(const ZipFailure&)>;

// The common wording: "zip: checksum error", "zip: not a valid zip file",
// "open PATH: no such file or directory" and other system errors as
// "OP PATH: reason", anything else "zip: <libzip's reason>".
Error plainFailureText(const ZipFailure& f);

// One member as the central directory records it.
struct Member {
  std::string name;  // the stored bytes, unchanged
  // Marked as a directory (a Unix directory mode, the MS-DOS directory flag,
  // or a name ending in "/").
  bool directory = false;
  // A Unix symbolic link; its data is the link text.
  bool symlink = false;
  // The recorded permission bits masked to 0777 (no setuid, setgid or sticky);
  // 0644 for links, 0444 / 0666 from MS-DOS attributes.
  mode_t perm = 0644;
};

class ZipReader {
 public:
  static Result<ZipReader> open(const std::string& path, FailureText text = plainFailureText);

  ZipReader(ZipReader&&) noexcept;
  ZipReader& operator=(ZipReader&&) noexcept;
  ~ZipReader();

  std::size_t size() const;
  Result<Member> member(std::size_t index) const;

  // Writes the member's uncompressed data to target, created or truncated
  // with mode (before the umask); the caller makes the parent directory. The
  // data is read to its end, because only that read checks the CRC; a target
  // that did not arrive whole is removed.
  Error extract(std::size_t index, const std::string& target, mode_t mode) const;

 private:
  struct State;
  explicit ZipReader(std::unique_ptr<State> s);
  std::unique_ptr<State> state_;
};

// One member of a new archive.
struct NewMember {
  std::string name;    // the stored name; a directory's ends in "/"
  std::string source;  // the file whose bytes it holds; empty for a directory
  mode_t perm = 0644;  // the Unix permission bits recorded
};

// Writes a new archive at path (replacing a file there) holding the members
// in the given order, deflated, each stamped with the same fixed time
// (1980-01-01 00:00, the earliest a ZIP can record) and its Unix permission
// bits, and nothing else that varies: the same members with the same bytes
// always give the same archive. libzip writes it beside path under a
// temporary name and renames it into place when it is complete.
Error writeZip(const std::string& path, const std::vector<NewMember>& members);

}  // namespace velmorant::archive
