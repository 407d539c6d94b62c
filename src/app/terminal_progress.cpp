/*
 * Draws a single progress line on a file descriptor and redraws it in place. progress() and
 * status() each store their part of the state under the mutex and call redraw(), which renders the
 * line from both parts and writes it only when it differs from the one last drawn. That remembered
 * line also tells how many old cells to blank and whether finishLine() has a line to end.
 */
#include "app/terminal_progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "core/text.h"

namespace velmorant::app {

namespace {

constexpr int kBarCells = 24;
constexpr int kNarrowBarCells = 10;
constexpr int kNarrowColumns = 50;

// One terminal cell per code point: the texts are Russian and Latin.
int cells(std::string_view s) {
  int n = 0;
  while (!s.empty()) {
    auto r = decodeRune(s);
    s.remove_prefix(std::size_t(r.size));
    ++n;
  }
  return n;
}

// The text as one line of printable characters, cut to `width` cells
// (the last one "…" when cut).
std::string fitStatus(std::string_view status, int width) {
  std::string clean;
  for (char c : sanitizeUTF8(status)) {
    auto u = static_cast<unsigned char>(c);
    // Bytes of multi-byte characters are 0x80 or above, so this byte-wise test leaves them whole.
    clean.push_back(u < 0x20 || u == 0x7f ? ' ' : c);
  }
  std::string_view s = trimSpace(clean);
  if (width <= 0) return {};
  if (cells(s) <= width) return std::string(s);
  std::string out;
  // Copies whole code points and leaves the last cell for the ellipsis: at width 5, "abcdefg"
  // becomes "abcd…".
  for (int i = 0; i < width - 1; ++i) {
    auto r = decodeRune(s);
    out.append(s.substr(0, std::size_t(r.size)));
    s.remove_prefix(std::size_t(r.size));
  }
  return out + "…";
}

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(std::size_t(n));
  }
}

}  // namespace

std::string renderProgressLine(double fraction, std::string_view status, int columns) {
  fraction = std::isnan(fraction) ? 0 : std::clamp(fraction, 0.0, 1.0);
  const int barCells = columns >= kNarrowColumns ? kBarCells : kNarrowBarCells;
  // Rounding down keeps the full bar and 100% for a fraction of 1: 0.999 gives 23 of 24 cells and
  // 99%.
  const int filled = int(std::floor(fraction * barCells));
  const int percent = int(std::floor(fraction * 100));
  std::string line = "[" + std::string(std::size_t(filled), '#') +
                     std::string(std::size_t(barCells - filled), '-') + "] ";
  std::string number = std::to_string(percent) + "%";
  // percent is 0 to 100, so number has two to four characters and the padding count cannot go
  // negative.
  line += std::string(4 - number.size(), ' ') + number;
  // At 80 columns the bar and percentage take 31 cells, which leaves 47 for the status after its
  // space and the free last column.
  std::string text = fitStatus(status, columns - 1 - cells(line) - 1);
  if (!text.empty()) line += " " + text;
  return line;
}

int terminalColumns(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

void TerminalProgress::progress(double fraction) {
  std::lock_guard lock(mu_);
  fraction_ = fraction;
  redraw();
}

void TerminalProgress::status(std::string_view line) {
  std::lock_guard lock(mu_);
  status_ = std::string(line);
  redraw();
}

void TerminalProgress::finishLine() {
  std::lock_guard lock(mu_);
  if (shown_.empty()) return;
  writeAll(fd_, "\n");
  // With no remembered line the next redraw() draws again even if the text is the same, and blanks
  // nothing.
  shown_.clear();
}

void TerminalProgress::redraw() {
  std::string line = renderProgressLine(fraction_, status_, columns_);
  if (line == shown_) return;
  // Spaces wipe what is left of a longer earlier line; no escape sequences,
  // so any terminal shows it.
  int leftover = cells(shown_) - cells(line);
  std::string out = "\r" + line;
  if (leftover > 0) out += std::string(std::size_t(leftover), ' ');
  writeAll(fd_, out);
  shown_ = std::move(line);
}

}  // namespace velmorant::app
