// The QR image of a pairing code: error correction level M exactly (the encoder may not raise
// it), the smallest version that holds the text, a quiet zone of 4 modules, and whole-pixel
// modules so the image is at least 240 pixels wide.
#include <qrcodegen.hpp>
#include <stdexcept>

#include "sync/manager.h"

namespace app_lib::sync::manager {
namespace {

constexpr int kQuietZone = 4;
constexpr int kMinPixels = 240;

}  // namespace

base::Result<std::string> qr_svg(std::string_view code) {
  using qrcodegen::QrCode;
  using qrcodegen::QrSegment;
  std::optional<QrCode> qr;
  try {
    std::string text(code);
    auto segments = QrSegment::makeSegments(text.c_str());
    qr.emplace(QrCode::encodeSegments(segments, QrCode::Ecc::MEDIUM, 1, 40, -1, /*boostEcl=*/false));
  } catch (const qrcodegen::data_too_long&) {
    return base::fail("QR encoding failed: data too long");
  } catch (const std::exception& e) {
    return base::fail(std::string("QR encoding failed: ") + e.what());
  }

  const int modules = qr->getSize() + 2 * kQuietZone;
  const int scale = std::max(1, (kMinPixels + modules - 1) / modules);
  const std::string side = std::to_string(modules * scale);
  const std::string step = std::to_string(scale);

  std::string svg;
  svg.reserve(4096);
  svg += "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
  svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" + side + "\" height=\"" + side +
         "\" viewBox=\"0 0 " + side + " " + side + "\" shape-rendering=\"crispEdges\">";
  svg += "<rect x=\"0\" y=\"0\" width=\"" + side + "\" height=\"" + side + "\" fill=\"#ffffff\"/>";
  svg += "<path fill=\"#000000\" d=\"";
  for (int y = 0; y < qr->getSize(); ++y) {
    for (int x = 0; x < qr->getSize(); ++x) {
      if (!qr->getModule(x, y)) continue;
      svg += 'M';
      svg += std::to_string((x + kQuietZone) * scale);
      svg += ',';
      svg += std::to_string((y + kQuietZone) * scale);
      svg += 'h' + step + 'v' + step + "h-" + step + 'z';
    }
  }
  svg += "\"/></svg>\n";
  return svg;
}

}  // namespace app_lib::sync::manager
