/*
 * Checks the logger's line prefix, its raw output and its locking by writing into in-memory sinks
 * and matching the text. printf() and print() add date, time, source file and line; output() gives
 * a writer without that prefix that goes to whatever sink is set at the time.
 */
#include "core/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace velmorant {
namespace {

TEST(Logger, LineFormatHasDateTimeFileLineAndMessage) {
  auto sink = std::make_shared<StringWriter>();
  Logger log(sink);
  log.printf("webserver: порт %s:%d занят", "127.0.0.1", 7332);
  log.print("already ends\n");
  std::string out = sink->str();
  // The source line is matched as digits only, so edits to this test do not break it.
  std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} log_test\.cpp:\d+: (.*)\n)");
  std::istringstream in(out);
  std::string l1, l2;
  std::getline(in, l1);
  std::getline(in, l2);
  std::smatch m;
  // getline strips the newline that the pattern requires, so it is put back first.
  ASSERT_TRUE(std::regex_match(l1 += "\n", m, line)) << out;
  EXPECT_EQ(m[1], "webserver: порт 127.0.0.1:7332 занят");
  ASSERT_TRUE(std::regex_match(l2 += "\n", m, line)) << out;
  EXPECT_EQ(m[1], "already ends");
}

TEST(Logger, RawOutputHasNoPrefixAndFollowsRedirection) {
  auto first = std::make_shared<StringWriter>();
  auto second = std::make_shared<StringWriter>();
  Logger log(first);
  // Fetched once and kept across setOutput(): the writer belongs to the logger, not to the first
  // sink.
  Writer& raw = log.output();
  raw.write("required tools already installed\n");
  log.setOutput(second);
  raw.write("later\n");
  EXPECT_EQ(first->str(), "required tools already installed\n");
  EXPECT_EQ(second->str(), "later\n");
}

TEST(Logger, LinesFromManyThreadsStayWhole) {
  auto sink = std::make_shared<StringWriter>();
  Logger log(sink);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&log, t] {
      // The long tail of x makes interleaved pieces of two lines fail the pattern.
      for (int i = 0; i < 200; ++i) log.printf("thread %d line %d %s", t, i, std::string(100, 'x'));
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream in(sink->str());
  std::regex line(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} log_test\.cpp:\d+: thread \d line \d+ x{100})");
  int count = 0;
  for (std::string l; std::getline(in, l); ++count) ASSERT_TRUE(std::regex_match(l, line)) << l;
  // The pattern catches torn lines, and the count of 1600 catches lost ones.
  EXPECT_EQ(count, 8 * 200);
}

}  // namespace
}  // namespace velmorant
