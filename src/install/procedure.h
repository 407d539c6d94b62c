// The install procedure: payload, local files kept, venv, requirements,
// daemon executable, install record, login item; and starting the daemon.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "download/download.h"
#include "install/dependencies.h"

namespace velmorant::install {

using ProgressCallback = std::function<void(double fraction)>;
using StatusCallback = std::function<void(std::string_view line)>;

// Where the payload comes from; the defaults are this build's bootstrap list
// and the installer's download settings. Cancelling the context ends the
// download and the commands at once (never cancelled by default).
struct InstallOptions {
  BootstrapListSource bootstrap;
  download::DownloadSettings download;
  Context context;
};

// Turns the directory into a working installation. Progress goes from 0 to 1
// with a short status text per step; both callbacks must be given. Runs on
// the caller's thread (the status callback is also called from the reader of
// the venv and pip output) and blocks until done; any error ends it at once
// and is returned. Named for the platform it was written for; it runs on
// Linux alike.
Error runInstallDarwin(const std::string& installRoot, const ProgressCallback& progress,
                       const StatusCallback& status, const InstallOptions& options = {});

// Starts the installed daemon (with -open-browser when asked) as a separate
// process that outlives the caller; returns only the start error.
Error launchDaemonAfterInstall(const std::string& installRoot, bool openBrowser);

}  // namespace velmorant::install
