// The tray's information lines (versions, local web application, updates),
// the icon's tooltip, and the combined "check for updates and restart"
// action. Every function may block on file reads; refreshTrayInfo also on
// one health request (2 s at most), the combined action on its wait. Any
// thread, concurrently: each call computes whole titles and the last write
// wins.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/queue.h"
#include "core/stop.h"
#include "layout/state.h"
#include "tray/item.h"
#include "webservercfg/config.h"

namespace velmorant::tray {

using namespace std::chrono_literals;

// "%02d.%02d.%02d" of v / 10000, (v / 100) mod 100, v mod 100 (the first part
// is not cut to two digits); "00.00.00" for 0 and below.
std::string formatSemVer(std::int64_t v);

// One state document in a word or two ("нет данных" when it could not be
// read, "ошибка", "готово 01.02.03", ...).
std::string trayUpdateShortStatus(const layout::trayUpdateState& st, const Error& readError);

// "Обновления: web %s | daemon %s" on the updates line; nothing without one.
void setTrayCombinedUpdateStatus(const TrayItem& updates, const layout::trayUpdateState& web,
                                 const Error& webError, const layout::trayUpdateState& daemon,
                                 const Error& daemonError);

// Rewrites the three information lines (absent ones are skipped) and the
// icon's tooltip from the files of the install root and one health check
// of the web application.
void refreshTrayInfo(TrayHost& host, const std::string& root, const TrayItem& versions,
                     const TrayItem& webserver, const TrayItem& updates,
                     const webservercfg::Config& cfg, Duration healthTimeout = 2s,
                     const StopToken& stop = {});

struct CombinedUpdateSettings {
  // How long to wait for both updaters to reach an end state, and how often
  // to look at their documents meanwhile.
  Duration timeout = 60s;
  Duration poll = 1s;
};

// The queues the combined action posts into; either trigger queue may be
// absent (a post into it then counts as failed).
struct UpdateQueues {
  Queue<Token>* payloadTriggers = nullptr;
  Queue<Token>* daemonTriggers = nullptr;
  Queue<Token>* restartRequests = nullptr;
};

// The combined action: disables the action item, posts one token into each
// queue without waiting, logs "daemon: manual update/restart requested" (or
// "... already queued" when the restart queue is full), then waits for both
// updaters as waitForCombinedUpdateState does and enables the item again.
// Returns early when ctx is cancelled.
void triggerCombinedUpdateRestart(const UpdateQueues& queues, const TrayItem& action,
                                  const TrayItem& updates, const std::string& root, Logger& log,
                                  const Context& ctx, const CombinedUpdateSettings& settings = {});

// Polls update_state.json and daemon_update_state.json, writing the updates
// line each time, until both read with an end status ("idle", "error",
// "success", "restarted"), the timeout passes ("Обновления: ожидание ответа -
// timeout") or ctx is cancelled.
void waitForCombinedUpdateState(const std::string& root, const TrayItem& updates,
                                const Context& ctx, const CombinedUpdateSettings& settings = {});

}  // namespace velmorant::tray
