// Fire-and-forget launches of the platform's opener (open / xdg-open), for the
// browser and the text editor. No feedback: start failures are ignored, the
// opener is not waited for (but reaped in the background, so no zombie stays),
// and it stays in the caller's process group. Any thread; never blocks on the
// opener.
#pragma once

#include <string_view>

namespace velmorant::process {

// Opens an address in the default browser; an empty address starts nothing.
void openURLInBrowser(std::string_view address);
// Opens a file in the text editor; the path is not examined.
void openLogInEditor(std::string_view path);

}  // namespace velmorant::process
