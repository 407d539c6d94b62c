// The headers nearly every source includes; dev/macos-check precompiles them
// once per architecture instead of parsing libc++'s <chrono> and <format>
// for each file.
#include "core/error.h"
#include "core/format.h"
