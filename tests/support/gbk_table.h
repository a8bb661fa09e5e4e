#pragma once
// GBK fixtures for tests, made without the program's own converter: the C
// library's CP936 converter is asked directly, so a fault in Lumora's
// conversion cannot hide in the expected values.
//
//   for (const GbkCharacter& c : every_gbk_character()) ...   // all 21791
//   for (const GbkFixture& f : gbk_table_texts(64)) ...        // the same, as texts
#include <iconv.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace lumora::test {

struct GbkCharacter {
  std::string gbk;   // two bytes
  std::string utf8;  // the same character
};

// Strict conversion with the C library: false on any byte it refuses.
inline bool iconv_convert(const char* to, const char* from, std::string_view in, std::string& out) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  out.assign(in.size() * 4 + 16, '\0');
  char* src = const_cast<char*>(in.data());
  size_t src_left = in.size();
  char* dst = out.data();
  size_t dst_left = out.size();
  size_t rc = iconv(cd, &src, &src_left, &dst, &dst_left);
  iconv_close(cd);
  out.resize(out.size() - dst_left);
  return rc != static_cast<size_t>(-1) && src_left == 0;
}

inline std::string iconv_gbk_to_utf8(std::string_view gbk) {
  std::string out;
  return iconv_convert("UTF-8", "CP936", gbk, out) ? out : "<not GBK>";
}

inline std::string iconv_utf8_to_gbk(std::string_view utf8) {
  std::string out;
  return iconv_convert("CP936", "UTF-8", utf8, out) ? out : "<no GBK form>";
}

// Every two-byte character that CP936 maps: lead bytes 0x81..0xFE, trail
// bytes 0x40..0x7E and 0x80..0xFE.
inline const std::vector<GbkCharacter>& every_gbk_character() {
  static const std::vector<GbkCharacter> table = [] {
    std::vector<GbkCharacter> characters;
    for (int lead = 0x81; lead <= 0xFE; ++lead) {
      for (int trail = 0x40; trail <= 0xFE; ++trail) {
        if (trail == 0x7F) continue;
        const std::string gbk{static_cast<char>(lead), static_cast<char>(trail)};
        std::string utf8;
        if (iconv_convert("UTF-8", "CP936", gbk, utf8) && !utf8.empty())
          characters.push_back({gbk, utf8});
      }
    }
    return characters;
  }();
  return table;
}

// A text as the program may hold it, and what every consumer must read.
struct GbkFixture {
  std::string gbk;        // may hold invalid bytes
  std::string clean_gbk;  // the same with each invalid byte as "?"
  std::string utf8;       // clean_gbk in UTF-8
};

// The whole table cut into texts of at most per_text characters. Each text
// starts with 運誠錦 (their trail byte is "\") and ends, in turn, with one of
// the endings that broke JSON and SQL before: a quote, a backslash, an
// apostrophe, an invalid lead byte before a quote, a lone lead byte at the
// end (a first-bytes cut of 你好), the byte 0xFF.
inline std::vector<GbkFixture> gbk_table_texts(std::size_t per_text) {
  struct Ending {
    std::string gbk, clean;
  };
  const std::vector<Ending> endings = {
      {"\"", "\""},  {"\\", "\\"},      {"'", "'"},          {"\x81\"", "?\""}, {"\xC4", "?"},
      {"\xFF", "?"}, {"\x81'x", "?'x"}, {"a\xFE\\", "a?\\"},  // 0xFE before "\": "\" is a trail,
                                                              // but FE5C is none
  };
  const std::string prefix = "\xDF\x5C\xD5\x5C\xE5\x5C";  // 運誠錦
  const auto& table = every_gbk_character();
  std::vector<GbkFixture> texts;
  for (std::size_t start = 0, n = 0; start < table.size(); start += per_text, ++n) {
    GbkFixture f;
    f.gbk = prefix;
    for (std::size_t i = start; i < table.size() && i < start + per_text; ++i)
      f.gbk += table[i].gbk;
    const Ending& ending = endings[n % endings.size()];
    f.clean_gbk = f.gbk + ending.clean;
    f.gbk += ending.gbk;
    f.utf8 = iconv_gbk_to_utf8(f.clean_gbk);
    texts.push_back(std::move(f));
  }
  return texts;
}

// A JSON string literal for expected files: only what JSON demands is escaped.
inline std::string json_quoted(std::string_view utf8) {
  std::string out = "\"";
  for (char c : utf8) {
    unsigned char b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (b < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", b);
      out += escape;
    } else {
      out.push_back(c);
    }
  }
  return out + "\"";
}

inline void write_bytes(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace lumora::test
