// The user's own files in the web application's folder: its settings
// (webserver.json) and everything under tiles/. A payload may carry defaults
// of them; no update ever writes over them once they exist. Both update paths
// (the HTTPS payload and the torrent channel) ask this one rule.
//
// Threading: a UserFiles is not changed after it is made; any thread. Each
// call looks at the disk.
#pragma once

#include <string>
#include <string_view>

namespace velmorant::layout {

class UserFiles {
 public:
  // The rule for the web application's folder webDir (existing or not yet
  // made). On a volume that ignores letter case, webserver.json and tiles/
  // are the user's under any case of their names, as the volume sees them.
  explicit UserFiles(std::string webDir);

  // Whether an update must leave the file at rel (a cleaned path relative to
  // the folder) as it is: rel is one of the user's files and it exists (as
  // anything), or something that is no folder stands where one of its folders
  // would go.
  bool keeps(std::string_view rel) const;

 private:
  bool isUsers(std::string_view rel) const;
  bool sameEntry(std::string_view a, std::string_view b) const;

  std::string webDir_;
  bool caseSensitive_ = true;
};

}  // namespace velmorant::layout
