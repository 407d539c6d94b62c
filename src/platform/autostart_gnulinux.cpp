// The Linux login item: an XDG autostart desktop entry. Desktop sessions
// (GNOME, KDE, Xfce...) start it at login; no command tells them about it.
#include <cstdlib>

#include "core/path.h"
#include "core/text.h"
#include "platform/platform.h"

namespace velmorant::platform::gnulinux {

namespace {

constexpr std::string_view kEntryName = "online.velmorant.daemon.desktop";

// Characters that make an Exec argument need double quotes.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
// Characters that need a backslash inside the double quotes.
constexpr std::string_view kEscapedInQuotes = "\"`$\\";

}  // namespace

Result<std::string> autostartEntryPath() {
  // Per the XDG base directories, a relative XDG_CONFIG_HOME is ignored.
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config && *config == '/') return joinPath(config, "autostart", kEntryName);
  const char* home = std::getenv("HOME");
  if (!home || !*home) return Error::New("$HOME is not defined");
  return joinPath(home, ".config", "autostart", kEntryName);
}

std::string desktopExecArg(std::string_view arg) {
  // Readers undo three layers, outermost first: the key file's escapes, the
  // Exec quoting, the field codes ("%%" is a literal "%"). Build them inside out.
  std::string quoted;
  bool needQuotes = arg.empty() || arg.find_first_of(kReserved) != std::string_view::npos;
  if (needQuotes) quoted += '"';
  for (char c : arg) {
    if (needQuotes && kEscapedInQuotes.find(c) != std::string_view::npos) quoted += '\\';
    quoted += c;
    if (c == '%') quoted += '%';
  }
  if (needQuotes) quoted += '"';

  std::string out;
  for (char c : quoted) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string autostartDesktopEntry(std::string_view program, const std::vector<std::string>& args) {
  std::string exec = desktopExecArg(program);
  for (const auto& a : args) {
    exec += ' ';
    exec += desktopExecArg(a);
  }
  std::string s;
  s += "[Desktop Entry]\n";
  s += "Type=Application\n";
  s += "Name=Velmorant daemon\n";
  s += "Exec=" + exec + "\n";
  s += "Terminal=false\n";
  s += "NoDisplay=true\n";
  s += "X-GNOME-Autostart-enabled=true\n";
  return s;
}

std::optional<std::string> desktopEntryExec(std::string_view text) {
  bool inEntryGroup = false;
  while (!text.empty()) {
    std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line.front() == '[') {
      inEntryGroup = line == "[Desktop Entry]";
      continue;
    }
    if (!inEntryGroup || !hasPrefix(line, "Exec")) continue;
    std::string_view rest = line.substr(4);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (rest.empty() || rest.front() != '=') continue;  // another key, e.g. "ExecFoo"
    rest.remove_prefix(1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    return std::string(rest);
  }
  return std::nullopt;
}

const LoginItem& loginItem() {
  static const LoginItem item{autostartEntryPath, autostartDesktopEntry, nullptr, nullptr,
                              desktopEntryExec, "XDG autostart online.velmorant.daemon.desktop"};
  return item;
}

}  // namespace velmorant::platform::gnulinux
