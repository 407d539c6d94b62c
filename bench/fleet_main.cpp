// Driver of bench/fleet: a fleet of nodes polling the payload and the daemon
// channel of the loopback origin (nginx) in one process, each with the
// updaters' own schedule and manifest fetch, first the old way (a new
// connection and a full answer per request, fixed periods), then the new way
// (a poll session per channel: kept-alive connections, conditional requests,
// periods spread by up to ±10 %). For each way it measures the nginx worker
// over a steady-state window (CPU seconds from /proc/<pid>/stat, bytes
// written from /proc/<pid>/io less what went to its logs) and, once a new
// payload version is published, how the requests for it are spread.
//
//   bench_fleet RUN_DIR DOCROOT NGINX_MASTER_PID [-name=value...]
//
// Times are given in the fleet's own time; -scale divides every one of them
// (periods, windows, the origin's keep-alive is set by the caller), so that
// node-minutes accrue that many times faster than wall time.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "channel/poll_session.h"
#include "channel/schedule.h"
#include "core/context.h"
#include "core/files.h"
#include "core/json.h"
#include "core/path.h"
#include "core/queue.h"
#include "daemonupdate/updater.h"
#include "httpsupdate/updater.h"
#include "net/http.h"
#include "sign/ed25519.h"

namespace {

using namespace velmorant;
using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;

constexpr const char* kPayloadChannel = "/updates/velmorant-node-channel.json";
constexpr const char* kDaemonChannel = "/updates/velmorant-daemon-channel.json";

struct Options {
  std::string runDir;
  std::string docroot;
  int masterPid = 0;
  std::string keyFile;
  int nodes = 100;
  double scale = 1;
  // The updaters' poll periods.
  Seconds payloadPeriod = 10s;
  Seconds daemonPeriod = 30s;
  // Payload polls before the steady-state window: nodes started together
  // drift apart by the spread in about 25 polls.
  int warmupPolls = 25;
  // Node-minutes of steady state measured per way.
  double nodeMinutes = 500;
};

Seconds wall(const Options& o, Seconds fleetTime) { return fleetTime / o.scale; }

double epochSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What the kernel counts for the nginx worker.
struct WorkerSample {
  double cpuSeconds = 0;
  long long written = 0;  // wchar: every byte it wrote, sockets and logs alike
};

int workerOf(int masterPid) {
  std::ifstream children("/proc/" + std::to_string(masterPid) + "/task/" +
                         std::to_string(masterPid) + "/children");
  int pid = 0;
  children >> pid;
  return pid;
}

WorkerSample sampleWorker(int pid) {
  WorkerSample s;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // Fields after the command's closing parenthesis; utime and stime are the
  // 14th and 15th of the whole line.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  long long ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i >= 14) ticks += std::stoll(field);
  }
  s.cpuSeconds = static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  while (io >> field) {
    if (field == "wchar:") io >> s.written;
  }
  return s;
}

long long fileSize(const std::string& path) {
  std::ifstream f(path, std::ios::ate | std::ios::binary);
  return f ? static_cast<long long>(f.tellg()) : 0;
}

// The origin's access log entries written from byte `from` on.
std::vector<json::Value> logEntries(const std::string& path, long long from) {
  std::ifstream f(path, std::ios::binary);
  f.seekg(from);
  std::vector<json::Value> entries;
  std::string line;
  while (std::getline(f, line)) {
    if (auto v = json::parse(line)) entries.push_back(std::move(*v));
  }
  return entries;
}

// Publishes a version of a channel as a publisher does: the announced file's
// place, then the signature, then the manifest, each by a rename.
void publish(const Options& o, const sign::PrivateKey& key, const char* channel, int version) {
  const std::string payloadURL = "https://velmorant.test/updates/fleet/v" +
                                 std::to_string(version) + "/payload.bin";
  const std::string manifest = R"({"version_int": )" + std::to_string(version) +
                               R"(, "payload_url_string": ")" + payloadURL +
                               R"(", "payload_sha256_string": ")" + std::string(64, 'a') +
                               R"(", "payload_size_int": 1})";
  const std::string file = joinPath(o.docroot, channel);
  (void)mkdirAll(dirName(file));
  if (writeFileDurably(file + ".sig", sign::base64Encode(key.sign(manifest)) + "\n") ||
      writeFileDurably(file, manifest)) {
    std::fprintf(stderr, "bench_fleet: cannot publish %s\n", file.c_str());
    std::exit(1);
  }
}

// One node's updater worker for one channel: the real schedule and fetch.
struct Worker {
  std::int64_t seen = 0;
  std::atomic<double> newVersionAt{0};  // epoch seconds the target version was first seen
  std::atomic<long> errors{0};
  std::atomic<long> polls{0};
  std::unique_ptr<channel::PollSession> session;
  Queue<Token> triggers{1};
  std::thread thread;
};

struct Fleet {
  std::vector<std::unique_ptr<Worker>> payload;
  std::vector<std::unique_ptr<Worker>> daemon;
  Context ctx = Context::background().child();
  std::atomic<std::int64_t> targetVersion{0};

  void stop() {
    ctx.cancel();
    for (auto* list : {&payload, &daemon}) {
      for (auto& w : *list) w->thread.join();
    }
  }
};

void startWorker(Fleet& fleet, Worker& w, bool newWay, Seconds period, bool payloadChannel,
                 Seconds validatorLifetime) {
  channel::PollOptions options = channel::PollOptions::independent();
  if (newWay) {
    // Fleet time runs faster: the full answer after each validator lifetime
    // comes as often per poll as on real nodes.
    options = channel::PollOptions{};
    options.validatorLifetime = std::chrono::duration_cast<Duration>(validatorLifetime);
  }
  w.session = std::make_unique<channel::PollSession>(options);
  channel::CheckSchedule schedule{std::chrono::duration_cast<Duration>(period)};
  schedule.spread = newWay ? channel::kPollSpread : 0.0;
  // No request files here: a look once an hour keeps the worker asleep.
  schedule.requestInterval = 1h;
  const std::string url =
      std::string("https://velmorant.test") + (payloadChannel ? kPayloadChannel : kDaemonChannel);
  w.thread = std::thread([&fleet, &w, schedule, url, payloadChannel] {
    auto check = [&] {
      std::int64_t version = 0;
      if (payloadChannel) {
        auto m = httpsupdate::fetchManifest(fleet.ctx, url, w.session.get());
        if (m) version = m->Version;
      } else {
        auto m = daemonupdate::fetchManifest(fleet.ctx, url, w.session.get());
        if (m) version = m->Version;
      }
      if (fleet.ctx.cancelled()) return;
      w.polls.fetch_add(1);
      if (version == 0) {
        w.errors.fetch_add(1);
        return;
      }
      const std::int64_t target = fleet.targetVersion.load();
      if (version > w.seen && target != 0 && version >= target && w.newVersionAt.load() == 0) {
        w.newVersionAt.store(epochSeconds());
      }
      if (version > w.seen) w.seen = version;
    };
    channel::runChecks(fleet.ctx, schedule, w.triggers, [] { return false; }, check);
  });
}

struct WayResult {
  double cpuPerNodeHour = 0;
  double bytesPerNodeHour = 0;
  double requestsPerNodeHour = 0;
  double connectionsPerNodeHour = 0;
  double resumedShare = 0;
  double peakPerSecond = 0;
  double meanPerSecond = 0;
  double spreadPeriods = 0;  // first to last node taking the new version
  double spread10to90 = 0;
  int missed = 0;
  long errors = 0;
  long polls = 0;
  double expectedPolls = 0;
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(std::lround(p * static_cast<double>(v.size() - 1)));
  return v[at];
}

WayResult runWay(const Options& o, const sign::PrivateKey& key, bool newWay, int worker,
                 std::int64_t& version) {
  const std::string accessLog = joinPath(o.runDir, "access.jsonl");
  const std::string errorLog = joinPath(o.runDir, "error.log");
  publish(o, key, kPayloadChannel, static_cast<int>(++version));
  publish(o, key, kDaemonChannel, static_cast<int>(version));

  Fleet fleet;
  // Started together, as after a release restarted every daemon.
  for (int i = 0; i < o.nodes; ++i) {
    fleet.payload.push_back(std::make_unique<Worker>());
    fleet.daemon.push_back(std::make_unique<Worker>());
    const Seconds lifetime =
        wall(o, std::chrono::duration_cast<Seconds>(channel::PollOptions{}.validatorLifetime));
    startWorker(fleet, *fleet.payload.back(), newWay, wall(o, o.payloadPeriod), true, lifetime);
    startWorker(fleet, *fleet.daemon.back(), newWay, wall(o, o.daemonPeriod), false, lifetime);
  }
  std::this_thread::sleep_for(wall(o, o.payloadPeriod * o.warmupPolls));

  // Steady state.
  const Seconds window = wall(o, Seconds(o.nodeMinutes * 60.0 / o.nodes));
  const long long logFrom = fileSize(accessLog);
  const long long errorFrom = fileSize(errorLog);
  long pollsFrom = 0;
  for (auto* list : {&fleet.payload, &fleet.daemon}) {
    for (auto& w : *list) pollsFrom += w->polls.load();
  }
  const WorkerSample before = sampleWorker(worker);
  std::this_thread::sleep_for(window);
  const WorkerSample after = sampleWorker(worker);
  const long long logTo = fileSize(accessLog);
  const long long errorTo = fileSize(errorLog);
  WayResult r;
  for (auto* list : {&fleet.payload, &fleet.daemon}) {
    for (auto& w : *list) r.polls += w->polls.load();
  }
  r.polls -= pollsFrom;
  const double nodeHours = o.nodes * window.count() * o.scale / 3600.0;
  r.expectedPolls = o.nodes * window.count() *
                    (1.0 / wall(o, o.payloadPeriod).count() + 1.0 / wall(o, o.daemonPeriod).count());
  r.cpuPerNodeHour = (after.cpuSeconds - before.cpuSeconds) / nodeHours;
  r.bytesPerNodeHour =
      static_cast<double>((after.written - before.written) - (logTo - logFrom) -
                          (errorTo - errorFrom)) /
      nodeHours;
  const auto steady = logEntries(accessLog, logFrom);
  long newConnections = 0, resumed = 0;
  for (const auto& e : steady) {
    if (e.value("connection_requests", 0) != 1) continue;
    ++newConnections;
    if (e.value("ssl_reused", "") == "r") ++resumed;
  }
  r.requestsPerNodeHour = static_cast<double>(steady.size()) / nodeHours;
  r.connectionsPerNodeHour = static_cast<double>(newConnections) / nodeHours;
  r.resumedShare = newConnections ? static_cast<double>(resumed) / static_cast<double>(newConnections) : 0;
  r.meanPerSecond = static_cast<double>(steady.size()) / (window.count() * o.scale);

  // A new payload version appears.
  const long long releaseFrom = fileSize(accessLog);
  fleet.targetVersion.store(version + 1);
  const double publishedAt = epochSeconds();
  publish(o, key, kPayloadChannel, static_cast<int>(++version));
  const auto deadline = std::chrono::steady_clock::now() + wall(o, o.payloadPeriod * 3);
  auto allSeen = [&] {
    for (auto& w : fleet.payload) {
      if (w->newVersionAt.load() == 0) return false;
    }
    return true;
  };
  while (!allSeen() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  const double releaseEnd = epochSeconds();
  fleet.stop();
  for (auto* list : {&fleet.payload, &fleet.daemon}) {
    for (auto& w : *list) r.errors += w->errors.load();
  }

  std::vector<double> seenAt;
  for (auto& w : fleet.payload) {
    if (w->newVersionAt.load() == 0) {
      ++r.missed;
    } else {
      seenAt.push_back(w->newVersionAt.load());
    }
  }
  if (!seenAt.empty()) {
    const double period = wall(o, o.payloadPeriod).count();
    r.spreadPeriods = (percentile(seenAt, 1.0) - percentile(seenAt, 0.0)) / period;
    r.spread10to90 = (percentile(seenAt, 0.9) - percentile(seenAt, 0.1)) / period;
  }
  // Requests per second of fleet time: buckets of one fleet second.
  std::map<long long, long> buckets;
  for (const auto& e : logEntries(accessLog, releaseFrom)) {
    const double at = e.value("msec", 0.0);
    if (at < publishedAt || at > releaseEnd) continue;
    ++buckets[static_cast<long long>(std::floor((at - publishedAt) * o.scale))];
  }
  for (const auto& [bucket, count] : buckets) {
    r.peakPerSecond = std::max(r.peakPerSecond, static_cast<double>(count));
  }
  return r;
}

bool parseOption(Options& o, const std::string& arg) {
  const auto eq = arg.find('=');
  if (arg.rfind("-", 0) != 0 || eq == std::string::npos) return false;
  const std::string name = arg.substr(arg.find_first_not_of('-'), eq - arg.find_first_not_of('-'));
  const std::string value = arg.substr(eq + 1);
  char* end = nullptr;
  const double number = std::strtod(value.c_str(), &end);
  if (name == "key") {
    o.keyFile = value;
    return true;
  }
  if (end == value.c_str() || *end != '\0' || number <= 0) return false;
  if (name == "nodes") o.nodes = static_cast<int>(number);
  else if (name == "scale") o.scale = number;
  else if (name == "payload-period") o.payloadPeriod = Seconds(number);
  else if (name == "daemon-period") o.daemonPeriod = Seconds(number);
  else if (name == "warmup-polls") o.warmupPolls = static_cast<int>(number);
  else if (name == "node-minutes") o.nodeMinutes = number;
  else return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: bench_fleet RUN_DIR DOCROOT NGINX_MASTER_PID -key=FILE [-nodes=N] "
                 "[-scale=X] [-payload-period=S] [-daemon-period=S] [-warmup-polls=N] "
                 "[-node-minutes=M]\n");
    return 2;
  }
  o.runDir = argv[1];
  o.docroot = argv[2];
  o.masterPid = std::atoi(argv[3]);
  for (int i = 4; i < argc; ++i) {
    if (!parseOption(o, argv[i])) {
      std::fprintf(stderr, "bench_fleet: bad option %s\n", argv[i]);
      return 2;
    }
  }
  net::globalInit();
  auto pem = readFile(o.keyFile);
  auto key = pem ? sign::PrivateKey::fromPEM(*pem) : Result<sign::PrivateKey>(pem.error());
  if (!key) {
    std::fprintf(stderr, "bench_fleet: key %s: %s\n", o.keyFile.c_str(), key.error().text().c_str());
    return 1;
  }
  const int worker = workerOf(o.masterPid);
  if (worker <= 0) {
    std::fprintf(stderr, "bench_fleet: no nginx worker under pid %d\n", o.masterPid);
    return 1;
  }

  std::int64_t version = 0;
  std::fprintf(stderr, "fleet: the old way\n");
  const WayResult old = runWay(o, *key, false, worker, version);
  std::fprintf(stderr, "fleet: the new way\n");
  const WayResult now = runWay(o, *key, true, worker, version);

  std::printf(
      "fleet: %d nodes polling the payload channel every %gs and the daemon channel every %gs"
      " (time %gx faster), %g node-minutes of steady state per way after %d payload polls\n",
      o.nodes, o.payloadPeriod.count(), o.daemonPeriod.count(), o.scale, o.nodeMinutes,
      o.warmupPolls);
  std::printf("%-52s %14s %14s\n", "", "old way", "new way");
  auto row = [](const char* name, double a, double b, const char* fmt) {
    char x[64], y[64];
    std::snprintf(x, sizeof x, fmt, a);
    std::snprintf(y, sizeof y, fmt, b);
    std::printf("%-52s %14s %14s\n", name, x, y);
  };
  row("origin CPU seconds per node-hour", old.cpuPerNodeHour, now.cpuPerNodeHour, "%.4f");
  row("origin bytes sent per node-hour", old.bytesPerNodeHour, now.bytesPerNodeHour, "%.0f");
  row("requests per node-hour", old.requestsPerNodeHour, now.requestsPerNodeHour, "%.0f");
  row("new connections per node-hour", old.connectionsPerNodeHour, now.connectionsPerNodeHour,
      "%.1f");
  row("  of which TLS sessions resumed", old.resumedShare * 100, now.resumedShare * 100, "%.0f %%");
  row("polls made / due in the steady window", static_cast<double>(old.polls) / old.expectedPolls,
      static_cast<double>(now.polls) / now.expectedPolls, "%.2f");
  row("steady mean requests per second", old.meanPerSecond, now.meanPerSecond, "%.1f");
  row("release: peak requests per second", old.peakPerSecond, now.peakPerSecond, "%.0f");
  row("release: nodes' pick-up spread (poll periods)", old.spreadPeriods, now.spreadPeriods,
      "%.2f");
  row("release: 10 % to 90 % of nodes (poll periods)", old.spread10to90, now.spread10to90,
      "%.2f");
  row("release: nodes that missed the new version", old.missed, now.missed, "%.0f");
  row("failed polls", static_cast<double>(old.errors), static_cast<double>(now.errors), "%.0f");
  std::printf("fleet_origin_cpu_ratio=%.3f\n",
              old.cpuPerNodeHour > 0 ? now.cpuPerNodeHour / old.cpuPerNodeHour : 0.0);
  return old.missed + now.missed > 0 ? 1 : 0;
}
