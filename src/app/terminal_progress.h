// The headless install's progress on a terminal: one line with a bar, the
// percentage and the latest status text, redrawn in place. Fed by the same
// progress and status callbacks as the installer window. Thread-safe: the
// install calls it from its own thread and from its command output reader.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace velmorant::app {

// The line for a fraction (0 to 1) and a status text, at most columns - 1
// characters wide (the last column would make some terminals wrap): the
// status is cut with "…" to fit, and control characters in it (command
// output may carry escape sequences) become spaces.
std::string renderProgressLine(double fraction, std::string_view status, int columns);

// The width of the terminal on fd, or 80 when it does not say.
int terminalColumns(int fd);

class TerminalProgress {
 public:
  TerminalProgress(int fd, int columns) : fd_(fd), columns_(columns) {}

  void progress(double fraction);
  void status(std::string_view line);
  // Ends the bar's line, so that what follows starts on a line of its own.
  // Nothing when no line was drawn.
  void finishLine();

 private:
  void redraw();  // with mu_ held

  std::mutex mu_;
  int fd_;
  int columns_;
  double fraction_ = 0;
  std::string status_;
  std::string shown_;  // the line on the terminal now; empty when none
};

}  // namespace velmorant::app
