#pragma once
// A QR code drawn with text, for a terminal.
#include <string>
#include <string_view>

namespace lumora::app {

// The QR code of data as UTF-8 text lines: two module rows per line, drawn
// with half blocks in black on a white background (ANSI colours), so the code
// scans on dark and light terminal themes alike, with a quiet zone around it.
// Empty when data cannot be encoded.
std::string qr_terminal_text(std::string_view data);

}  // namespace lumora::app
