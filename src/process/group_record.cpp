/*
 * Saves a process group's id and its leader's start time as JSON, and later uses that file to stop
 * the group if it is still running. The file is the only state the calls share. Ending a group
 * consumes the record before any signal goes out, then checks ownership twice: before SIGTERM and
 * again before SIGKILL.
 */
#include "process/group_record.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/context.h"
#include "core/files.h"
#include "core/json.h"
#include "platform/processes.h"

namespace velmorant::process {

namespace {

struct GroupRecord {
  std::int64_t ProcessGroup = 0;
  std::string LeaderStart;
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("process_group_int", &GroupRecord::ProcessGroup),
                           json::field("leader_start_string", &GroupRecord::LeaderStart));
  }
};

// The group's live processes when it is still the recorded one; none otherwise.
std::vector<pid_t> ourLiveMembers(const GroupRecord& rec, std::string_view markName,
                                  std::string_view markValue) {
  const auto group = static_cast<pid_t>(rec.ProcessGroup);
  auto members = platform::processGroupMembers(group);
  for (pid_t m : members) {
    // An empty start time, stored when it could not be read at recording, proves nothing; the
    // environment mark alone then decides.
    if (m == group && !rec.LeaderStart.empty() &&
        platform::processStartTime(m) == rec.LeaderStart) {
      return members;
    }
    // One marked member vouches for the whole group, so unmarked members are returned and counted
    // too.
    if (platform::processEnvironmentValue(m, markName) == markValue) return members;
  }
  return {};
}

void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

}  // namespace

Error recordProcessGroup(const std::string& path, pid_t group) {
  GroupRecord rec{group, platform::processStartTime(group).value_or("")};
  return writeFileDurably(path, json::encode(rec)).error;
}

Error clearProcessGroupRecord(const std::string& path) { return removeAll(path); }

EndedGroup endRecordedProcessGroup(const std::string& path, std::string_view markName,
                                   std::string_view markValue, Duration grace) {
  auto text = readFile(path);
  if (!text) return {};
  GroupRecord rec;
  Error bad = json::decode(*text, rec);
  (void)clearProcessGroupRecord(path);
  // 0, 1 and negative ids would name this process's group, init or everyone.
  if (bad || rec.ProcessGroup <= 1 || rec.ProcessGroup == ::getpgrp()) return {};
  const auto group = static_cast<pid_t>(rec.ProcessGroup);

  auto members = ourLiveMembers(rec, markName, markValue);
  if (members.empty()) return {};
  // Counted before SIGTERM, so members that exit within the grace are included.
  EndedGroup ended{group, members.size()};
  ::kill(-group, SIGTERM);
  const auto deadline = Clock::now() + grace;
  while (Clock::now() < deadline) {
    pause();
    // Emptiness alone is tested here; ownership matters again only before SIGKILL.
    if (platform::processGroupMembers(group).empty()) return ended;
  }
  // Looked at again: the group may have gone and its id been taken since.
  if (ourLiveMembers(rec, markName, markValue).empty()) return ended;
  ::kill(-group, SIGKILL);
  // Waits at most 100 pauses of 20 ms, about 2 s beyond the grace, and returns even if members
  // remain.
  for (int i = 0; i < 100 && !platform::processGroupMembers(group).empty(); ++i) pause();
  return ended;
}

}  // namespace velmorant::process
