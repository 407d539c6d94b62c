#include "platform/processes.h"

namespace velmorant::platform {

std::optional<std::string> environmentValue(const std::vector<std::string>& entries,
                                            std::string_view name) {
  for (const auto& entry : entries) {
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
        entry[name.size()] == '=') {
      return entry.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

}  // namespace velmorant::platform
