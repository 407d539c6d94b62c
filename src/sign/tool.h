// velmorant-sign, the publisher's tool: makes a key pair, signs a channel
// manifest into MANIFEST.sig, verifies one. Runs on the calling thread.
#pragma once

#include <string>
#include <vector>

namespace velmorant::sign {

// The private key file used when -key is not given.
inline constexpr const char* kDefaultKeyFile = "velmorant-publisher.key";

// Runs the tool with the arguments after the program name; what it prints
// goes to out and err. Exit status: 0 done, 1 failed, 2 a usage error.
int runTool(const std::vector<std::string>& args, std::string& out, std::string& err);

}  // namespace velmorant::sign
