#include "layout/user_files.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/path.h"
#include "platform/storage.h"

namespace velmorant::layout {

namespace {

constexpr std::string_view kSettings = "webserver.json";
constexpr std::string_view kTiles = "tiles";

}  // namespace

UserFiles::UserFiles(std::string webDir) : webDir_(std::move(webDir)) {
  // A folder whose case cannot be learned (not writable) is taken as most
  // volumes are: the exact names still count.
  caseSensitive_ = platform::namesAreCaseSensitive(webDir_).valueOr(true);
}

// Whether two names of the folder are one entry: the volume's own idea of
// letter case decides, so no folding table of ours can disagree with it.
bool UserFiles::sameEntry(std::string_view a, std::string_view b) const {
  struct stat sa {};
  struct stat sb {};
  return ::lstat(joinPath(webDir_, a).c_str(), &sa) == 0 &&
         ::lstat(joinPath(webDir_, b).c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

bool UserFiles::isUsers(std::string_view rel) const {
  const std::size_t slash = rel.find('/');
  const std::string_view first = rel.substr(0, slash);
  const bool inFolder = slash != std::string_view::npos;
  const std::string_view own = inFolder ? kTiles : kSettings;
  if (first == own) return true;
  return !caseSensitive_ && sameEntry(first, own);
}

bool UserFiles::keeps(std::string_view rel) const {
  if (!isUsers(rel)) return false;
  struct stat st {};
  if (::lstat(joinPath(webDir_, rel).c_str(), &st) == 0 || errno != ENOENT) return true;
  std::string prefix = webDir_;
  std::string_view rest = rel;
  for (std::size_t slash; (slash = rest.find('/')) != std::string_view::npos;) {
    prefix = joinPath(prefix, rest.substr(0, slash));
    rest.remove_prefix(slash + 1);
    if (::lstat(prefix.c_str(), &st) != 0) return errno != ENOENT;
    if (!S_ISDIR(st.st_mode)) return true;
  }
  return false;
}

}  // namespace velmorant::layout
