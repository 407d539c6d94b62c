// The tray icon's picture: the ICO's PNG images read without an image
// library, and the logo when the ICO holds none.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tray/embedded.h"
#include "tray/ico.h"

namespace velmorant::tray {
namespace {

std::uint32_t bigEndian32(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

// An ICO with one directory entry per image, the images after the directory.
std::string makeICO(const std::vector<std::string>& images, std::size_t claimedExtra = 0) {
  auto le = [](std::string& out, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>(v >> (8 * i) & 0xff);
  };
  std::string out;
  le(out, 0, 2);
  le(out, 1, 2);
  le(out, static_cast<std::uint32_t>(images.size()), 2);
  std::size_t offset = 6 + 16 * images.size();
  for (const auto& image : images) {
    out += std::string(8, '\0');  // size, colours, planes, depth: not read
    le(out, static_cast<std::uint32_t>(image.size() + claimedExtra), 4);
    le(out, static_cast<std::uint32_t>(offset), 4);
    offset += image.size();
  }
  for (const auto& image : images) out += image;
  return out;
}

TEST(TrayIcon, TheEmbeddedICOHoldsSixPNGImagesFrom16To256Pixels) {
  auto images = pngImagesOfICO(trayIconICO());
  ASSERT_EQ(images.size(), 6u);
  std::vector<std::uint32_t> widths;
  // The width sits in the IHDR chunk, 16 bytes into a PNG stream.
  for (auto image : images) widths.push_back(bigEndian32(image, 16));
  EXPECT_EQ(widths, (std::vector<std::uint32_t>{16, 32, 48, 64, 128, 256}));
  EXPECT_EQ(trayIconImage(trayIconICO(), trayLogoPNG()), trayIconICO());
  EXPECT_EQ(trayLogoPNG().substr(0, 8), kPNGSignature);
}

TEST(TrayIcon, AnICOWithoutAReadablePNGGivesTheLogo) {
  const std::string png = std::string(kPNGSignature) + "rest";
  const std::string bitmap("\x28\0\0\0bitmap", 10);
  struct Case {
    const char* name;
    std::string ico;
    std::size_t pngs;
  };
  const Case cases[] = {
      {"PNG and bitmap entries", makeICO({bitmap, png, png}), 2},
      {"bitmap entries only", makeICO({bitmap}), 0},
      {"an entry running past the end", makeICO({png}, 1), 0},
      {"a directory longer than the file", makeICO({png}).substr(0, 12), 0},
      {"a cursor file, not an icon", std::string("\0\0\2\0", 4) + makeICO({png}).substr(4), 0},
      {"empty", "", 0},
      {"a PNG file", png, 0},
  };
  const std::string logo = "logo";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto images = pngImagesOfICO(c.ico);
    ASSERT_EQ(images.size(), c.pngs);
    for (auto image : images) EXPECT_EQ(image, png);
    EXPECT_EQ(trayIconImage(c.ico, logo), c.pngs > 0 ? std::string_view(c.ico) : logo);
  }
}

}  // namespace
}  // namespace velmorant::tray
