/*
 * Passes the arguments after the program name to runTool, then writes both collected texts and
 * returns its status.
 */
#include <unistd.h>

#include <string>
#include <vector>

#include "core/files.h"
#include "publish/tool.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string out, err;
  const int status = velmorant::publish::runTool(args, out, err);
  (void)velmorant::writeAll(STDOUT_FILENO, out);
  (void)velmorant::writeAll(STDERR_FILENO, err);
  return status;
}
