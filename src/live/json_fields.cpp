/*
 * Parses platform JSON with yyjson and reads single fields out of it by "//" paths. read_json_utf8
 * and read_answer_utf8 return an owning document, value_at_path walks from its root, and the *_at
 * readers format what it finds as UTF-8 text, GBK text or a 32-bit integer. The yyjson_val
 * pointers handed around belong to the document and must not outlive it.
 */
#include "live/json_fields.h"

#include <charconv>
#include <cstdlib>

#include "text/gbk.h"
#include "text/number.h"

namespace lumora::live {

ReadOnlyJson read_json_utf8(std::string_view json_utf8, const yyjson_alc* allocator) {
  // Not read in place: the text is left as it is.
  return ReadOnlyJson(yyjson_read_opts(const_cast<char*>(json_utf8.data()), json_utf8.size(),
                                       YYJSON_READ_ALLOW_INVALID_UNICODE, allocator, nullptr));
}

ReadOnlyJson read_answer_utf8(std::string_view body_utf8) {
  // The body is cut at its first zero byte; one that starts with a zero byte reads as null.
  body_utf8 = body_utf8.substr(0, body_utf8.find('\0'));
  if (body_utf8.empty()) return nullptr;
  return read_json_utf8(body_utf8);
}

// Example "//info[3][1]": the "//" is dropped, "[3]" takes array element 2, "[1]" element 0. A key
// runs to the next '.' or '['. A missing key, index 0 or indexing a non-array gives null, and a
// null ends the walk.
yyjson_val* value_at_path(yyjson_val* root, std::string_view path) {
  if (path.starts_with("//")) path.remove_prefix(2);
  yyjson_val* current = root;
  std::size_t pos = 0;
  while (current && pos < path.size()) {
    if (path[pos] == '[') {
      std::size_t close = path.find(']', pos);
      if (close == std::string_view::npos) return nullptr;
      std::size_t n = 0;
      for (std::size_t i = pos + 1; i < close; ++i)
        n = n * 10 + static_cast<std::size_t>(path[i] - '0');
      if (n == 0 || !yyjson_is_arr(current)) return nullptr;
      current = yyjson_arr_get(current, n - 1);
      pos = close + 1;
    } else {
      if (path[pos] == '.') ++pos;
      std::size_t end = path.find_first_of(".[", pos);
      if (end == std::string_view::npos) end = path.size();
      current = yyjson_obj_getn(current, path.data() + pos, end - pos);
      pos = end;
    }
  }
  return current;
}

std::string utf8_text_at(yyjson_val* root, std::string_view path) {
  yyjson_val* v = value_at_path(root, path);
  // A null value has no type and falls to the default case, giving "".
  switch (yyjson_get_type(v)) {
    case YYJSON_TYPE_STR:
      return std::string(yyjson_get_str(v), yyjson_get_len(v));
    case YYJSON_TYPE_BOOL:
      return yyjson_get_bool(v) ? "true" : "false";
    case YYJSON_TYPE_NUM: {
      char buffer[64];
      std::to_chars_result r{};
      // Unsigned, signed and real numbers are printed separately, so large integer uids keep every
      // digit.
      if (yyjson_is_uint(v))
        r = std::to_chars(buffer, buffer + sizeof buffer, yyjson_get_uint(v));
      else if (yyjson_is_sint(v))
        r = std::to_chars(buffer, buffer + sizeof buffer, yyjson_get_sint(v));
      else
        r = std::to_chars(buffer, buffer + sizeof buffer, yyjson_get_real(v));
      return std::string(buffer, r.ptr);
    }
    case YYJSON_TYPE_ARR:
    case YYJSON_TYPE_OBJ: {
      std::size_t length = 0;
      // yyjson returns a malloc'd buffer, released with free; a failed write gives "".
      char* written = yyjson_val_write(v, YYJSON_WRITE_ALLOW_INVALID_UNICODE, &length);
      std::string out = written ? std::string(written, length) : std::string();
      std::free(written);
      return out;
    }
    default:
      return {};
  }
}

std::string gbk_text_at(yyjson_val* root, std::string_view path) {
  std::string utf8 = utf8_text_at(root, path);
  // Most fields (uids, numbers, many names) are ASCII and need no converter.
  if (text::is_ascii(utf8)) return utf8;
  return text::utf8_to_gbk(utf8);
}

std::int32_t int_at(yyjson_val* root, std::string_view path) {
  yyjson_val* v = value_at_path(root, path);
  std::int64_t value = 0;
  if (yyjson_is_uint(v)) {
    value = static_cast<std::int64_t>(yyjson_get_uint(v));
  } else if (yyjson_is_sint(v)) {
    value = yyjson_get_sint(v);
  } else if (yyjson_is_real(v)) {
    double real = yyjson_get_real(v);
    // The range check keeps the cast defined; out-of-range values and NaN, which fails both
    // comparisons, give 0.
    value = (real > -9.2e18 && real < 9.2e18) ? static_cast<std::int64_t>(real) : 0;
  } else if (yyjson_is_str(v)) {
    value = text::read_leading_int64(std::string_view(yyjson_get_str(v), yyjson_get_len(v)));
  }
  // Keeps the low 32 bits through unsigned casts: 4294967297 gives 1 and 4294967295 gives -1.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(value)));
}

}  // namespace lumora::live
