// Writes a Windows icon file holding the given PNG images unchanged (the format allows PNG
// payloads for every size): make_ico OUT.ico IN1.png [IN2.png ...].
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Low byte first, as the icon format stores its numbers: 0x0120 goes out as 20 01.
void put16(std::vector<unsigned char>& out, std::uint16_t v) {
  out.push_back(v & 0xff);
  out.push_back(v >> 8);
}

void put32(std::vector<unsigned char>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back((v >> (8 * i)) & 0xff);
}

// Width and height from the PNG's IHDR chunk; 0 when the file is not a PNG.
bool png_size(const std::vector<unsigned char>& png, std::uint32_t& w, std::uint32_t& h) {
  static const unsigned char sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // 24 bytes cover the 8-byte signature, the chunk's length and type (4 each), then width and
  // height (4 each), so the reads at 16 and 20 below stay in bounds.
  if (png.size() < 24 || !std::equal(sig, sig + 8, png.begin())) return false;
  // PNG numbers are big-endian, the reverse of what put32 writes.
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t(png[at]) << 24) | (std::uint32_t(png[at + 1]) << 16) | (std::uint32_t(png[at + 2]) << 8) |
           png[at + 3];
  };
  // Both are set before the range check, so a caller must go by the return value.
  w = be32(16);
  h = be32(20);
  // An icon entry has one byte per side, which limits a side to 256.
  return w > 0 && h > 0 && w <= 256 && h <= 256;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s OUT.ico IN.png...\n", argv[0]);
    return 2;
  }
  std::vector<std::vector<unsigned char>> images;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
  for (int i = 2; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::uint32_t w = 0, h = 0;
    // This catches a file that did not open: that sets the fail bit without the end-of-file bit.
    if (!in.eof() && !in.good()) {
      std::fprintf(stderr, "cannot read %s\n", argv[i]);
      return 1;
    }
    if (!png_size(data, w, h)) {
      std::fprintf(stderr, "%s is not a PNG of at most 256 x 256\n", argv[i]);
      return 1;
    }
    images.push_back(std::move(data));
    sizes.emplace_back(w, h);
  }
  std::vector<unsigned char> out;
  put16(out, 0);
  put16(out, 1);  // icon
  put16(out, static_cast<std::uint16_t>(images.size()));
  // Payloads start after the 6-byte header and one 16-byte entry per image: two images put the
  // first at 38, and if it has 100 bytes, the second at 138.
  std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    out.push_back(sizes[i].first == 256 ? 0 : sizes[i].first);  // 0 means 256
    out.push_back(sizes[i].second == 256 ? 0 : sizes[i].second);
    out.push_back(0);  // no palette
    out.push_back(0);
    put16(out, 1);   // colour planes
    put16(out, 32);  // bits per pixel
    put32(out, static_cast<std::uint32_t>(images[i].size()));
    put32(out, offset);
    offset += static_cast<std::uint32_t>(images[i].size());
  }
  // Payloads must follow in the order of the entries, since the offsets were summed in that order.
  for (const auto& img : images) out.insert(out.end(), img.begin(), img.end());
  // Opened only once every input has passed, so a bad image leaves an existing output file
  // untouched.
  std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
  if (!file) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
