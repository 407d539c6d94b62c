// Driver of bench/download: one verified download through
// downloadFileFromURLsWithContext, as the installer makes it.
//   bench_download DEST SHA256 URL...
// Prints the elapsed seconds and the size of DEST on one line.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "download/download.h"
#include "net/http.h"

int main(int argc, char** argv) {
  using namespace velmorant;
  if (argc < 4) {
    std::fprintf(stderr, "usage: bench_download DEST SHA256 URL...\n");
    return 2;
  }
  net::globalInit();
  std::string dest = argv[1];
  std::vector<std::string> urls(argv + 3, argv + argc);
  auto start = std::chrono::steady_clock::now();
  Error err = download::downloadFileFromURLsWithContext(Context::background().child(), dest, urls,
                                                        argv[2], "bench_download", "", nullptr);
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  if (err) {
    std::fprintf(stderr, "bench_download: %s\n", err.text().c_str());
    return 1;
  }
  struct stat st {};
  if (::stat(dest.c_str(), &st) != 0) return 1;
  std::printf("%.6f %lld\n", elapsed.count(), static_cast<long long>(st.st_size));
  return 0;
}
