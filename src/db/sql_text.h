#pragma once
// SqlText: a statement, or a piece of one, in the form SQLite receives it
// (UTF-8). Texts of the program are GBK; a value placed between the quotes
// of a statement is converted first and escaped afterwards, in the UTF-8
// text, so no byte of a GBK value (an invalid lead byte, a trail byte that
// reads as "\") can end its quotes, whatever the conversion makes of it.
//
// SQL that carries no values of its own (a table name, a column list, an
// ordering tail, a fixed statement) converts implicitly and whole. Values go
// in through format_sql, quote_sql_text or the record builders, never by
// pasting them into such a text.
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "json/json_document.h"

namespace lumora::db {

class SqlText {
 public:
  SqlText() = default;
  SqlText(const char* gbk) : SqlText(std::string_view(gbk)) {}
  SqlText(const std::string& gbk) : SqlText(std::string_view(gbk)) {}
  SqlText(std::string_view gbk);
  static SqlText from_utf8(std::string utf8);

  const std::string& utf8() const { return utf8_; }
  // For log lines and error texts.
  std::string gbk() const;
  bool empty() const { return utf8_.empty(); }

  SqlText& operator+=(const SqlText& more) {
    utf8_ += more.utf8_;
    return *this;
  }
  friend SqlText operator+(SqlText left, const SqlText& right) { return left += right; }
  friend bool operator==(const SqlText& left, const SqlText& right) {
    return left.utf8_ == right.utf8_;
  }

 private:
  std::string utf8_;
};

// The GBK text as one SQL string: converted, then every quote doubled. A zero
// byte is joined on as char(0), since SQLite reads a statement only up to its
// first zero byte.
SqlText quote_sql_text(std::string_view gbk);

// One argument of format_sql: a text (a value) or an integer's decimal form.
struct SqlArgument {
  std::string_view value;
  bool is_text = true;
};

// format_template's rules ("{n}" for the n-th argument; in the template only,
// \r \n \t \' \{ \} \\ escape) for a condition or statement with values:
//   format_sql("uid={1} and key_='{2}' and group_='{3}'", uid, key, group)
// An integer goes in as its decimal digits. A text is converted and escaped
// as quote_sql_text does; written between the template's quotes it fills
// them, written outside any quotes it brings its own, so a text never
// becomes SQL.
SqlText format_sql_list(std::string_view tmpl, std::initializer_list<SqlArgument> args);

namespace detail {
template <typename T>
SqlArgument sql_argument(const T& value, std::string& storage) {
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>) {
    storage = std::to_string(value);
    return {storage, false};
  } else {
    return {std::string_view(value), true};
  }
}
}  // namespace detail

template <typename... Args>
SqlText format_sql(std::string_view tmpl, const Args&... args) {
  std::string storage[sizeof...(Args) + 1];
  std::size_t i = 0;
  // Braced initialisation evaluates left to right, so storage slots follow the arguments.
  return format_sql_list(tmpl, {detail::sql_argument(args, storage[i++])...});
}

// "SELECT " + (columns or "*") + " FROM " + table [+ " WHERE " + condition] [+ " " + tail]
SqlText build_select_sql(const SqlText& table, const SqlText& condition = {},
                         const SqlText& tail = {}, const SqlText& columns = {});
// "DELETE FROM " + table [+ " WHERE " + condition] + ";"
SqlText build_delete_sql(const SqlText& table, const SqlText& condition = {});
// The record's members as an INSERT; removes the member "id" from the record.
// Text values are quoted as quote_sql_text does; a member name that is not a
// plain column name is quoted as an identifier.
SqlText build_insert_sql(const SqlText& table, json::JsonDocument& record,
                         std::string* error = nullptr);
// The record's members other than "id" as an UPDATE ... WHERE id=<id>; empty
// with "编辑对象的id不能为0" when the id is 0.
SqlText build_update_sql(const SqlText& table, const json::JsonDocument& record,
                         std::string* error = nullptr);

}  // namespace lumora::db
