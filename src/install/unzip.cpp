#include "install/unzip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <memory>

#include "core/files.h"
#include "core/path.h"
#include "core/text.h"

namespace velmorant::install {

namespace {

struct ZipCloser {
  void operator()(zip_t* za) const { zip_discard(za); }
};
using ZipHandle = std::unique_ptr<zip_t, ZipCloser>;

struct ZipFileCloser {
  void operator()(zip_file_t* zf) const { zip_fclose(zf); }
};
using ZipFileHandle = std::unique_ptr<zip_file_t, ZipFileCloser>;

// libzip's reasons in our conventional shape: system errors as "op path:
// reason", the rest as lower-case "zip: ..." texts.
Error fromZipError(zip_error_t* ze, const std::string& archive) {
  int code = zip_error_code_zip(ze);
  switch (code) {
    case ZIP_ER_CRC:
      return Error::New("zip: checksum error");
    case ZIP_ER_NOZIP:
      return Error::New("zip: not a valid zip file");
    case ZIP_ER_NOENT:
      return Error::Sys("open", archive, ENOENT);
    default:
      break;
  }
  if (zip_error_system_type(ze) == ZIP_ET_SYS && zip_error_code_system(ze) != 0) {
    return Error::Sys(code == ZIP_ER_OPEN ? "open" : "read", archive, zip_error_code_system(ze));
  }
  return Error::New("zip: " + toLowerASCII(zip_error_strerror(ze)));
}

// Whether the cleaned target lies at or beneath the cleaned base. The two
// bases that do not take a "/" suffix ("/" and ".") are handled on their own.
bool within(const std::string& base, const std::string& target) {
  if (target == base) return true;
  if (base == "/") return isAbsPath(target);
  if (base == ".") return !isAbsPath(target) && target != ".." && !hasPrefix(target, "../");
  return hasPrefix(target, base + "/");
}

struct MemberKind {
  bool directory = false;
  bool symlink = false;
  mode_t perm = 0644;
};

// What the central directory records about a member. Unix creators keep a
// full st_mode in the high half of the external attributes; the others keep
// MS-DOS attributes in the low byte (0x10 directory, 0x01 read-only).
MemberKind memberKind(zip_t* za, zip_uint64_t index, const std::string& name) {
  MemberKind k;
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  bool haveAttr = zip_file_get_external_attributes(za, index, 0, &opsys, &attr) == 0;
  if (haveAttr && (opsys == ZIP_OPSYS_UNIX || opsys == ZIP_OPSYS_OS_X)) {
    mode_t mode = static_cast<mode_t>(attr >> 16);
    k.directory = S_ISDIR(mode);
    k.symlink = S_ISLNK(mode);
    // setuid, setgid and sticky bits from an archive are never applied.
    k.perm = mode & 0777;
  } else {
    k.directory = haveAttr && (attr & 0x10) != 0;
    k.perm = haveAttr && (attr & 0x01) != 0 ? 0444 : 0666;
  }
  if (!name.empty() && name.back() == '/') k.directory = true;
  if (k.symlink) {
    // A link could point anywhere, and a later member written through it
    // would land outside the destination; its text is kept as a plain file.
    k.perm = kFileMode;
  }
  return k;
}

}  // namespace

Error extractZipMember(zip_t* archive, zip_uint64_t index, const std::string& target, mode_t mode,
                       const ZipFailureFn& zipFailure) {
  if (Error e = mkdirAll(dirName(target), kDirMode)) return e;
  ZipFileHandle zf(zip_fopen_index(archive, index, 0));
  if (!zf) return zipFailure("open", zip_get_error(archive));
  auto out = openFile(target, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (!out) return out.error();

  Error err;
  std::string buf(256 * 1024, '\0');
  for (;;) {
    zip_int64_t n = zip_fread(zf.get(), buf.data(), buf.size());
    if (n < 0) {
      err = zipFailure("read", zip_file_get_error(zf.get()));
      break;
    }
    if (n == 0) break;
    if ((err = writeAll(out->get(), std::string_view(buf.data(), static_cast<std::size_t>(n)),
                        target))) {
      break;
    }
  }
  Error closeErr = out->close(target);
  if (!err) err = closeErr;
  if (err) ::unlink(target.c_str());
  return err;
}

Error unzipArchive(const std::string& archive, const std::string& dest) {
  int zerr = 0;
  ZipHandle za(zip_open(archive.c_str(), ZIP_RDONLY, &zerr));
  if (!za) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, zerr);
    Error e = fromZipError(&ze, archive);
    zip_error_fini(&ze);
    return e;
  }
  if (Error e = mkdirAll(dest, kDirMode)) return e;

  const std::string base = cleanPath(dest);
  zip_int64_t count = zip_get_num_entries(za.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    // Raw bytes: the name as the archive stores it, as a file system would see it.
    const char* rawName = zip_get_name(za.get(), index, ZIP_FL_ENC_RAW);
    if (!rawName) return fromZipError(zip_get_error(za.get()), archive);
    std::string name = rawName;

    std::string target = joinPath(dest, name);
    if (!within(base, target)) return Error::New("zip path escapes destination");

    MemberKind kind = memberKind(za.get(), index, name);
    if (kind.directory) {
      if (Error e = mkdirAll(target, kDirMode)) return e;
      continue;
    }
    auto failure = [&archive](std::string_view, zip_error_t* ze) {
      return fromZipError(ze, archive);
    };
    if (Error e = extractZipMember(za.get(), index, target, kind.perm, failure)) return e;
  }
  return {};
}

}  // namespace velmorant::install
