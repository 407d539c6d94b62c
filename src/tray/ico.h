// Reading the tray icon's ICO file without an image library: the PNG images
// it holds are handed to the host as they are, since PNG is a format every
// toolkit reads without a plugin (Qt's ICO reader is a plugin that may be
// missing). Header only and free of the other modules' headers: the Qt host
// module includes it too. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace velmorant::tray {

inline constexpr std::string_view kPNGSignature = "\x89PNG\r\n\x1a\n";

// The PNG images of an ICO file in the order of its directory. Entries that
// are not PNG streams (the older bitmap form) or that lie outside the file
// are left out; anything that is not an ICO file has none.
inline std::vector<std::string_view> pngImagesOfICO(std::string_view ico) {
  auto u16 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(ico[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(ico[at + 1])) << 8;
  };
  auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  std::vector<std::string_view> images;
  constexpr std::size_t kHeader = 6, kEntry = 16;
  if (ico.size() < kHeader || u16(0) != 0 || u16(2) != 1) return images;
  const std::size_t count = u16(4);
  if (ico.size() < kHeader + count * kEntry) return images;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t entry = kHeader + i * kEntry;
    const std::size_t size = u32(entry + 8);
    const std::size_t offset = u32(entry + 12);
    if (offset > ico.size() || size > ico.size() - offset) continue;
    std::string_view image = ico.substr(offset, size);
    if (image.substr(0, kPNGSignature.size()) == kPNGSignature) images.push_back(image);
  }
  return images;
}

}  // namespace velmorant::tray
