// Driver of bench/apply: the payload application steps as an update runs them.
//   bench_apply extract ARCHIVE STAGING   extractPayload
//   bench_apply overlay SOURCE TARGET     copyPayload + verifyCopiedPayload
// Prints the elapsed seconds on one line.
#include <chrono>
#include <cstdio>
#include <string>

#include "httpsupdate/apply.h"

int main(int argc, char** argv) {
  using namespace velmorant;
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_apply extract ARCHIVE STAGING | overlay SOURCE TARGET\n");
    return 2;
  }
  const std::string mode = argv[1];
  auto start = std::chrono::steady_clock::now();
  Error err;
  if (mode == "extract") {
    err = httpsupdate::extractPayload(argv[2], argv[3]);
  } else if (mode == "overlay") {
    httpsupdate::CopiedPayload record;
    err = httpsupdate::copyPayload(argv[2], argv[3], {.record = &record});
    if (!err) err = httpsupdate::verifyCopiedPayload(argv[2], argv[3], &record);
  } else {
    std::fprintf(stderr, "bench_apply: unknown mode %s\n", mode.c_str());
    return 2;
  }
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  if (err) {
    std::fprintf(stderr, "bench_apply: %s\n", err.text().c_str());
    return 1;
  }
  std::printf("%.6f\n", elapsed.count());
  return 0;
}
