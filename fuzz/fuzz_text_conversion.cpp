// The text helpers on arbitrary bytes: the conversions keep their promises
// (UTF-8 out is valid; a GBK -> UTF-8 -> GBK round trip keeps every ASCII
// byte in place), and nothing else may crash or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "text/format.h"
#include "text/gbk.h"
#include "text/number.h"
#include "text/percent.h"
#include "text/split.h"

using namespace lumora::text;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  const std::string utf8 = gbk_to_utf8(in);
  if (!is_valid_utf8(utf8)) __builtin_trap();
  const std::string back = utf8_to_gbk(utf8);
  if (back.size() != in.size()) __builtin_trap();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (static_cast<unsigned char>(in[i]) < 0x80 && back[i] != in[i]) __builtin_trap();
  }
  const std::string gbk = utf8_to_gbk(in);
  if (!is_valid_utf8(gbk_to_utf8(gbk))) __builtin_trap();

  // The first byte picks a separator length; the rest is the text.
  const std::size_t cut = size == 0 ? 0 : 1 + data[0] % 3;
  if (size > 0 && cut <= size) {
    const std::string_view separator = in.substr(1, cut - 1);
    const std::string_view text = in.substr(cut);
    (void)split_by_separator(text, separator.empty() ? "," : separator);
    (void)format_template(text, separator, 42, text);
  }
  bool was_utf8 = false;
  (void)percent_decode(in, &was_utf8);
  (void)percent_encode_utf8(in);
  (void)read_leading_int64(in);
  return 0;
}
