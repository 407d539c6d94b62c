// The macOS login item: a per-user launchd agent.
#include <unistd.h>

#include <cstdlib>

#include "core/path.h"
#include "platform/platform.h"

namespace velmorant::platform::darwin {

namespace {

constexpr std::string_view kAgentLabel = "online.velmorant.daemon";

// The agent in the user's GUI login domain, where launchd loads
// ~/Library/LaunchAgents at login. "enable" and "disable" change only the
// domain's record of whether the service may be loaded (kept across logins);
// a loaded job and its process stay as they are.
Command launchctl(std::string_view verb) {
  return {
      "launchctl",
      {std::string(verb), "gui/" + std::to_string(::getuid()) + "/" + std::string(kAgentLabel)}};
}

Command enableAgent() { return launchctl("enable"); }
Command disableAgent() { return launchctl("disable"); }

}  // namespace

Result<std::string> darwinPlistPath() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return Error::New("$HOME is not defined");
  return joinPath(home, "Library", "LaunchAgents", std::string(kAgentLabel) + ".plist");
}

std::string xmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string launchAgentPlist(std::string_view program, const std::vector<std::string>& args) {
  std::string s;
  s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  s += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
       "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  s += "<plist version=\"1.0\">\n";
  s += "<dict>\n";
  s += "\t<key>Label</key>\n";
  s += "\t<string>" + std::string(kAgentLabel) + "</string>\n";
  s += "\t<key>ProgramArguments</key>\n";
  s += "\t<array>\n";
  s += "\t\t<string>" + xmlEscape(program) + "</string>\n";
  for (const auto& a : args) s += "\t\t<string>" + xmlEscape(a) + "</string>\n";
  s += "\t</array>\n";
  s += "\t<key>RunAtLoad</key>\n";
  s += "\t<true/>\n";
  s += "</dict>\n";
  s += "</plist>\n";
  return s;
}

const LoginItem& loginItem() {
  static const LoginItem item{darwinPlistPath, launchAgentPlist,
                              enableAgent,     disableAgent,
                              nullptr,         "LaunchAgent online.velmorant.daemon"};
  return item;
}

}  // namespace velmorant::platform::darwin
