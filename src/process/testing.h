// Seams for tests of the process module; production code never sets them.
#pragma once

namespace velmorant::process {

// Runs in every child right after fork, before the child does anything else
// (so it must be async-signal-safe); null for none. Any thread.
void setAfterForkHookForTesting(void (*hook)());

}  // namespace velmorant::process
