// Test ZIP archives built at test time with libzip, hostile ones included.
#pragma once

#include <sys/stat.h>
#include <zip.h>

#include <optional>
#include <string>
#include <vector>

namespace velmorant::test {

struct ZipMember {
  // Stored as given: "../x", "/abs", "./" all go in unchanged. A name ending
  // in "/" is a directory member.
  std::string name;
  std::string data;
  // The full Unix st_mode recorded for the member (type and permission bits),
  // e.g. S_IFREG | 04755 or S_IFLNK | 0777; nullopt keeps libzip's default.
  std::optional<unsigned> mode;
};

inline ZipMember zipDir(std::string name) { return {std::move(name), "", S_IFDIR | 0755}; }
inline ZipMember zipFile(std::string name, std::string data, unsigned perm = 0644) {
  return {std::move(name), std::move(data), S_IFREG | perm};
}

// Writes the members, in order and uncompressed (so tests can find and damage
// a member's bytes in the file), to path. False when libzip refused.
[[nodiscard]] inline bool writeZip(const std::string& path, const std::vector<ZipMember>& members) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) return false;
  for (const auto& m : members) {
    zip_int64_t idx;
    if (!m.name.empty() && m.name.back() == '/') {
      idx = zip_dir_add(za, m.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* src = zip_source_buffer(za, m.data.data(), m.data.size(), 0);
      idx = src ? zip_file_add(za, m.name.c_str(), src, ZIP_FL_ENC_UTF_8) : -1;
      if (idx < 0 && src) zip_source_free(src);
      if (idx >= 0) zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
    }
    if (idx < 0) {
      zip_discard(za);
      return false;
    }
    if (m.mode) {
      zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(*m.mode) << 16);
    }
  }
  if (zip_close(za) != 0) {
    zip_discard(za);
    return false;
  }
  return true;
}

}  // namespace velmorant::test
