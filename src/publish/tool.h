// velmorant-publish, the publisher's tool: one command per channel writes
// the announced file, its manifest and the manifest's signature into the
// tree an origin serves under /updates/, and `verify` checks a tree as nodes
// will read it. Runs on the calling thread.
#pragma once

#include <string>
#include <vector>

namespace velmorant::publish {

// Runs the tool with the arguments after the program name; what it prints
// goes to out and err. Exit status: 0 done, 1 failed (verify: a fault
// found), 2 a usage error.
int runTool(const std::vector<std::string>& args, std::string& out, std::string& err);

}  // namespace velmorant::publish
