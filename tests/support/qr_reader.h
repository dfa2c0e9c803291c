// Reads a QR image back the way a phone would see it: the SVG is rendered to PNG with
// rsvg-convert and decoded with zbarimg (librsvg2-bin and zbar-tools).
#pragma once

#include <cstdio>
#include <fstream>
#include <string>

#include "tests/support/test_support.h"

namespace test_support {

// The standard output of `command`, without its trailing line breaks.
inline std::string run_command(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The text of the QR code in `svg`, or a text starting with "<" that says what failed.
inline std::string decode_qr_svg(const std::string& svg) {
  TempDir dir;
  const auto svg_path = dir.path() / "code.svg", png_path = dir.path() / "code.png";
  std::ofstream(svg_path) << svg;
  if (run_command("rsvg-convert -o '" + png_path.string() + "' '" + svg_path.string() + "' >/dev/null 2>&1; echo $?") !=
      "0") {
    return "<rsvg-convert failed>";
  }
  std::string text = run_command("zbarimg --raw -q '" + png_path.string() + "' 2>/dev/null");
  return text.empty() ? "<no QR code found>" : text;
}

}  // namespace test_support
