#pragma once
// What the source files of JsonDocument share about the engine: the flags
// it reads and writes with, the text edges (GBK outside, UTF-8 inside), the
// writer, and copies and checks of values that never recurse.
#include <yyjson.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "json/json_document.h"

namespace lumora::json::detail {

// The engine holds UTF-8 only: GBK input is converted before it reads, so it
// always reads strictly, whatever the LocalCodePage bit says.
constexpr yyjson_read_flag read_flags_for(std::uint32_t flags) {
  return static_cast<yyjson_read_flag>(flags & ~LocalCodePage & ~YYJSON_READ_ALLOW_INVALID_UNICODE);
}

// Strings in the engine are valid UTF-8, so the writer escapes every quote
// and backslash. Invalid bytes could only come from a handle set from
// outside; they are written as they are rather than failing the whole text.
constexpr yyjson_write_flag write_flags_for(std::uint32_t write_flags) {
  return static_cast<yyjson_write_flag>(write_flags & ~LocalCodePage) |
         YYJSON_WRITE_ALLOW_INVALID_UNICODE;
}

// A GBK text as the engine holds it: ASCII as it is, anything else converted
// into scratch.
std::string_view as_utf8(std::string_view gbk, std::string& scratch);

// A UTF-8 text from the engine given out as GBK.
std::string as_gbk(std::string_view utf8);

// Compact JSON text of a value, as the engine writes it (UTF-8). With the
// document given and the value its root, the engine sizes its buffer from
// the document's value count instead of growing it on the way.
std::string write_value(const yyjson_mut_val* value, yyjson_write_flag flags,
                        const yyjson_mut_doc* document = nullptr);

// Writes a real number the shortest way that reads back the same.
std::string real_to_text(double value);

// The slot takes the value's content; its sibling link stays, so it keeps
// its place in its container.
void assign_value(JsonValue slot, JsonValue value);

// A deep copy into doc made with a work list instead of recursion, so that a
// hostile nesting depth cannot exhaust the stack (the engine's copy recurses).
JsonValue deep_copy(yyjson_mut_doc* doc, JsonValue source);

// True when target lies inside container (searched without recursion).
bool holds(JsonValue container, JsonValue target);

// A string_view's data may be null when empty; the engine wants an address.
const char* key_data(std::string_view key);

}  // namespace lumora::json::detail
