#pragma once
// Request signing of the platform's web API: a query carries "wts" (unix
// seconds) and "w_rid", the MD5 of the sorted query text followed by the
// mixin key. The mixin key is made from two daily keys the account answer
// (nav) names as image file URLs.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumora::live {

// The key a signing-key URL names: its file name without the extension
// (".../7cd084941338484aae1ad9425b84077c.png" -> "7cd0...077c"). Empty when
// the URL names no file.
std::string wbi_key_from_url(std::string_view url);

// The first 32 characters of img_key + sub_key taken in the fixed mixin
// order; fewer when the keys are short (an index past their end is skipped).
std::string wbi_mixin_key(std::string_view img_key, std::string_view sub_key);

using QueryParams = std::vector<std::pair<std::string, std::string>>;

// The query text of params with "wts" added, sorted by name, the characters
// !'()* taken out of the values, names and values percent-encoded (upper-case
// escapes, "%20" for a blank, only A-Z a-z 0-9 - _ . ~ kept), and "&w_rid="
// and the signature appended.
std::string wbi_signed_query(QueryParams params, std::string_view mixin_key,
                             std::int64_t unix_seconds);

// text percent-encoded as the signed query is: only A-Z a-z 0-9 - _ . ~ kept,
// upper-case escapes.
std::string url_encode_component(std::string_view text);

// Lower-case hex MD5 of bytes.
std::string md5_hex(std::string_view bytes);

}  // namespace lumora::live
