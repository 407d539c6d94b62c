#include "install/unzip.h"

#include "archive/zip.h"
#include "core/files.h"
#include "core/path.h"
#include "core/text.h"

namespace velmorant::install {

namespace {

// Whether the cleaned target lies at or beneath the cleaned base. The two
// bases that do not take a "/" suffix ("/" and ".") are handled on their own.
bool within(const std::string& base, const std::string& target) {
  if (target == base) return true;
  if (base == "/") return isAbsPath(target);
  if (base == ".") return !isAbsPath(target) && target != ".." && !hasPrefix(target, "../");
  return hasPrefix(target, base + "/");
}

}  // namespace

Error unzipArchive(const std::string& archivePath, const std::string& dest) {
  auto zip = archive::ZipReader::open(archivePath);
  if (!zip) return zip.error();
  if (Error e = mkdirAll(dest, kDirMode)) return e;

  const std::string base = cleanPath(dest);
  for (std::size_t i = 0; i < zip->size(); ++i) {
    auto member = zip->member(i);
    if (!member) return member.error();
    std::string target = joinPath(dest, member->name);
    if (!within(base, target)) return Error::New("zip path escapes destination");
    if (member->directory) {
      if (Error e = mkdirAll(target, kDirMode)) return e;
      continue;
    }
    // A link's text is kept as a plain file: a link could point anywhere, and
    // a later member written through it would land outside the destination.
    if (Error e = mkdirAll(dirName(target), kDirMode)) return e;
    if (Error e = zip->extract(i, target, member->perm)) return e;
  }
  return {};
}

}  // namespace velmorant::install
