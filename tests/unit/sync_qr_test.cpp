// The pairing code's QR image: size, colours, error correction level, and that a QR reader
// decodes it back to the code.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "codes.h"
#include "sync/manager.h"
#include "tests/support/qr_reader.h"

namespace {

using app_lib::sync::manager::qr_svg;

struct Image {
  int pixels = 0;
  int scale = 0;
  std::set<std::pair<int, int>> dark;  // module coordinates, quiet zone included
};

// Reads back the image: its side and the dark squares of its one path.
Image read_svg(const std::string& svg) {
  Image image;
  std::smatch m;
  EXPECT_TRUE(std::regex_search(svg, m, std::regex(R"re(width="(\d+)" height="(\d+)" viewBox="0 0 (\d+) (\d+)")re")));
  image.pixels = std::stoi(m[1]);
  EXPECT_EQ(m[2], m[1]);
  const std::regex square(R"(M(\d+),(\d+)h(\d+)v(\d+)h-(\d+)z)");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), square); it != std::sregex_iterator(); ++it) {
    image.scale = std::stoi((*it)[3]);
    image.dark.insert({std::stoi((*it)[1]) / image.scale, std::stoi((*it)[2]) / image.scale});
  }
  return image;
}

// The two error-correction bits of the format information next to the top-left finder, at
// (x 0, y 8) and (x 1, y 8) of the symbol, after the format mask: M reads dark, light.
std::string level_of(const Image& image) {
  constexpr int q = 4;
  bool b14 = image.dark.count({0 + q, 8 + q}), b13 = image.dark.count({1 + q, 8 + q});
  int bits = ((b14 ? 1 : 0) << 1 | (b13 ? 1 : 0)) ^ 0b10;
  switch (bits) {
    case 0b01:
      return "L";
    case 0b00:
      return "M";
    case 0b11:
      return "Q";
    default:
      return "H";
  }
}

TEST(SyncQr, PairingCodeIsVersion2AtLevelMWithQuietZoneAndDecodesBack) {
  const std::string code = qor_shared::crypto::PairingSecret::generate().code();
  ASSERT_EQ(code.size(), 34u);
  auto svg = qr_svg(code);
  ASSERT_TRUE(svg.has_value()) << svg.error().full();
  EXPECT_TRUE(svg->starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"));
  EXPECT_NE(svg->find("xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\""), std::string::npos);
  EXPECT_NE(svg->find("shape-rendering=\"crispEdges\""), std::string::npos);
  EXPECT_NE(svg->find("fill=\"#ffffff\""), std::string::npos);
  EXPECT_NE(svg->find("<path fill=\"#000000\""), std::string::npos);

  Image image = read_svg(*svg);
  EXPECT_EQ(image.pixels, 264);  // 25 modules + 2 * 4 quiet, 8 px each
  EXPECT_EQ(image.scale, 8);
  EXPECT_EQ(level_of(image), "M");
  for (const auto& [x, y] : image.dark) {
    EXPECT_TRUE(x >= 4 && x < 29 && y >= 4 && y < 29) << "dark module in the quiet zone at " << x << "," << y;
  }

  EXPECT_EQ(test_support::decode_qr_svg(*svg), code);
}

TEST(SyncQr, LevelStaysMForShortTextAndSizeNeverDropsBelow240) {
  struct Case {
    std::string text;
    int modules;  // the symbol without its quiet zone
    int pixels;
  };
  const std::vector<Case> cases = {
      {"HELLO", 21, 261},                // version 1: 29 with the quiet zone, 9 px
      {std::string(150, 'A'), 41, 245},  // version 6: 49, 5 px
  };
  for (const auto& c : cases) {
    auto svg = qr_svg(c.text);
    ASSERT_TRUE(svg.has_value());
    Image image = read_svg(*svg);
    EXPECT_EQ(image.pixels, c.pixels) << c.text.size();
    EXPECT_EQ(image.pixels / image.scale, c.modules + 8);
    EXPECT_EQ(level_of(image), "M") << c.text.size();
  }
  auto too_long = qr_svg(std::string(5000, 'A'));
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().full(), "QR encoding failed: data too long");
}

}  // namespace
