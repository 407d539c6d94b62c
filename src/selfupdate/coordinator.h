// The daemon worker that starts a verified new daemon executable as the
// self-update helper, and notices when that helper ends without taking over.
// Runs on its own worker thread; blocks until the context is cancelled.
#pragma once

#include <string>

#include "core/context.h"
#include "daemonupdate/apply_request.h"

namespace velmorant::selfupdate {

// Takes ApplyRequests one at a time. For each it checks the executable (there,
// and still with the manifest's digest), makes it executable and starts it as
// the helper, which stops this daemon when it takes over (cancelling ctx).
// Should the helper end while this daemon still runs, the next request (the
// daemon updater's next check) tries again, with the helper's reason in the
// state document; only a helper that crashed (ended by a signal) three times
// has its version recorded as failed, as the helper itself records a version
// whose new daemon did not start. Requests for a version at or below the
// recorded failed one are dropped.
void daemonSelfUpdateCoordinator(const Context& ctx, const std::string& installRoot,
                                 daemonupdate::ApplyQueue& requests);

}  // namespace velmorant::selfupdate
