#include "publish/tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "core/files.h"
#include "core/format.h"
#include "core/json.h"
#include "core/path.h"
#include "core/text.h"

namespace velmorant::publish {

namespace {

// The version key of every manifest: "version_int" (HTTPS channels) or
// "version" (torrent channel).
struct VersionOnly {
  std::int64_t VersionInt = 0;
  std::int64_t Version = 0;
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("version_int", &VersionOnly::VersionInt),
                           json::field("version", &VersionOnly::Version));
  }
};

bool isLocalFolder(std::string_view name) {
  return name == "__pycache__" || name == ".venv" || name == ".sync";
}

bool isNodeOwned(std::string_view name, bool directory) {
  if (directory) return name == "tiles";
  return name == "webserver.json" || hasSuffix(name, ".torrent");
}

Error collect(const std::string& dir, const std::string& rel, const std::string& prefix,
              const Exclusions& exclusions, std::vector<ReleaseEntry>& out) {
  auto names = listDirectory(dir);
  if (!names) return names.error();
  for (const std::string& name : *names) {
    const std::string path = joinPath(dir, name);
    const std::string entryRel = joinPath(rel, name);
    auto st = lstatPath(path);
    if (!st) return st.error();
    const bool directory = S_ISDIR(st->st_mode);
    if (exclusions.localFolders && directory && isLocalFolder(name)) continue;
    if (exclusions.nodeOwned && rel.empty() && isNodeOwned(name, directory)) continue;
    if (S_ISLNK(st->st_mode)) {
      return errorf("%s is a symbolic link: a release holds regular files and folders only", path);
    }
    if (!directory && !S_ISREG(st->st_mode)) {
      return errorf("%s is not a regular file: a release holds regular files and folders only",
                    path);
    }
    ReleaseEntry e;
    e.path = prefix + entryRel + (directory ? "/" : "");
    e.source = path;
    e.directory = directory;
    e.executable = (st->st_mode & 0111) != 0;
    e.size = directory ? 0 : static_cast<std::int64_t>(st->st_size);
    out.push_back(std::move(e));
    if (directory) {
      if (Error err = collect(path, entryRel, prefix, exclusions, out)) return err;
    }
  }
  return {};
}

}  // namespace

std::string announcedPath(const Channel& channel, std::int64_t version) {
  return velmorant::format("%s/v%d/%s", channel.folder, version, channel.file);
}

std::int64_t versionOfFolderName(std::string_view name) {
  if (name.size() < 2 || name[0] != 'v' || name[1] == '0') return 0;
  for (char c : name.substr(1)) {
    if (c < '0' || c > '9') return 0;
  }
  return parseDecimalInt64(name.substr(1)).value_or(0);
}

std::int64_t highestVersionFolder(const std::string& tree, const Channel& channel) {
  auto names = listDirectory(joinPath(tree, channel.folder));
  if (!names) return 0;
  std::int64_t highest = 0;
  for (const std::string& name : *names) highest = std::max(highest, versionOfFolderName(name));
  return highest;
}

std::int64_t announcedVersion(const std::string& tree, const Channel& channel) {
  auto text = readFile(joinPath(tree, channel.manifest));
  if (!text) return 0;
  VersionOnly v;
  if (json::decode(*text, v)) return 0;
  return std::max(v.VersionInt, v.Version);
}

Result<std::vector<ReleaseEntry>> collectRelease(const std::string& dir, const std::string& prefix,
                                                 const Exclusions& exclusions) {
  std::vector<ReleaseEntry> out;
  if (Error e = collect(dir, "", prefix, exclusions, out)) return e;
  std::sort(out.begin(), out.end(),
            [](const ReleaseEntry& a, const ReleaseEntry& b) { return a.path < b.path; });
  return out;
}

Error checkExecutableImage(const std::string& path) {
  auto fd = openFile(path, O_RDONLY | O_CLOEXEC);
  if (!fd) return fd.error();
  std::array<unsigned char, 20> head{};
  std::size_t got = 0;
  while (got < head.size()) {
    const ssize_t n = ::read(fd->get(), head.data() + got, head.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::Sys("read", path, errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  auto u32 = [&](std::size_t at, bool little) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const std::uint32_t byte = head[little ? at + 3 - i : at + i];
      v = (v << 8) | byte;
    }
    return v;
  };
  if (got >= 2 && head[0] == '#' && head[1] == '!') return {};
  if (got >= 18 && std::memcmp(head.data(),
                               "\x7f"
                               "ELF",
                               4) == 0) {
    const bool little = head[5] == 1;
    const unsigned type = little ? head[16] | (head[17] << 8) : (head[16] << 8) | head[17];
    if (type == 2 || type == 3) return {};  // ET_EXEC, ET_DYN (position-independent)
    return errorf("%s is not an executable (an ELF file of type %d)", path, type);
  }
  if (got >= 16) {
    const std::uint32_t magic = u32(0, false);
    if (magic == 0xcafebabe || magic == 0xbebafeca) return {};  // universal (fat) file
    for (bool little : {false, true}) {
      const std::uint32_t m = u32(0, little);
      if (m == 0xfeedface || m == 0xfeedfacf) {
        if (u32(12, little) == 2) return {};  // MH_EXECUTE
        return errorf("%s is not an executable (a Mach-O file of type %d)", path, u32(12, little));
      }
    }
  }
  return errorf("%s is not an executable (no ELF or Mach-O header, nor \"#!\")", path);
}

}  // namespace velmorant::publish
