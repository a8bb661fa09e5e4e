#pragma once
// format_template("{1}({2})说：{3}", name, uid, comment): "{n}" stands for the n-th
// argument (texts as they are, integers in decimal). In the template only, a
// backslash escapes: \r \n \t give CR, LF, tab; \' \{ \} \\ give the character
// alone; a backslash before anything else stays with that character.
// Templates are GBK: the second byte of a two-byte character is never read as
// a backslash or a brace.
#include <concepts>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

namespace lumora::text {

std::string format_template_list(std::string_view tmpl,
                                 std::initializer_list<std::string_view> args);

// Reads a template for writers of other texts: each run of literal text,
// escapes undone, goes to literal(std::string_view), and each placeholder
// "{n}" with 1 <= n <= argument_count to placeholder(n - 1). A placeholder
// out of range stays literal text.
template <typename Literal, typename Placeholder>
void walk_template(std::string_view tmpl, std::size_t argument_count, Literal&& literal,
                   Placeholder&& placeholder) {
  std::size_t run_start = 0;  // of the literal run not handed out yet
  std::size_t i = 0;
  auto flush = [&](std::size_t end) {
    if (end > run_start) literal(tmpl.substr(run_start, end - run_start));
  };
  while (i < tmpl.size()) {
    const char c = tmpl[i];
    if (static_cast<unsigned char>(c) >= 0x80 && i + 1 < tmpl.size()) {
      i += 2;  // a two-byte GBK character: its trail byte may look like "\" or "{"
      continue;
    }
    if (c == '\\' && i + 1 < tmpl.size()) {
      const char next = tmpl[i + 1];
      const char* replacement = next == 'r'    ? "\r"
                                : next == 'n'  ? "\n"
                                : next == 't'  ? "\t"
                                : next == '\'' ? "'"
                                : next == '{'  ? "{"
                                : next == '}'  ? "}"
                                : next == '\\' ? "\\"
                                               : nullptr;
      if (!replacement) {
        ++i;  // the backslash stays; the next character is read on its own
        continue;
      }
      flush(i);
      literal(std::string_view(replacement, 1));
      i += 2;
      run_start = i;
      continue;
    }
    if (c == '{') {
      std::size_t j = i + 1;
      std::size_t n = 0;
      while (j < tmpl.size() && tmpl[j] >= '0' && tmpl[j] <= '9' && j - i <= 9) {
        n = n * 10 + static_cast<std::size_t>(tmpl[j] - '0');
        ++j;
      }
      if (j > i + 1 && j < tmpl.size() && tmpl[j] == '}' && n >= 1 && n <= argument_count) {
        flush(i);
        placeholder(n - 1);
        i = j + 1;
        run_start = i;
        continue;
      }
    }
    ++i;
  }
  flush(tmpl.size());
}

namespace detail {
template <typename T>
std::string_view template_argument(const T& value, std::string& storage) {
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>) {
    storage = std::to_string(value);
    return storage;
  } else {
    return std::string_view(value);
  }
}
}  // namespace detail

template <typename... Args>
std::string format_template(std::string_view tmpl, const Args&... args) {
  std::string storage[sizeof...(Args) + 1];
  std::size_t i = 0;
  // Braced initialisation evaluates left to right, so storage slots follow the arguments.
  return format_template_list(tmpl, {detail::template_argument(args, storage[i++])...});
}

}  // namespace lumora::text
