/*
 * Reads and writes ZIP archives through libzip and turns its error codes into Error values. On the
 * reading side a failure is gathered into a ZipFailure and worded by the FailureText kept in the
 * reader's State, next to the archive handle and the one buffer that extractions share. writeZip()
 * stands apart from the reader: it registers its members on a handle of its own, words its
 * failures itself and discards the handle when a step fails.
 */
#include "archive/zip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include "core/files.h"
#include "core/text.h"

namespace velmorant::archive {

namespace {

constexpr std::size_t kBufferSize = std::size_t{256} * 1024;

// Copies the codes and the reason out of ze, so the result stays valid after the handle is gone;
// op remains a view and is given string literals here. sysCode is taken only when libzip says the
// second code is an errno, because for compression errors it is a zlib code.
ZipFailure failureFrom(std::string_view op, const std::string& archive, std::string member,
                       zip_error_t* ze) {
  ZipFailure f;
  f.op = op;
  f.archive = archive;
  f.member = std::move(member);
  f.zipCode = zip_error_code_zip(ze);
  if (zip_error_system_type(ze) == ZIP_ET_SYS) f.sysCode = zip_error_code_system(ze);
  f.reason = toLowerASCII(zip_error_strerror(ze));
  return f;
}

struct ZipFileCloser {
  void operator()(zip_file_t* zf) const { zip_fclose(zf); }
};
using ZipFileHandle = std::unique_ptr<zip_file_t, ZipFileCloser>;

}  // namespace

bool ZipFailure::checksum() const { return zipCode == ZIP_ER_CRC; }
bool ZipFailure::notZip() const { return zipCode == ZIP_ER_NOZIP; }
bool ZipFailure::notExist() const { return zipCode == ZIP_ER_NOENT; }

// The libzip codes are tested before the system one, so a missing archive is worded with ENOENT
// even when sysCode is 0.
Error plainFailureText(const ZipFailure& f) {
  if (f.checksum()) return Error::New("zip: checksum error");
  if (f.notZip()) return Error::New("zip: not a valid zip file");
  if (f.notExist()) return Error::Sys("open", f.archive, ENOENT);
  if (f.sysCode != 0) return Error::Sys(f.op == "open" ? "open" : "read", f.archive, f.sysCode);
  return Error::New("zip: " + f.reason);
}

// Lives on the heap, so moving a ZipReader leaves the handle and buffer where they are. za stays
// null when open() fails. Discarding is enough to release a handle that was opened read-only, as
// there are no changes to write.
struct ZipReader::State {
  zip_t* za = nullptr;
  std::string path;
  FailureText text;
  std::unique_ptr<char[]> buffer{new char[kBufferSize]};
  ~State() {
    if (za) zip_discard(za);
  }
};

ZipReader::ZipReader(std::unique_ptr<State> s) : state_(std::move(s)) {}
ZipReader::ZipReader(ZipReader&&) noexcept = default;
ZipReader& ZipReader::operator=(ZipReader&&) noexcept = default;
ZipReader::~ZipReader() = default;

Result<ZipReader> ZipReader::open(const std::string& path, FailureText text) {
  auto state = std::make_unique<State>();
  state->path = path;
  // Calling an empty std::function throws, so an empty text is replaced before the first failure
  // can need it.
  state->text = text ? std::move(text) : FailureText(plainFailureText);
  int code = 0;
  state->za = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (!state->za) {
    // A failed zip_open() leaves no handle to ask for an error, so its code is wrapped in a
    // temporary one, which is released only after the text has been made from it.
    zip_error_t ze;
    zip_error_init_with_code(&ze, code);
    Error e = state->text(failureFrom("open", path, {}, &ze));
    zip_error_fini(&ze);
    return e;
  }
  return ZipReader(std::move(state));
}

std::size_t ZipReader::size() const {
  zip_int64_t n = zip_get_num_entries(state_->za, 0);
  return n < 0 ? 0 : static_cast<std::size_t>(n);
}

Result<Member> ZipReader::member(std::size_t index) const {
  auto i = static_cast<zip_uint64_t>(index);
  // Raw bytes: the name as the archive stores it, as a file system would see it.
  const char* raw = zip_get_name(state_->za, i, ZIP_FL_ENC_RAW);
  if (!raw) return state_->text(failureFrom("read", state_->path, {}, zip_get_error(state_->za)));
  Member m;
  m.name = raw;
  // Unix creators keep a full st_mode in the high half of the external
  // attributes; the others keep MS-DOS attributes in the low byte (0x10
  // directory, 0x01 read-only).
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  bool haveAttr = zip_file_get_external_attributes(state_->za, i, 0, &opsys, &attr) == 0;
  if (haveAttr && (opsys == ZIP_OPSYS_UNIX || opsys == ZIP_OPSYS_OS_X)) {
    // For attr 0x41ED0000 the high half is octal 040755: a directory with perm 0755.
    auto mode = static_cast<mode_t>(attr >> 16);
    m.directory = S_ISDIR(mode);
    m.symlink = S_ISLNK(mode);
    m.perm = mode & 0777;
  } else {
    m.directory = haveAttr && (attr & 0x10) != 0;
    m.perm = haveAttr && (attr & 0x01) != 0 ? 0444 : 0666;
  }
  // Runs after both branches, so the trailing slash counts even when the attributes could not be
  // read.
  if (!m.name.empty() && m.name.back() == '/') m.directory = true;
  if (m.symlink) m.perm = kFileMode;
  return m;
}

// Opens the member before the target, so a member that cannot be opened leaves an existing target
// untouched. Opening the target truncates it, and an error after that point removes it.
Error ZipReader::extract(std::size_t index, const std::string& target, mode_t mode) const {
  auto i = static_cast<zip_uint64_t>(index);
  auto memberName = [&] {
    const char* n = zip_get_name(state_->za, i, 0);
    return std::string(n ? n : std::to_string(index));
  };
  ZipFileHandle zf(zip_fopen_index(state_->za, i, 0));
  if (!zf)
    return state_->text(failureFrom("open", state_->path, memberName(), zip_get_error(state_->za)));
  auto out = openFile(target, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (!out) return out.error();

  Error err;
  char* buf = state_->buffer.get();
  for (;;) {
    zip_int64_t n = zip_fread(zf.get(), buf, kBufferSize);
    // A CRC mismatch also arrives here, at the read that reaches the end, when the earlier bytes
    // are already in target.
    if (n < 0) {
      err = state_->text(
          failureFrom("read", state_->path, memberName(), zip_file_get_error(zf.get())));
      break;
    }
    if (n == 0) break;
    err = writeAll(out->get(), std::string_view(buf, static_cast<std::size_t>(n)), target);
    if (err) break;
  }
  // Closed by hand because closing can report a write error too; an error from the loop takes
  // precedence over it.
  Error closeErr = out->close(target);
  if (!err) err = closeErr;
  if (err) ::unlink(target.c_str());
  return err;
}

}  // namespace velmorant::archive

namespace velmorant::archive {

namespace {

// MS-DOS date of 1980-01-01 (day 1, month 1, year 0 from 1980) at 00:00.
constexpr zip_uint16_t kFixedDOSDate = (1 << 5) | 1;
constexpr zip_uint16_t kFixedDOSTime = 0;

// With a member the text reads like "write out.zip: a.txt: zip: reason"; without one the member
// part is left out.
Error writeFailure(std::string_view what, const std::string& path, const std::string& member,
                   zip_error_t* ze) {
  ZipFailure f = failureFrom(what, path, member, ze);
  std::string where = member.empty() ? path : path + ": " + member;
  if (f.sysCode != 0) return Error::Sys(what, where, f.sysCode);
  return Error::New(std::string(what) + " " + where + ": zip: " + f.reason);
}

}  // namespace

Error writeZip(const std::string& path, const std::vector<NewMember>& members) {
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!za) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, code);
    Error e = writeFailure("create", path, {}, &ze);
    zip_error_fini(&ze);
    return e;
  }
  // Takes the error out before discarding, since it belongs to the handle. A failed zip_close()
  // leaves the handle open, so it goes through here as well.
  auto fail = [&](const std::string& member) {
    Error e = writeFailure("write", path, member, zip_get_error(za));
    zip_discard(za);
    return e;
  };
  for (const NewMember& m : members) {
    const bool directory = m.source.empty();
    zip_int64_t index = -1;
    if (directory) {
      index = zip_dir_add(za, m.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // Start 0 and length -1 take the whole file.
      zip_source_t* src = zip_source_file_create(m.source.c_str(), 0, -1, zip_get_error(za));
      if (!src) return fail(m.name);
      index = zip_file_add(za, m.name.c_str(), src, ZIP_FL_ENC_UTF_8);
      // zip_file_add() takes over the source only when it succeeds; freeing it after a success
      // would free it twice.
      if (index < 0) zip_source_free(src);
    }
    if (index < 0) return fail(m.name);
    const auto i = static_cast<zip_uint64_t>(index);
    const zip_uint32_t type = directory ? S_IFDIR : S_IFREG;
    // The layout member() reads back: a file with perm 0644 gives octal 0100644 in the high half,
    // 0x81A40000.
    const zip_uint32_t attributes = (type | (m.perm & 0777)) << 16;
    // Without the fixed time an entry would carry a time from its source file or from the moment
    // of writing, and the archive would differ between runs. Directories have no data to compress.
    if (zip_file_set_dostime(za, i, kFixedDOSTime, kFixedDOSDate, 0) != 0 ||
        zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, attributes) != 0 ||
        (!directory && zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 9) != 0)) {
      return fail(m.name);
    }
  }
  // zip_close reads the sources and writes the archive.
  if (zip_close(za) != 0) return fail({});
  return {};
}

}  // namespace velmorant::archive
