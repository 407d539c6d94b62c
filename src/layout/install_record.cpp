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
  // Replaced whole: a crash while writing must not leave an empty record,
  // which the daemon refuses to start with.
  return writeFileDurably(installJSONPath(dir), json::encode(rec), kFileMode).error;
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

  // A temporary file beside the target, then a rename: writing a running
  // executable in place fails ("text file busy") or breaks the running copy.
  // A new target is 0755 whatever the umask; an existing one keeps its mode.
  const bool existed = pathExists(target);
  return writeFileDurablyWith(target, kExecMode,
                              [&](int fd, const std::string& tmp) -> Error {
                                if (!existed && ::fchmod(fd, kExecMode) != 0) {
                                  return Error::Sys("chmod", tmp, errno);
                                }
                                return copyFileContents(in->get(), fd, source, tmp);
                              })
      .error;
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
  constexpr const char* fallback = "http://127.0.0.1:7332/webserver/";
  auto data = readFile(webserverConfigPath(root));
  if (!data) return fallback;
  dashboardFields f;
  if (json::decode(*data, f) || f.Port == 0) return fallback;
  std::string host = f.Host.empty() ? "127.0.0.1" : f.Host;
  // An IPv6 address goes in brackets, or its colons would read as the port's.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return velmorant::format("http://%s:%d%s", host, f.Port,
                           f.DashboardPath.empty() ? "/webserver/" : f.DashboardPath);
}

}  // namespace velmorant::layout
