// JSON texts from outside: parsed as GBK and as UTF-8, by JsonDocument and
// JMap. Whatever parses writes valid UTF-8 JSON that parses again to the
// same text; nothing may crash, recurse without bound or leak.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/jmap.h"
#include "json/json_document.h"
#include "text/gbk.h"

using namespace lumora::json;

namespace {

void check_round_trip(const JsonDocument& doc) {
  const std::string utf8 = doc.ToUtf8();
  if (!lumora::text::is_valid_utf8(utf8)) __builtin_trap();
  JsonDocument again;
  if (!again.Parse(utf8, 0)) __builtin_trap();
  if (again.ToUtf8() != utf8) __builtin_trap();
  const std::string gbk = doc.ToText(LocalCodePage);
  JsonDocument from_gbk;
  if (!from_gbk.Parse(gbk)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  JsonDocument doc;
  if (doc.Parse(in)) {
    check_round_trip(doc);
    for (const std::string& key : doc.KeysAt("")) (void)doc.GetText(path_token(key));
    (void)doc.GetText("0");
  }
  if (doc.Parse(in, 0)) check_round_trip(doc);

  JMap map;
  if (map.load_utf8(in)) {
    (void)map.get_text("//data.room_info.room_id");
    (void)map.get_int("//info[3][1]");
    (void)map.count("//result.songs");
  }
  (void)map.load(in);
  (void)map.get_text("//[1].a[2]");
  return 0;
}
