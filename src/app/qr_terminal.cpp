#include "app/qr_terminal.h"

#include <qrencode.h>

#include <memory>

namespace lumora::app {

namespace {

struct QrFree {
  void operator()(QRcode* code) const noexcept { QRcode_free(code); }
};

// Light modules around the code, which scanners need to find it.
constexpr int kQuietZone = 2;

}  // namespace

std::string qr_terminal_text(std::string_view data) {
  // The encoder takes a C string; a zero byte would cut the data short.
  if (data.empty() || data.find('\0') != std::string_view::npos) return {};
  const std::string text(data);
  std::unique_ptr<QRcode, QrFree> code(QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_L));
  if (!code) return {};
  const int width = code->width;
  auto dark = [&](int x, int y) {
    x -= kQuietZone;
    y -= kQuietZone;
    if (x < 0 || y < 0 || x >= width || y >= width) return false;
    return (code->data[y * width + x] & 1) != 0;
  };
  const int size = width + 2 * kQuietZone;
  std::string out;
  for (int y = 0; y < size; y += 2) {
    out += "\x1b[30;47m";
    for (int x = 0; x < size; ++x) {
      const bool top = dark(x, y);
      const bool bottom = y + 1 < size && dark(x, y + 1);
      if (top && bottom) {
        out += "\xe2\x96\x88";  // full block
      } else if (top) {
        out += "\xe2\x96\x80";  // upper half block
      } else if (bottom) {
        out += "\xe2\x96\x84";  // lower half block
      } else {
        out += ' ';
      }
    }
    out += "\x1b[0m\n";
  }
  return out;
}

}  // namespace lumora::app
