#include "process/output_relay.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/log_file.h"
#include "process/process.h"
#include "testutil/eventually.h"
#include "testutil/tempdir.h"

namespace velmorant::process {
namespace {

using namespace std::chrono_literals;

// Records each write() the relay makes.
class WriteRecorder : public Writer {
 public:
  void write(std::string_view data) override {
    std::lock_guard lock(mu_);
    writes_.emplace_back(data);
  }
  std::vector<std::string> writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> writes_;
};

Error runShell(const std::string& script, int outFd) {
  Command cmd;
  cmd.program = "/bin/sh";
  cmd.args = {"-c", script};
  cmd.stdoutTo = Stdio::inherit(outFd);
  cmd.stderrTo = Stdio::inherit(outFd);
  return run(std::move(cmd));
}

std::string joined(const std::vector<std::string>& writes) {
  std::string all;
  for (const auto& w : writes) all += w;
  return all;
}

TEST(OutputRelay, PassesEachLineOnInOneWriteWhateverTheChildsWriteSizes) {
  WriteRecorder out;
  auto relay = OutputRelay::start(out);
  ASSERT_TRUE(relay.ok()) << relay.error().text();
  // Lines split over several writes, and several lines in one write, from
  // standard output and standard error alike.
  ASSERT_FALSE(runShell("printf 'on'; printf 'e\\ntwo\\nthr'; printf 'ee\\n' >&2; printf '\\n'",
                        (*relay)->writeFd()));
  (*relay)->stop();
  EXPECT_EQ(out.writes(), (std::vector<std::string>{"one\n", "two\n", "three\n", "\n"}));
}

TEST(OutputRelay, CutsALineWithoutBreaksIntoPiecesOfTheLimit) {
  WriteRecorder out;
  RelaySettings settings;
  settings.maxLine = 1000;
  auto relay = OutputRelay::start(out, settings);
  ASSERT_TRUE(relay.ok());
  // 250 KiB without a line break, then a short line.
  ASSERT_FALSE(
      runShell("head -c 256000 /dev/zero | tr '\\0' x; printf '\\nend\\n'", (*relay)->writeFd()));
  (*relay)->stop();
  auto writes = out.writes();
  ASSERT_EQ(writes.size(), 257u);
  for (std::size_t i = 0; i < 256; ++i) {
    ASSERT_EQ(writes[i], std::string(1000, 'x') + "\n") << i;
  }
  EXPECT_EQ(writes[256], "end\n");
}

TEST(OutputRelay, PassesOnALastPartialLineAfterAQuietTime) {
  WriteRecorder out;
  RelaySettings settings;
  settings.partialFlush = 200ms;
  auto relay = OutputRelay::start(out, settings);
  ASSERT_TRUE(relay.ok());
  std::thread child(
      [fd = (*relay)->writeFd()] { (void)runShell("printf 'waiting for input'; sleep 3", fd); });
  EXPECT_TRUE(test::eventually([&] { return !out.writes().empty(); }, 2s))
      << "the partial line must not wait for the child's end";
  child.join();
  (*relay)->stop();
  EXPECT_EQ(out.writes(), std::vector<std::string>{"waiting for input\n"});
}

TEST(OutputRelay, StopPassesOnWhatThePipeAlreadyHolds) {
  WriteRecorder out;
  auto relay = OutputRelay::start(out);
  ASSERT_TRUE(relay.ok());
  std::string expected;
  for (int i = 0; i < 500; ++i) expected += "line " + std::to_string(i) + "\n";
  ASSERT_FALSE(writeAll((*relay)->writeFd(), expected + "no break"));
  (*relay)->stop();
  EXPECT_EQ(joined(out.writes()), expected + "no break\n");
}

// The sequence numbers of one writer's lines, in file order.
struct Lines {
  std::vector<long> daemon, web;
  std::vector<std::string> malformed;
};

Lines parse(const std::string& text) {
  static const std::regex daemonLine(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} output_relay_test\.cpp:\d+: daemon (\d+) x+)");
  static const std::regex webLine(R"(web (\d+) y+)");
  Lines lines;
  std::istringstream in(text);
  std::string l;
  std::smatch m;
  while (std::getline(in, l)) {
    if (std::regex_match(l, m, daemonLine)) {
      lines.daemon.push_back(std::stol(m[1]));
    } else if (std::regex_match(l, m, webLine)) {
      lines.web.push_back(std::stol(m[1]));
    } else {
      lines.malformed.push_back(l);
    }
  }
  return lines;
}

// Nothing lost but a dropped beginning: n-k, ..., n-1.
void expectTailOf(const std::vector<long>& seq, long n, const char* who) {
  ASSERT_FALSE(seq.empty()) << who;
  EXPECT_EQ(seq.back(), n - 1) << who;
  for (std::size_t i = 1; i < seq.size(); ++i) {
    ASSERT_EQ(seq[i], seq[i - 1] + 1) << who << " line lost or out of order at " << i;
  }
}

// The daemon's own lines and a child's output through the relay meet in one
// capped file: both files stay under the cap, every line is whole, and each
// writer's lines are a gapless run up to its last one.
TEST(OutputRelay, TwoWritersInOneRotatedLogLoseOnlyWhatTheCapDrops) {
  test::TempDir dir;
  const std::string path = dir.path("daemon.log");
  constexpr std::uint64_t kCap = 32 * 1024;
  constexpr long kLines = 3000;
  auto file = RotatingLogFile::open(path, kCap);
  ASSERT_TRUE(file.ok());
  Logger log(*file);
  auto relay = OutputRelay::start(log.output());
  ASSERT_TRUE(relay.ok());

  // One write per line, stdout and stderr taking turns, like an unbuffered
  // web application.
  auto webLines = [](long from, long to, OutputRelay& through) {
    return runShell("awk -v from=" + std::to_string(from) + " -v to=" + std::to_string(to) +
                        " 'BEGIN { ys = \"y\"; while (length(ys) < 80) ys = ys ys;"
                        "  for (i = from; i < to; i++) {"
                        "    line = \"web \" i \" \" substr(ys, 1, i % 70 + 1);"
                        "    if (i % 2) { print line > \"/dev/stderr\"; fflush(\"/dev/stderr\") }"
                        "    else { print line; fflush() } } }'",
                    through.writeFd());
  };
  // The daemon logs for as long as the child's lines arrive, so the two
  // interleave throughout (as the scheduler lets them). A last child's lines
  // come after the daemon's, through a relay of their own: however many
  // lines either writer got in at the end, both ends fall in the kept part.
  constexpr long kLast = 50;
  std::atomic<bool> childDone{false};
  long daemonLines = 0;
  std::thread daemonWriter([&] {
    while (!childDone) {
      log.printf("daemon %d %s", daemonLines, std::string(daemonLines % 90 + 1, 'x'));
      ++daemonLines;
    }
  });
  Error childRun = webLines(0, kLines - kLast, **relay);
  (*relay)->stop();  // the child's lines are in the log now
  childDone = true;
  daemonWriter.join();
  ASSERT_FALSE(childRun) << childRun.text();
  auto lastRelay = OutputRelay::start(log.output());
  ASSERT_TRUE(lastRelay.ok());
  childRun = webLines(kLines - kLast, kLines, **lastRelay);
  (*lastRelay)->stop();
  ASSERT_FALSE(childRun) << childRun.text();
  ASSERT_FALSE((*file)->close());

  const std::string current = readFile(path).valueOr("");
  const std::string previous = readFile(path + ".1").valueOr("");
  EXPECT_LE(current.size(), kCap);
  EXPECT_LE(previous.size(), kCap);
  EXPECT_GT(previous.size(), kCap / 2) << "the older part was moved aside";
  ASSERT_FALSE(current.empty());
  EXPECT_EQ(current.back(), '\n');
  EXPECT_EQ(previous.back(), '\n');

  Lines lines = parse(previous + current);
  EXPECT_TRUE(lines.malformed.empty()) << "torn: " << lines.malformed.front();
  expectTailOf(lines.daemon, daemonLines, "daemon");
  expectTailOf(lines.web, kLines, "web application");
}

}  // namespace
}  // namespace velmorant::process
