/*
 * Passes on the whole ICO, leaving the choice of size to the host.
 */
#include "tray/embedded.h"
#include "tray/ico.h"

namespace velmorant::tray {

std::string_view trayIconImage(std::string_view ico, std::string_view logo) {
  return pngImagesOfICO(ico).empty() ? logo : ico;
}

}  // namespace velmorant::tray
