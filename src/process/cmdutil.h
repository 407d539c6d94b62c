// Running a command with its output streamed line by line into a log and a
// status line (the installer's venv and pip steps).
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "core/error.h"
#include "core/log.h"
#include "process/process.h"

namespace velmorant::process {

// Receives one output line (cut for display); called on the reader thread.
using StatusCallback = std::function<void(std::string_view line)>;

// Limits of the line reader; the defaults are the product's.
struct LineLimits {
  std::size_t initialBuffer = 64 * 1024;
  // A line longer than this ends the capture.
  std::size_t maxLine = 1048576;
  // The status callback gets at most this many bytes of a line, then "…".
  std::size_t statusCut = 200;
};

// Runs cmd (program, arguments, directory and environment set by the caller)
// to its end in a new process group that ends with it (cmd.context's
// cancellation SIGKILLs the whole group), with stdout and stderr into one pipe.
// Each line (split at "\n", a "\r" before it dropped, a last line without "\n"
// included) goes in order first to status (cut to 200 bytes + "…" when longer)
// and then whole plus "\n" to log (write errors ignored); both are optional and
// called on a reader thread. A line over 1 MiB ends the capture: the pipe is
// closed, later output is lost and the command's writes fail. Returns the run's
// error once every line has reached log and status. Blocks the caller.
Error runCmdWithLog(Command cmd, Writer* log, const StatusCallback& status,
                    const LineLimits& limits = {});

}  // namespace velmorant::process
