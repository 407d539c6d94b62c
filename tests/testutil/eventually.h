// Waiting in a test for something another thread or process makes true.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace velmorant::test {

// Polls cond every 10 ms until it holds or `limit` passed.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace velmorant::test
