#include "process/group_record.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "core/files.h"
#include "core/format.h"
#include "process/helpers.h"
#include "process/process.h"
#include "testutil/tempdir.h"

namespace velmorant::process {
namespace {

using namespace std::chrono_literals;

constexpr const char* kMark = "VELMORANT_GROUP_TEST_MARK";

// A process group as a web application leaves it: a leader (still running,
// or gone) and a background `sleep` it started.
struct Leftover {
  Process leader;
  pid_t group = -1;
  pid_t sleeper = -1;
};

Leftover leaveGroup(test::KillOnExit& cleanup, bool leaderAlive, const char* mark) {
  Command cmd;
  cmd.program = "/bin/sh";
  cmd.args = {"-c", std::string("sleep 1000 & echo $!; ") + (leaderAlive ? "wait" : "exit 0")};
  auto env = currentEnvironment();
  if (mark) env = withEnv(std::move(env), kMark, mark);
  cmd.env = dedupEnv(env);
  cmd.newProcessGroup = true;
  cmd.stdoutTo = Stdio::pipe();
  Leftover l;
  auto p = Process::start(std::move(cmd));
  if (!p.ok()) {
    ADD_FAILURE() << p.error().str();
    return l;
  }
  l.group = p->pid();
  cleanup.add(l.group);
  UniqueFd out = p->takeStdout();
  auto line = test::readLineFrom(out.get());
  if (!line) {
    ADD_FAILURE() << "no sleeper reported";
    return l;
  }
  l.sleeper = std::stoi(*line);
  cleanup.add(l.sleeper);
  if (!leaderAlive) {
    EXPECT_TRUE(p->wait().ok());
  }
  l.leader = std::move(*p);
  return l;
}

TEST(GroupRecord, OnlyAGroupThatIsStillOursIsEnded) {
  struct Case {
    const char* name;
    bool leaderAlive;
    bool recordedStartMatches;
    const char* mark;  // in the group's environment; null: absent
    bool ended;
  };
  const Case cases[] = {
      {"leader gone, the rest carries the mark", false, true, "ours", true},
      {"leader gone, the rest carries another mark", false, true, "theirs", false},
      {"leader gone, no mark", false, true, nullptr, false},
      {"leader alive with its recorded start, no mark", true, true, nullptr, true},
      {"leader alive but started at another time, no mark", true, false, nullptr, false},
      {"leader alive but started at another time, with the mark", true, false, "ours", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::KillOnExit cleanup;
    test::TempDir dir;
    const std::string record = dir.path("group.json");
    Leftover l = leaveGroup(cleanup, c.leaderAlive, c.mark);
    ASSERT_GT(l.sleeper, 0);
    if (c.recordedStartMatches) {
      ASSERT_TRUE(recordProcessGroup(record, l.group).ok());
    } else {
      ASSERT_TRUE(writeFile(record, velmorant::format("{\"process_group_int\": %d, "
                                                      "\"leader_start_string\": \"another/1\"}",
                                                      l.group))
                      .ok());
    }

    EndedGroup ended = endRecordedProcessGroup(record, kMark, "ours", 5s);
    EXPECT_FALSE(pathExists(record)) << "a record is used once";
    EXPECT_EQ(test::aliveAndNotZombie(l.sleeper), !c.ended);
    if (c.leaderAlive) {
      EXPECT_EQ(test::aliveAndNotZombie(l.group), !c.ended);
    }
    if (c.ended) {
      EXPECT_EQ(ended.group, l.group);
      EXPECT_EQ(ended.processes, c.leaderAlive ? 2u : 1u);
    } else {
      EXPECT_EQ(ended.group, 0);
    }
  }
}

TEST(GroupRecord, AGroupThatIgnoresSigtermIsKilledAfterTheGrace) {
  test::KillOnExit cleanup;
  test::TempDir dir;
  const std::string record = dir.path("group.json");
  Command cmd;
  cmd.program = "/bin/sh";
  cmd.args = {"-c", "trap '' TERM; sleep 1000 & echo $!"};
  cmd.env = withEnv(currentEnvironment(), kMark, "ours");
  cmd.newProcessGroup = true;
  cmd.stdoutTo = Stdio::pipe();
  auto p = Process::start(std::move(cmd));
  ASSERT_TRUE(p.ok()) << p.error().str();
  cleanup.add(p->pid());
  UniqueFd out = p->takeStdout();
  auto line = test::readLineFrom(out.get());
  ASSERT_TRUE(line);
  const pid_t sleeper = std::stoi(*line);
  cleanup.add(sleeper);
  ASSERT_TRUE(recordProcessGroup(record, p->pid()).ok());
  ASSERT_TRUE(p->wait().ok());

  EndedGroup ended = endRecordedProcessGroup(record, kMark, "ours", 200ms);
  EXPECT_EQ(ended.group, p->pid());
  EXPECT_FALSE(test::aliveAndNotZombie(sleeper));
}

TEST(GroupRecord, NoRecordOrAnUnreadableOneEndsNothing) {
  test::TempDir dir;
  const std::string record = dir.path("group.json");
  EXPECT_EQ(endRecordedProcessGroup(record, kMark, "ours", 1s).group, 0);
  for (const char* text : {"", "{not json", "{\"process_group_int\": \"12\"}"}) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(writeFile(record, text).ok());
    EXPECT_EQ(endRecordedProcessGroup(record, kMark, "ours", 1s).group, 0);
    EXPECT_FALSE(pathExists(record));
  }
}

}  // namespace
}  // namespace velmorant::process
