// Every path under an install root. All helpers only compute a path: they
// join the root with fixed names and clean the result lexically, so a
// relative root gives relative paths. Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

namespace velmorant::layout {

// The version text built into this executable; the installer stores it as
// the install record's installer version.
inline constexpr std::string_view kBuiltInVersion = "2";

std::string installJSONPath(std::string_view root);
std::string webserverDir(std::string_view root);
std::string webserverConfigPath(std::string_view root);
std::string webserverRequirementsPath(std::string_view root);
std::string venvDir(std::string_view root);
std::string venvPython(std::string_view root);
// The interpreter the supervisor runs the web application with: the venv's.
std::string webserverPython(std::string_view root);
std::string venvPip(std::string_view root);
std::string webserverMain(std::string_view root);
std::string extensionDir(std::string_view root);
std::string developerExtensionDir(std::string_view root);
std::string daemonExePath(std::string_view root);
std::string toolsBinDir(std::string_view root);

std::string runtimeDir(std::string_view root);
// A file directly in the runtime directory.
std::string runtimeFile(std::string_view root, std::string_view name);
std::string daemonLogPath(std::string_view root);
std::string installLogPath(std::string_view root);
std::string singletonLockPath(std::string_view root);
std::string dependencyCacheRoot(std::string_view root);
std::string downloadMirrorsPath(std::string_view root);
// Where a reinstall keeps the web application's local files while it
// replaces WEBSERVER.
std::string localFilesBackupDir(std::string_view root);

// Names of the runtime state files.
inline constexpr std::string_view kWebserverStateFile = "webserver_state.json";
inline constexpr std::string_view kUpdateStateFile = "update_state.json";
inline constexpr std::string_view kDaemonUpdateStateFile = "daemon_update_state.json";
inline constexpr std::string_view kSyncStateFile = "sync_state.json";
inline constexpr std::string_view kUpdateRequestFile = "update_request.json";
inline constexpr std::string_view kDaemonUpdateRequestFile = "daemon_update_request.json";
inline constexpr std::string_view kAppliedHTTPSUpdateVersionFile = "applied_https_update_version";
inline constexpr std::string_view kAppliedExtensionVersionFile =
    "applied_extension_payload_version";
inline constexpr std::string_view kAppliedDaemonVersionFile = "applied_daemon_version";
inline constexpr std::string_view kAppliedChannelVersionFile = "applied_channel_version";
// A daemon version that did not stay up after a self-update and was rolled
// back; the daemon updater takes no version at or below it.
inline constexpr std::string_view kDaemonUpdateFailedVersionFile = "daemon_update_failed_version";
// The version a rollback of a failed self-update goes back to, noted while it
// puts the executable and the records back (see finishDaemonRollback).
inline constexpr std::string_view kDaemonRollbackVersionFile = "daemon_rollback_version";
// Present while an installation replaces the root's files, from its first
// change until its install record is on disk: a root that has it was left by
// an install that did not finish (a failure, a power cut), and only the
// installer, run again, completes it.
inline constexpr std::string_view kInstallIncompleteFile = "install_incomplete";
// The web application's process group while it runs (see process/group_record.h).
inline constexpr std::string_view kWebserverProcessGroupFile = "webserver_process_group.json";

// The install root proposed by the installer window; the platform decides.
std::string defaultInstallPath();

}  // namespace velmorant::layout
