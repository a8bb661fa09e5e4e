#include "text/gbk.h"

#include <iconv.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

namespace lumora::text {

namespace {

// One iconv conversion descriptor, closed with its owner.
class Converter {
 public:
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Converter() {
    if (ok()) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // Converts all of in, replacing each byte iconv refuses by "?".
  std::string run(std::string_view in) {
    std::string out;
    if (!ok() || in.empty()) return out;
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    out.resize(in.size() * 2 + 8);
    size_t used = 0;
    char* src = const_cast<char*>(in.data());
    size_t src_left = in.size();
    while (src_left > 0) {
      char* dst = out.data() + used;
      size_t dst_left = out.size() - used;
      size_t rc = iconv(cd_, &src, &src_left, &dst, &dst_left);
      used = out.size() - dst_left;
      if (rc != static_cast<size_t>(-1)) break;
      if (errno == E2BIG) {
        out.resize(out.size() * 2);
        continue;
      }
      // EILSEQ or EINVAL: one byte is given up and the rest read afresh.
      ++src;
      --src_left;
      if (used + 1 > out.size()) out.resize(out.size() * 2);
      out[used++] = '?';
      iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    }
    out.resize(used);
    return out;
  }

  // The one character a short input converts to, or nothing.
  bool convert_one(const char* in, size_t in_size, char* out, size_t out_capacity,
                   size_t& out_size) {
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    char* src = const_cast<char*>(in);
    char* dst = out;
    size_t src_left = in_size;
    size_t dst_left = out_capacity;
    size_t rc = iconv(cd_, &src, &src_left, &dst, &dst_left);
    if (rc == static_cast<size_t>(-1) || src_left != 0) return false;
    // A reset sequence would land here for stateful targets; GBK has none.
    out_size = out_capacity - dst_left;
    return true;
  }

 private:
  iconv_t cd_;
};

constexpr unsigned kFirstLead = 0x81;
constexpr unsigned kLeadCount = 0xFE - 0x81 + 1;
constexpr unsigned kFirstTrail = 0x40;
constexpr unsigned kTrailCount = 0xFE - 0x40 + 1;

// The code page as two tables, read once from the C library's CP936
// converter: each two-byte character to its code point, and each code point
// of the Basic Multilingual Plane to its GBK bytes. Table look-ups make the
// conversion a plain loop over characters, so no converter state or error
// recovery can join a bad byte to its neighbour.
struct CodePage {
  // Code point of lead/trail, 0 when the pair is not a character.
  std::array<std::uint16_t, kLeadCount * kTrailCount> to_unicode{};
  // GBK of a code point: 0 none; below 0x100 a single byte; else lead << 8 | trail.
  std::array<std::uint16_t, 0x10000> from_unicode{};
  // The single byte 0x80 (the euro sign in CP936), 0 when the C library has none.
  std::uint16_t single_80 = 0;

  CodePage() {
    Converter decode("UTF-32LE", "CP936");
    Converter encode("CP936", "UTF-32LE");
    if (!decode.ok() || !encode.ok()) return;
    char out[8];
    size_t out_size = 0;
    for (unsigned lead = kFirstLead; lead <= 0xFE; ++lead) {
      for (unsigned trail = kFirstTrail; trail <= 0xFE; ++trail) {
        if (trail == 0x7F) continue;
        const char pair[2] = {static_cast<char>(lead), static_cast<char>(trail)};
        if (!decode.convert_one(pair, 2, out, sizeof out, out_size) || out_size != 4) continue;
        std::uint32_t code = 0;
        std::memcpy(&code, out, 4);
        if (code < 0x80 || code > 0xFFFF) continue;
        to_unicode[(lead - kFirstLead) * kTrailCount + (trail - kFirstTrail)] =
            static_cast<std::uint16_t>(code);
      }
    }
    const char euro_byte = static_cast<char>(0x80);
    if (decode.convert_one(&euro_byte, 1, out, sizeof out, out_size) && out_size == 4) {
      std::uint32_t code = 0;
      std::memcpy(&code, out, 4);
      if (code >= 0x80 && code <= 0xFFFF) single_80 = static_cast<std::uint16_t>(code);
    }
    // Every code point the converter can write, including the ones several
    // code points share; surrogates are no characters.
    for (std::uint32_t code = 0x80; code <= 0xFFFF; ++code) {
      if (code >= 0xD800 && code <= 0xDFFF) continue;
      char in[4];
      std::memcpy(in, &code, 4);
      if (!encode.convert_one(in, 4, out, sizeof out, out_size)) continue;
      if (out_size == 2 && is_gbk_lead_byte(static_cast<unsigned char>(out[0]))) {
        from_unicode[code] = static_cast<std::uint16_t>(static_cast<unsigned char>(out[0]) << 8 |
                                                        static_cast<unsigned char>(out[1]));
      } else if (out_size == 1 && static_cast<unsigned char>(out[0]) == 0x80) {
        from_unicode[code] = 0x80;
      }
    }
  }

  std::uint32_t pair(unsigned char lead, unsigned char trail) const {
    return to_unicode[(lead - kFirstLead) * kTrailCount + (trail - kFirstTrail)];
  }
};

const CodePage& code_page() {
  static const auto* const table = new CodePage();  // lives for the process
  return *table;
}

void append_code_point_as_utf8(std::uint32_t code, std::string& out) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    const char bytes[2] = {static_cast<char>(0xC0 | code >> 6),
                           static_cast<char>(0x80 | (code & 0x3F))};
    out.append(bytes, 2);
  } else {
    const char bytes[3] = {static_cast<char>(0xE0 | code >> 12),
                           static_cast<char>(0x80 | ((code >> 6) & 0x3F)),
                           static_cast<char>(0x80 | (code & 0x3F))};
    out.append(bytes, 3);
  }
}

// The end of the ASCII run that starts at i, eight bytes at a time.
size_t ascii_run_end(std::string_view in, size_t i) {
  const char* data = in.data();
  while (i + 8 <= in.size()) {
    std::uint64_t word = 0;
    std::memcpy(&word, data + i, 8);
    if (word & 0x8080808080808080ull) break;
    i += 8;
  }
  while (i < in.size() && static_cast<unsigned char>(data[i]) < 0x80) ++i;
  return i;
}

// One UTF-8 sequence read at in[i]: its code point and length when it is
// well-formed. Otherwise length is the maximal part that could have begun a
// sequence (at least 1): the byte that broke it is not part of it.
struct Utf8Read {
  std::uint32_t code = 0;
  size_t length = 1;
  bool valid = false;
};

Utf8Read read_utf8(std::string_view in, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
  unsigned char b = byte(i);
  Utf8Read read;
  size_t need = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
    read.code = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    read.code = b & 0x0F;
    if (b == 0xE0) low = 0xA0;   // no overlong forms
    if (b == 0xED) high = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    read.code = b & 0x07;
    if (b == 0xF0) low = 0x90;
    if (b == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return read;  // a stray continuation byte or a byte no sequence starts with
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= in.size()) return read;
    unsigned char c = byte(i + k);
    if (c < low || c > high) return read;
    low = 0x80;
    high = 0xBF;
    read.code = read.code << 6 | (c & 0x3F);
    read.length = k + 1;
  }
  read.valid = true;
  return read;
}

}  // namespace

bool is_ascii(std::string_view bytes) noexcept {
  return ascii_run_end(bytes, 0) == bytes.size();
}

bool is_valid_utf8(std::string_view bytes) noexcept {
  size_t i = 0;
  while (true) {
    i = ascii_run_end(bytes, i);
    if (i == bytes.size()) return true;
    Utf8Read read = read_utf8(bytes, i);
    if (!read.valid) return false;
    i += read.length;
  }
}

void append_utf8_as_gbk(std::string_view utf8, std::string& out) {
  const CodePage& page = code_page();
  size_t i = 0;
  while (i < utf8.size()) {
    size_t ascii_end = ascii_run_end(utf8, i);
    out.append(utf8.data() + i, ascii_end - i);
    i = ascii_end;
    if (i == utf8.size()) break;
    Utf8Read read = read_utf8(utf8, i);
    i += read.length;
    std::uint16_t gbk = read.valid && read.code <= 0xFFFF ? page.from_unicode[read.code] : 0;
    if (gbk == 0) {
      out.push_back('?');
    } else if (gbk < 0x100) {
      out.push_back(static_cast<char>(gbk));
    } else {
      const char bytes[2] = {static_cast<char>(gbk >> 8), static_cast<char>(gbk & 0xFF)};
      out.append(bytes, 2);
    }
  }
}

std::string utf8_to_gbk(std::string_view utf8) {
  if (is_ascii(utf8)) return std::string(utf8);
  std::string out;
  out.reserve(utf8.size());
  append_utf8_as_gbk(utf8, out);
  return out;
}

std::string utf8_to_gbk_until_nul(std::string_view utf8) {
  size_t nul = utf8.find('\0');
  return utf8_to_gbk(nul == std::string_view::npos ? utf8 : utf8.substr(0, nul));
}

void append_gbk_as_utf8(std::string_view gbk, std::string& out) {
  const CodePage& page = code_page();
  size_t i = 0;
  while (i < gbk.size()) {
    size_t ascii_end = ascii_run_end(gbk, i);
    out.append(gbk.data() + i, ascii_end - i);
    i = ascii_end;
    if (i == gbk.size()) break;
    unsigned char lead = static_cast<unsigned char>(gbk[i]);
    std::uint32_t code = 0;
    if (is_gbk_lead_byte(lead) && i + 1 < gbk.size() &&
        is_gbk_trail_byte(static_cast<unsigned char>(gbk[i + 1]))) {
      code = page.pair(lead, static_cast<unsigned char>(gbk[i + 1]));
    }
    if (code != 0) {
      i += 2;
    } else {
      // Not a character: this byte alone is given up; the next is read afresh.
      if (lead == 0x80) code = page.single_80;
      ++i;
    }
    if (code == 0) {
      out.push_back('?');
    } else {
      append_code_point_as_utf8(code, out);
    }
  }
}

std::string gbk_to_utf8(std::string_view gbk) {
  if (is_ascii(gbk)) return std::string(gbk);
  std::string out;
  out.reserve(gbk.size() + gbk.size() / 2);
  append_gbk_as_utf8(gbk, out);
  return out;
}

bool charset_to_gbk(std::string_view bytes, std::string_view charset, std::string& out) {
  std::string name(charset);
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (name == "GBK" || name == "GB2312" || name == "CP936" || name == "GB18030") {
    // Already the program's own code page (GB18030 shares the GBK range).
    out.assign(bytes);
    return true;
  }
  if (name == "UTF-8" || name == "UTF8") {
    out = utf8_to_gbk(bytes);
    return true;
  }
  // Any other charset goes through UTF-8, so its bytes meet the same GBK
  // encoder as every other text.
  Converter converter("UTF-8", name.c_str());
  if (!converter.ok()) return false;
  out = utf8_to_gbk(converter.run(bytes));
  return true;
}

}  // namespace lumora::text
