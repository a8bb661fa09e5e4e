/*
 * Cuts text into pieces at a separator, stepping over two-byte characters so a match never starts
 * on a second byte, and splits text into lines without their LF or CR LF endings.
 */
#include "text/split.h"

namespace lumora::text {

std::vector<std::string> split_by_separator(std::string_view text, std::string_view separator,
                                            std::size_t max_pieces) {
  std::vector<std::string> pieces;
  if (text.empty()) return pieces;
  if (separator.empty()) {
    pieces.emplace_back(text);
    return pieces;
  }
  size_t piece_start = 0;
  size_t i = 0;
  while (i < text.size()) {
    // Example with separator "-": "-a" gives "" and "a", and "a-b-" gives only "a" and "b".
    if (text.compare(i, separator.size(), separator) == 0) {
      pieces.emplace_back(text.substr(piece_start, i - piece_start));
      // With max_pieces 2, "a-b-c" returns "a" and "b" here and "c" is never added.
      if (max_pieces != 0 && pieces.size() >= max_pieces) return pieces;
      i += separator.size();
      piece_start = i;
      continue;
    }
    unsigned char b = static_cast<unsigned char>(text[i]);
    bool two_bytes = b >= 0x80 && i + 1 < text.size() && text[i + 1] != '\0';
    i += two_bytes ? 2 : 1;
  }
  if (piece_start < text.size()) pieces.emplace_back(text.substr(piece_start));
  return pieces;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    // The views point into the caller's text, which must outlive the result.
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace lumora::text
