// The headless install's progress line on a terminal.
#include "app/terminal_progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

namespace velmorant::app {
namespace {

TEST(ProgressLine, BarPercentageAndStatusWithinTheWidth) {
  struct Case {
    double fraction;
    std::string status;
    int columns;
    std::string line;
  };
  const Case cases[] = {
      {0, "", 80, "[------------------------]   0%"},
      {0.08, "Проверка Python…", 80, "[#-----------------------]   8% Проверка Python…"},
      {0.5, "Создание venv…", 80, "[############------------]  50% Создание venv…"},
      {1, "Готово.", 80, "[########################] 100% Готово."},
      // Out-of-range values are shown at the nearest end.
      {1.7, "", 80, "[########################] 100%"},
      {-0.2, "", 80, "[------------------------]   0%"},
      // A long status is cut to the terminal's width, one cell left free.
      {0.55, "Скачивание payload (WEBSERVER + расширение)…", 50,
       "[#############-----------]  55% Скачивание paylo…"},
      // A narrow terminal gets a shorter bar.
      {0.3, "pip install -r requirements.txt…", 40, "[###-------]  30% pip install -r requi…"},
      // Command output may carry tabs, carriage returns and escape sequences.
      {0.42, "\x1b[31mERROR:\tno\r", 80, "[##########--------------]  42% [31mERROR: no"},
      {0.42, "bad \xff byte", 80, "[##########--------------]  42% bad \uFFFD byte"},
  };
  for (const auto& c : cases) {
    std::string line = renderProgressLine(c.fraction, c.status, c.columns);
    EXPECT_EQ(line, c.line) << c.status;
  }
}

class Terminal : public ::testing::Test {
 protected:
  Terminal() { EXPECT_EQ(::pipe(fds_), 0); }
  ~Terminal() override {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int writeEnd() const { return fds_[1]; }
  std::string written() {
    ::close(fds_[1]);
    fds_[1] = ::open("/dev/null", O_WRONLY);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, std::size_t(n));
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
};

TEST_F(Terminal, RedrawsInPlaceOnlyWhenTheLineChanges) {
  TerminalProgress t(writeEnd(), 60);
  t.status("Скачивание payload (WEBSERVER + расширение)…");
  t.progress(0.12);
  t.progress(0.121);  // the same line: not drawn again
  t.status("Готово.");
  t.finishLine();
  t.finishLine();  // nothing left to end
  EXPECT_EQ(written(),
            "\r[------------------------]   0% Скачивание payload (WEBSER…"
            "\r[##----------------------]  12% Скачивание payload (WEBSER…"
            // Spaces wipe the rest of the longer line before.
            "\r[##----------------------]  12% Готово." +
                std::string(20, ' ') + "\n");
}

TEST_F(Terminal, NothingDrawnMeansNothingToEnd) {
  TerminalProgress t(writeEnd(), 80);
  t.finishLine();
  EXPECT_EQ(written(), "");
}

TEST_F(Terminal, CallsFromSeveralThreadsGiveWholeLines) {
  TerminalProgress t(writeEnd(), 80);
  std::thread reader([&] {
    for (int i = 0; i < 200; ++i) t.status("line " + std::to_string(i));
  });
  for (int i = 0; i <= 100; ++i) t.progress(i / 100.0);
  reader.join();
  t.finishLine();
  std::string out = written();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.front(), '\r');
  EXPECT_EQ(out.back(), '\n');
  // Every drawing is one "\r[" ... part: none was cut into by another.
  std::size_t pos = 0;
  while ((pos = out.find('\r', pos)) != std::string::npos) {
    EXPECT_EQ(out.compare(pos, 2, "\r["), 0);
    std::size_t next = out.find_first_of("\r\n", pos + 1);
    std::string part = out.substr(pos, next - pos);
    EXPECT_NE(part.find("] "), std::string::npos) << part;
    pos = next;
  }
}

}  // namespace
}  // namespace velmorant::app
