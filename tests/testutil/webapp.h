// An install root holding the demo web application, for tests of the daemon.
#pragma once

#include <cstdint>
#include <string>

namespace velmorant::test {

// A TCP port on 127.0.0.1 that was free a moment ago.
std::int64_t freeTcpPort();
// A listening socket on host:port (to make a port busy); -1 on failure.
int listenOn(const std::string& host, std::int64_t port);

// The real interpreter behind python3 on PATH (not a launcher script).
const std::string& realPython();
// Makes WEBSERVER/.venv/bin/python of the root run the real interpreter.
bool linkPython(const std::string& root);

// WEBSERVER with the demo webserver.py, an empty requirements.txt, a
// webserver.json for 127.0.0.1:port, the interpreter link, and runtime/.
void prepareDemoWebRoot(const std::string& root, std::int64_t port);

}  // namespace velmorant::test
