#pragma once
// Reading the live platform's JSON (danmaku messages and web API answers, both
// UTF-8) by the "//" paths of the platform's key-value map: "//" starts at the
// top value, members are separated by ".", "[n]" is the n-th element of an
// array counting from 1 ("//data.uid", "//info[3][1]"). A missing value reads
// as empty text or 0.
//
// The JSON is parsed as UTF-8 and only the fields taken are converted to GBK:
// a GBK text handed to a JSON parser breaks on the characters whose trail
// byte is a backslash.
#include <yyjson.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace lumora::live {

struct JsonDocFree {
  void operator()(yyjson_doc* document) const noexcept { yyjson_doc_free(document); }
};
using ReadOnlyJson = std::unique_ptr<yyjson_doc, JsonDocFree>;

// Parses a UTF-8 JSON text read-only; null when it is no JSON. Invalid UTF-8
// inside strings is let through: it becomes "?" when a field is converted, so
// one bad byte does not lose the whole text. allocator null: yyjson's own.
ReadOnlyJson read_json_utf8(std::string_view json_utf8, const yyjson_alc* allocator = nullptr);

// A platform answer body read as read_json_utf8 does, up to its first zero
// byte (bodies may carry padding after the text); null when empty or no JSON.
ReadOnlyJson read_answer_utf8(std::string_view body_utf8);

// The value at a "//" path, or null.
yyjson_val* value_at_path(yyjson_val* root, std::string_view path);

// As UTF-8 text: strings as they are, numbers in decimal, "true"/"false",
// containers as compact JSON; null and missing give the empty text.
std::string utf8_text_at(yyjson_val* root, std::string_view path);

// As utf8_text_at, converted to GBK (characters without a GBK form and
// invalid UTF-8 become "?").
std::string gbk_text_at(yyjson_val* root, std::string_view path);

// As a 32-bit integer: numbers (reals truncated toward zero) and strings by
// their leading integer, keeping the low 32 bits; anything else 0.
std::int32_t int_at(yyjson_val* root, std::string_view path);

}  // namespace lumora::live
