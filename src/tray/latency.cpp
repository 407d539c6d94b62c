/*
 * Measures the gateways and turns the results into one menu line. The targets are worked out from
 * the configuration, probed on one thread each, gathered in target order and formatted.
 * trayLatencyState wraps that chain in a single background run, with mu_ guarding the run's thread
 * and its checking_ flag, and cancels it through its own context on destruction.
 */
#include "tray/latency.h"

#include <cerrno>
#include <map>

#include "core/stop.h"
#include "core/text.h"
#include "deploy/deployment.h"
#include "net/http.h"

namespace velmorant::tray {

namespace {

constexpr std::size_t kProbeBodyCap = 4096;

struct Gateway {
  std::string_view key;
  std::string_view label;
  std::string builtIn;
};

std::vector<Gateway> gateways() {
  const deploy::Deployment& d = deploy::current();
  return {{"origin", "EU", std::string(d.productSite)},
          {"jakarta", "Jakarta", "https://" + std::string(d.jakarta.host)},
          {"moscow001", "Moscow", "https://" + std::string(d.moscow.host)}};
}

}  // namespace

std::vector<trayLatencyTarget> trayLatencyTargets(const webservercfg::Config& cfg) {
  const std::vector<Gateway> known = gateways();
  // std::less<> lets find() below take the string_view key directly.
  std::map<std::string, std::string, std::less<>> configured;
  if (cfg.GatewayEndpointsList) {
    for (const auto& e : *cfg.GatewayEndpointsList) {
      std::string key = toLowerASCII(trimSpace(e.GatewayKey));
      std::string base = trimmed(e.BaseURL);
      bool isKnown = false;
      for (const auto& g : known) isKnown = isKnown || g.key == key;
      // A key such as " Jakarta " still matches "jakarta". An entry with a blank URL is skipped,
      // so it does not wipe out an earlier entry or the built-in address.
      if (isKnown && !base.empty()) configured[key] = base;
    }
  }
  std::vector<trayLatencyTarget> targets;
  for (const auto& g : known) {
    auto it = configured.find(g.key);
    targets.push_back({std::string(g.label), it != configured.end() ? it->second : g.builtIn});
  }
  return targets;
}

trayLatencyResult probeTrayLatency(const std::string& label, const std::string& baseURL,
                                   const LatencyProbeSettings& settings, const StopToken& stop) {
  // "offline" is the starting value: an empty URL and a status outside 2xx both return it
  // unchanged.
  trayLatencyResult result{label, Duration{0}, "offline"};
  std::string base = trimmed(baseURL);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) return result;

  net::Client client;
  // The shorter limit wins: 3 s with the default settings.
  client.timeout = std::min(settings.deadline, settings.clientLimit);
  net::Request req;
  req.url = base + "/api-velmorant/health";
  req.headers.push_back({"User-Agent", "Velmorant daemon tray probe"});

  // Returned from onBody as an error to break off the transfer at the cap. The status is set by
  // then, so the check after send() does not count it as a failed probe.
  const Error enough = Error::New("probe body limit reached");
  std::size_t bodyBytes = 0;
  int status = 0;
  Duration latency{0};
  const auto start = Clock::now();
  net::ResponseHandler handler;
  handler.onHead = [&](const net::Response& head) -> Error {
    latency = Clock::now() - start;
    status = head.statusCode;
    return {};
  };
  // The body is read (up to the cap) and thrown away.
  handler.onBody = [&](std::string_view chunk) -> Error {
    bodyBytes += chunk.size();
    return bodyBytes >= kProbeBodyCap ? enough : Error();
  };
  auto res = client.send(req, handler, stop);
  // Once the head is in, the status alone decides: a body that breaks off
  // or runs past the deadline says nothing more about the gateway.
  if (!res && status == 0) {
    const Error& e = res.error();
    // Any one of three signs makes it a timeout; the clock check also catches a late failure whose
    // code and text do not mention one.
    bool timedOut = Clock::now() - start >= settings.deadline || e.code() == ETIMEDOUT ||
                    toLowerASCII(e.text()).find("timeout") != std::string::npos;
    result.ErrorKey = timedOut ? "timeout" : "offline";
    return result;
  }
  if (status >= 200 && status <= 299) {
    result.Latency = latency;
    result.ErrorKey.clear();
  }
  return result;
}

std::vector<trayLatencyResult> probeTrayLatencies(const std::vector<trayLatencyTarget>& targets,
                                                  const LatencyProbeSettings& settings,
                                                  StopToken stop) {
  // Sized before the threads start: each probe writes only its own element, so no lock is needed
  // and nothing is reallocated under them.
  std::vector<trayLatencyResult> results(targets.size());
  {
    std::vector<StopThread> probes;
    for (std::size_t i = 0; i < targets.size(); ++i) {
      // i is copied because the loop moves on while the probe runs; the references stay valid
      // because the probes end before this function returns.
      probes.emplace_back([&, i] {
        results[i] = probeTrayLatency(targets[i].Label, targets[i].BaseURL, settings, stop);
      });
    }
  }  // every probe has ended here
  return results;
}

std::string formatTrayLatencyTitle(const std::vector<trayLatencyResult>& results) {
  if (results.empty()) return "Серверы: нет данных";
  std::vector<std::string> parts;
  for (const auto& r : results) {
    std::string value = r.ErrorKey;
    if (value.empty()) {
      // The cast cuts off the fraction: 45.9 ms shows as 45 ms, and 0.4 ms becomes 0, which the
      // next line raises to 1.
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(r.Latency).count();
      value = velmorant::format("%d ms", ms > 0 ? ms : 1);
    }
    parts.push_back(r.Label + " " + value);
  }
  return "Серверы: " + joinStrings(parts, " | ");
}

// ctx_ is a child because the destructor cancels it, and the caller's context must not be
// cancelled with it.
trayLatencyState::trayLatencyState(std::vector<trayLatencyTarget> targets, TrayItem item,
                                   const Context& ctx, LatencyProbeSettings settings)
    : targets_(std::move(targets)), item_(item), settings_(settings), ctx_(ctx.child()) {}

trayLatencyState::~trayLatencyState() {
  ctx_.cancel();
  std::thread run;
  {
    std::lock_guard lock(mu_);
    // The thread is moved out and joined without the lock: the run takes mu_ to clear checking_,
    // so joining while holding it could deadlock.
    run = std::move(run_);
  }
  if (run.joinable()) run.join();
}

void trayLatencyState::refreshAsync() {
  if (targets_.empty()) {
    item_.setTitle("Серверы: нет списка");
    return;
  }
  std::lock_guard lock(mu_);
  // The destructor cancels before it takes mu_, so a refresh that gets the lock after it sees the
  // cancellation and starts no new thread.
  if (checking_ || ctx_.cancelled()) return;
  checking_ = true;
  // The previous run has cleared `checking` and only sets its line now.
  if (run_.joinable()) run_.join();
  // Set only after the join above; otherwise the previous run's late result could overwrite this
  // text.
  item_.setTitle("Серверы: проверка...");
  run_ = std::thread([this] {
    std::string title =
        formatTrayLatencyTitle(probeTrayLatencies(targets_, settings_, ctx_.token()));
    {
      // The flag is cleared in its own block, and the run does not touch mu_ afterwards. That is
      // what allows refreshAsync() to join it while holding mu_.
      std::lock_guard done(mu_);
      checking_ = false;
    }
    item_.setTitle(title);
  });
}

}  // namespace velmorant::tray
