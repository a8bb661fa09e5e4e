// The terminal QR code read back from its half blocks: a code a scanner can
// find has its three finder squares in the right corners, the right way up,
// inside a light quiet zone.
#include "app/qr_terminal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumora::app {
namespace {

// The module rows the text draws (true: dark), two per text line.
std::vector<std::vector<bool>> modules_of(const std::string& text) {
  // Every text line must start with this escape sequence and end with the reset below. Both are
  // checked and then cut off, so only the cell characters are decoded.
  const std::string start = "\x1b[30;47m";
  const std::string end = "\x1b[0m";
  std::vector<std::vector<bool>> rows;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl - pos);
    // When no newline follows, `nl` is npos. `substr` then takes the rest of the text and `pos`
    // jumps to the end, so a last line without '\n' is still read.
    pos = nl == std::string::npos ? text.size() : nl + 1;
    EXPECT_EQ(line.rfind(start, 0), 0u);
    EXPECT_EQ(line.substr(line.size() - end.size()), end);
    line = line.substr(start.size(), line.size() - start.size() - end.size());
    std::vector<bool> top, bottom;
    // Each character carries two modules stacked vertically. A space is one byte meaning both
    // light; anything else is taken as a three-byte sequence.
    for (std::size_t i = 0; i < line.size();) {
      if (line[i] == ' ') {
        top.push_back(false);
        bottom.push_back(false);
        ++i;
        continue;
      }
      const std::string block = line.substr(i, 3);
      i += 3;
      // The first sequence darkens both halves, the second only the top and the third only the
      // bottom. Any other three bytes leave both light and trip the check below.
      top.push_back(block == "\xe2\x96\x88" || block == "\xe2\x96\x80");
      bottom.push_back(block == "\xe2\x96\x88" || block == "\xe2\x96\x84");
      EXPECT_TRUE(top.back() || bottom.back()) << "unknown character";
    }
    rows.push_back(top);
    rows.push_back(bottom);
  }
  return rows;
}

// Checks the 7x7 square whose corner is (left, top): a dark outer ring, a light ring inside it,
// and a dark 3x3 centre. For example, x=1, y=3 is neither ring nor core, so it must be light.
bool is_finder(const std::vector<std::vector<bool>>& m, int left, int top) {
  for (int y = 0; y < 7; ++y) {
    for (int x = 0; x < 7; ++x) {
      const bool ring = x == 0 || y == 0 || x == 6 || y == 6;
      const bool core = x >= 2 && x <= 4 && y >= 2 && y <= 4;
      if (m[top + y][left + x] != (ring || core)) return false;
    }
  }
  return true;
}

TEST(QrTerminal, FinderSquaresInTheirCornersInsideAQuietZone) {
  const std::string url =
      "https://account.bilibili.com/h5/account-pc/login/scan-web?qrcode_key="
      "0123456789abcdef0123456789abcdef&navigation=";
  const auto m = modules_of(qr_terminal_text(url));
  ASSERT_FALSE(m.empty());
  const int size = static_cast<int>(m[0].size());
  // Two quiet modules on each side leave the code's own width. QR sizes are 21 plus a multiple of
  // 4: a size of 29 gives width 25, and (25-21)%4 is 0.
  const int width = size - 4;
  ASSERT_EQ((width - 21) % 4, 0) << "not a QR code size: " << width;
  // Rows come in pairs, so an odd size such as 29 yields 30 rows. Only the first `size` rows are
  // checked.
  ASSERT_GE(static_cast<int>(m.size()), size);
  for (int y = 0; y < size; ++y) {
    ASSERT_EQ(static_cast<int>(m[y].size()), size);
    for (int x = 0; x < size; ++x) {
      if (x < 2 || y < 2 || x >= size - 2 || y >= size - 2) {
        EXPECT_FALSE(m[y][x]) << "quiet zone dark at " << x << "," << y;
      }
    }
  }
  EXPECT_TRUE(is_finder(m, 2, 2));
  // size-9 is the last two quiet modules plus the seven finder modules, measured in from the right
  // or bottom edge.
  EXPECT_TRUE(is_finder(m, size - 9, 2));
  EXPECT_TRUE(is_finder(m, 2, size - 9));
  // A correctly oriented code has no finder square in its bottom-right corner.
  EXPECT_FALSE(is_finder(m, size - 9, size - 9)) << "the code is upside down or mirrored";
}

TEST(QrTerminal, NothingForWhatCannotBeEncoded) {
  EXPECT_EQ(qr_terminal_text(""), "");
  EXPECT_EQ(qr_terminal_text(std::string("a\0b", 3)), "");
  // Empty text, an embedded NUL and text past the capacity all give an empty string, never a
  // partial code.
  EXPECT_EQ(qr_terminal_text(std::string(8000, 'x')), "") << "over a QR code's capacity";
}

}  // namespace
}  // namespace lumora::app
