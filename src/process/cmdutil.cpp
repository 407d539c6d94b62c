#include "process/cmdutil.h"

// First cut: the interface only; the implementation follows.
namespace velmorant::process {

Error runCmdWithLog(Command, Writer*, StatusCallback, const LineLimits&) {
  return Error::New("not implemented");
}

}  // namespace velmorant::process
