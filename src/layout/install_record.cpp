#include "layout/install_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/files.h"
#include "core/format.h"
#include "core/path.h"
#include "layout/paths.h"

namespace velmorant::layout {

Error writeInstallJSON(const std::string& dir, const std::string& installRoot,
                       const std::string& installerVersion, const std::string& pythonKind,
                       const std::string& pythonVersion, std::optional<bool> autostart) {
  if (Error e = mkdirAll(dir, kDirMode)) return e;
  installRecord rec{installRoot, installerVersion, pythonKind, pythonVersion, autostart};
  return writeFile(installJSONPath(dir), json::encode(rec), kFileMode);
}

Result<installRecord> readInstallJSON(const std::string& dir) {
  auto data = readFile(installJSONPath(dir));
  if (!data) return data.error();
  installRecord rec;
  if (Error e = json::decode(*data, rec)) return e;
  return rec;
}

Error copyExecutableTo(const std::string& source, const std::string& target) {
  if (Error e = mkdirAll(dirName(target), kDirMode)) return e;
  auto in = openFile(source, O_RDONLY);
  if (!in) return in.error();

  mode_t mode = kExecMode;
  if (auto st = statPath(target); st) mode = st->st_mode & 07777;

  // A temporary name beside the target, then a rename: writing a running
  // executable in place fails ("text file busy") or breaks the running copy.
  std::string tmp = target + ".tmp";
  auto out = openFile(tmp, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (!out) return out.error();
  Error copyErr = copyFileContents(in->get(), out->get(), source, tmp);
  if (!copyErr) copyErr = out->close(tmp);
  // The umask may have narrowed the mode at creation.
  if (!copyErr && ::chmod(tmp.c_str(), mode) != 0) copyErr = Error::Sys("chmod", tmp, errno);
  if (!copyErr) copyErr = renamePath(tmp, target);
  if (copyErr) ::unlink(tmp.c_str());
  return copyErr;
}

namespace {

struct dashboardFields {
  std::string Host;
  std::int64_t Port = 0;
  std::string DashboardPath;
  static constexpr auto jsonFields() {
    using D = dashboardFields;
    return std::make_tuple(json::field("host", &D::Host), json::field("port", &D::Port),
                           json::field("dashboard_path", &D::DashboardPath));
  }
};

}  // namespace

std::string dashboardURLFromInstall(const std::string& root) {
  const std::string fallback = "http://127.0.0.1:7332/webserver/";
  auto data = readFile(webserverConfigPath(root));
  if (!data) return fallback;
  dashboardFields f;
  if (json::decode(*data, f) || f.Port == 0) return fallback;
  std::string host = f.Host.empty() ? "127.0.0.1" : f.Host;
  // An IPv6 address goes in brackets, or its colons would read as the port's.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return format("http://%s:%d%s", host, f.Port,
                f.DashboardPath.empty() ? "/webserver/" : f.DashboardPath);
}

}  // namespace velmorant::layout
