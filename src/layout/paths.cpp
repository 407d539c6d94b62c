#include "layout/paths.h"

#include "core/path.h"
#include "platform/platform.h"

namespace velmorant::layout {

std::string installJSONPath(std::string_view root) { return joinPath(root, "install.json"); }
std::string webserverDir(std::string_view root) { return joinPath(root, "WEBSERVER"); }
std::string webserverConfigPath(std::string_view root) {
  return joinPath(root, "WEBSERVER", "webserver.json");
}
std::string webserverRequirementsPath(std::string_view root) {
  return joinPath(root, "WEBSERVER", "requirements.txt");
}
std::string venvDir(std::string_view root) { return joinPath(root, "WEBSERVER", ".venv"); }
std::string venvPython(std::string_view root) {
  return joinPath(root, "WEBSERVER", ".venv", "bin", "python");
}
std::string webserverPython(std::string_view root) { return venvPython(root); }
std::string venvPip(std::string_view root) {
  return joinPath(root, "WEBSERVER", ".venv", "bin", "pip");
}
std::string webserverMain(std::string_view root) {
  return joinPath(root, "WEBSERVER", "webserver.py");
}
std::string extensionDir(std::string_view root) {
  return joinPath(root, "browser_extension_submitter");
}
std::string developerExtensionDir(std::string_view root) {
  return joinPath(root, "velmorant_developer_extension");
}
std::string daemonExePath(std::string_view root) {
  return joinPath(root, "daemon", "runtime", "velmorant-daemon");
}
std::string toolsBinDir(std::string_view root) { return joinPath(root, "tools", "bin"); }

std::string runtimeDir(std::string_view root) { return joinPath(root, "runtime"); }
std::string runtimeFile(std::string_view root, std::string_view name) {
  return joinPath(root, "runtime", name);
}
std::string daemonLogPath(std::string_view root) { return runtimeFile(root, "daemon.log"); }
std::string installLogPath(std::string_view root) { return runtimeFile(root, "install.log"); }
std::string singletonLockPath(std::string_view root) {
  return runtimeFile(root, "daemon_singleton.lock");
}
std::string dependencyCacheRoot(std::string_view root) {
  return runtimeFile(root, "dependency_cache");
}
std::string downloadMirrorsPath(std::string_view root) {
  return runtimeFile(root, "download_mirrors.json");
}
std::string localFilesBackupDir(std::string_view root) {
  return runtimeFile(root, "webserver_local_files_backup");
}

std::string defaultInstallPath() { return platform::defaultInstallPath(); }

}  // namespace velmorant::layout
