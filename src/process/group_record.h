// A child's process group, written down in a small file while it runs, so
// that the next start can end a group that a hard-killed predecessor left
// behind (on macOS there is no parent-death signal at all; on Linux it ends
// the child but not the processes the child started). Blocks on the file and
// the process tables; any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/format.h"

namespace velmorant::process {

// Writes the record of a running child that leads its own group: the group's
// id and when its leader started.
Error recordProcessGroup(const std::string& path, pid_t group);

// Removes the record once the group is gone; a missing one is no error.
Error clearProcessGroupRecord(const std::string& path);

// What endRecordedProcessGroup did: the group it ended (0: none) and how many
// of its processes were still alive.
struct EndedGroup {
  pid_t group = 0;
  std::size_t processes = 0;
};

// Reads the record at `path` and removes it. When the recorded group still has
// processes and is ours (its leader with the recorded start time is alive, or
// one of them was started with markName=markValue in its environment), ends
// it: SIGTERM to the group, up to `grace` for it to go, then SIGKILL after
// looking again. A group that is gone or is not ours is never signalled, so a
// recycled id never is. Blocks up to the grace.
EndedGroup endRecordedProcessGroup(const std::string& path, std::string_view markName,
                                   std::string_view markValue, Duration grace);

}  // namespace velmorant::process
