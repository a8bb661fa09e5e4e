/*
 * Signs queries of the platform's web API: wbi_key_from_url takes each key from its URL,
 * wbi_mixin_key reorders the joined keys through kMixinOrder, and wbi_signed_query adds the time,
 * sorts and encodes the parameters and appends the MD5 of that text plus the mixin key.
 */
#include "live/wbi_sign.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>

namespace lumora::live {

namespace {

constexpr std::array<unsigned char, 64> kMixinOrder = {
    46, 47, 18, 2,  53, 8,  23, 32, 15, 50, 10, 31, 58, 3,  45, 35, 27, 43, 5,  49, 33, 9,
    42, 19, 29, 28, 14, 39, 12, 38, 41, 13, 37, 48, 7,  16, 24, 55, 40, 61, 26, 17, 0,  1,
    60, 51, 30, 4,  22, 25, 54, 21, 56, 59, 6,  63, 57, 62, 11, 36, 20, 34, 44, 52};

// Appends to out, so callers build one string without copies. A byte outside the kept set becomes
// % and two upper-case hex digits of its high and low half: a blank (0x20) gives "%20", UTF-8 "é"
// (C3 A9) gives "%C3%A9".
void percent_encode(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    bool keep = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                (byte >= '0' && byte <= '9') || byte == '-' || byte == '_' || byte == '.' ||
                byte == '~';
    if (keep) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
}

}  // namespace

std::string url_encode_component(std::string_view text) {
  std::string out;
  percent_encode(text, out);
  return out;
}

std::string wbi_key_from_url(std::string_view url) {
  // Query and fragment are cut first, so a slash or dot in them is not taken for the file name:
  // ".../a/b.png?v=1" gives "b"; a URL ending in "/" gives an empty key.
  std::size_t end = url.find_first_of("?#");
  if (end != std::string_view::npos) url = url.substr(0, end);
  std::size_t slash = url.rfind('/');
  std::string_view name = slash == std::string_view::npos ? url : url.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) name = name.substr(0, dot);
  return std::string(name);
}

std::string wbi_mixin_key(std::string_view img_key, std::string_view sub_key) {
  std::string both;
  both.reserve(img_key.size() + sub_key.size());
  both += img_key;
  both += sub_key;
  std::string mixin;
  for (unsigned char index : kMixinOrder) {
    if (mixin.size() == 32) break;
    // An index at or past the joined length is skipped, so short keys give fewer than 32
    // characters.
    if (index < both.size()) mixin += both[index];
  }
  return mixin;
}

std::string md5_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

std::string wbi_signed_query(QueryParams params, std::string_view mixin_key,
                             std::int64_t unix_seconds) {
  // Removing any given wts or w_rid first keeps each of those names once; the stable sort keeps
  // equal names in their given order.
  std::erase_if(params, [](const auto& p) { return p.first == "wts" || p.first == "w_rid"; });
  params.emplace_back("wts", std::to_string(unix_seconds));
  std::stable_sort(params.begin(), params.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string query;
  for (auto& [name, value] : params) {
    std::erase_if(value,
                  [](char c) { return c == '!' || c == '\'' || c == '(' || c == ')' || c == '*'; });
    if (!query.empty()) query += '&';
    percent_encode(name, query);
    query += '=';
    percent_encode(value, query);
  }
  std::string signed_text = query;
  signed_text += mixin_key;
  query += "&w_rid=";
  query += md5_hex(signed_text);
  return query;
}

}  // namespace lumora::live
