#pragma once
// Texts inside Lumora are GBK (CP936) byte strings; these convert at the edges.
//
// Both directions read one character at a time and never let a damaged
// character take its neighbour with it: an ASCII byte that is not the trail
// byte of a mapped GBK character always comes out as itself, in place. That
// keeps quotes, backslashes and separators where the text had them, whatever
// bytes surround them.
#include <string>
#include <string_view>

namespace lumora::text {

// UTF-8 to GBK. A character without a GBK form becomes "?"; so does each
// invalid or cut UTF-8 sequence (once per sequence, without consuming the
// byte that showed it invalid).
std::string utf8_to_gbk(std::string_view utf8);
void append_utf8_as_gbk(std::string_view utf8, std::string& out);

// As utf8_to_gbk, reading the input only up to its first zero byte (live
// message bodies may carry padding after the text).
std::string utf8_to_gbk_until_nul(std::string_view utf8);

// GBK to UTF-8. A lead byte that is not followed by a trail byte forming a
// mapped character becomes "?" alone, and the byte after it is read afresh;
// a lone lead byte at the end becomes "?"; so does 0xFF.
std::string gbk_to_utf8(std::string_view gbk);
void append_gbk_as_utf8(std::string_view gbk, std::string& out);

// True when the bytes are well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes) noexcept;

// Decodes bytes in the named charset (as a web page declares it) to GBK.
// Returns false, leaving out untouched, when iconv does not know the charset.
bool charset_to_gbk(std::string_view bytes, std::string_view charset, std::string& out);

// True when every byte is below 0x80.
bool is_ascii(std::string_view bytes) noexcept;

// True when b starts a two-byte GBK character (lead bytes 0x81..0xFE).
constexpr bool is_gbk_lead_byte(unsigned char b) noexcept {
  return b >= 0x81 && b <= 0xFE;
}

// True when b may follow a lead byte (0x40..0x7E, 0x80..0xFE).
constexpr bool is_gbk_trail_byte(unsigned char b) noexcept {
  return b >= 0x40 && b <= 0xFE && b != 0x7F;
}

}  // namespace lumora::text
