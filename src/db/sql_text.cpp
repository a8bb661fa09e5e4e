#include "db/sql_text.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "db/db_value.h"
#include "text/format.h"
#include "text/gbk.h"
#include "text/literal.h"

namespace lumora::db {

using namespace text::literals;

namespace {

// The body of a string literal: the UTF-8 value with its quotes doubled. A
// zero byte closes the literal, joins char(0) on and opens the next one.
void append_literal_body(std::string& out, std::string_view utf8) {
  for (char c : utf8) {
    if (c == '\'') {
      out += "''";
    } else if (c == '\0') {
      out += "'||char(0)||'";
    } else {
      out.push_back(c);
    }
  }
}

// A member name as a column: plain names stay as written; any other is
// quoted, so a hostile name cannot change the statement.
SqlText column_sql(std::string_view gbk_name) {
  std::string name = text::gbk_to_utf8(gbk_name);
  bool plain = !name.empty() && !(name[0] >= '0' && name[0] <= '9');
  for (char c : name) {
    unsigned char b = static_cast<unsigned char>(c);
    if (!(std::isalnum(b) || b == '_' || b >= 0x80)) plain = false;
  }
  if (plain) return SqlText::from_utf8(std::move(name));
  std::string quoted = "\"";
  for (char c : name) {
    if (c == '"') quoted.push_back('"');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return SqlText::from_utf8(std::move(quoted));
}

// The SQL form of one member's value (insert and update share it).
SqlText value_sql(const json::JsonDocument& record, std::string_view path) {
  switch (record.TypeAt(path)) {
    case json::JsonValueType::number:
      if (record.NumberKindAt(path) == json::NumberKind::integer) return record.GetText(path);
      {
        // NaN and infinity have no SQL literal.
        std::string real = real_text(record.GetNumber(path));
        return real.empty() ? "NULL" : real;
      }
    case json::JsonValueType::boolean:
      return record.GetBool(path) ? "1" : "0";
    default:
      // Strings, arrays and objects (as their JSON text), null as ''.
      return quote_sql_text(record.GetText(path));
  }
}

}  // namespace

SqlText::SqlText(std::string_view gbk) : utf8_(text::gbk_to_utf8(gbk)) {}

SqlText SqlText::from_utf8(std::string utf8) {
  SqlText sql;
  sql.utf8_ = std::move(utf8);
  return sql;
}

std::string SqlText::gbk() const {
  return text::utf8_to_gbk(utf8_);
}

SqlText quote_sql_text(std::string_view gbk) {
  std::string out = "'";
  append_literal_body(out, text::gbk_to_utf8(gbk));
  out.push_back('\'');
  return SqlText::from_utf8(std::move(out));
}

SqlText format_sql_list(std::string_view tmpl, std::initializer_list<SqlArgument> args) {
  std::string out;      // UTF-8, as SQLite receives it
  std::string pending;  // template text (GBK) not yet converted
  text::walk_template(
      tmpl, args.size(), [&](std::string_view piece) { pending.append(piece); },
      [&](std::size_t index) {
        out += text::gbk_to_utf8(pending);
        pending.clear();
        const SqlArgument& arg = args.begin()[index];
        if (!arg.is_text) {
          out += arg.value;
          return;
        }
        // Inside the template's quotes when the text so far holds an odd
        // number of them, counted after conversion, where a quote byte is
        // always a quote (inserted values add them in pairs).
        bool in_quotes = std::count(out.begin(), out.end(), '\'') % 2 == 1;
        if (!in_quotes) out.push_back('\'');
        append_literal_body(out, text::gbk_to_utf8(arg.value));
        if (!in_quotes) out.push_back('\'');
      });
  out += text::gbk_to_utf8(pending);
  return SqlText::from_utf8(std::move(out));
}

SqlText build_select_sql(const SqlText& table, const SqlText& condition, const SqlText& tail,
                         const SqlText& columns) {
  SqlText sql = "SELECT ";
  sql += columns.empty() ? SqlText("*") : columns;
  sql += " FROM ";
  sql += table;
  if (!condition.empty()) sql += " WHERE " + condition;
  if (!tail.empty()) sql += " " + tail;
  return sql;
}

SqlText build_delete_sql(const SqlText& table, const SqlText& condition) {
  SqlText sql = "DELETE FROM " + table;
  if (!condition.empty()) sql += " WHERE " + condition;
  sql += ";";
  return sql;
}

SqlText build_insert_sql(const SqlText& table, json::JsonDocument& record, std::string* error) {
  if (error) error->clear();
  // Every member named "id" goes (yyjson keeps duplicates apart).
  json::JsonValue root = record.ValueAt("");
  if (yyjson_mut_is_obj(root)) yyjson_mut_obj_remove_keyn(root, "id", 2);
  SqlText columns, values;
  for (const std::string& name : record.KeysAt("")) {
    if (!columns.empty()) {
      columns += ",";
      values += ",";
    }
    columns += column_sql(name);
    values += value_sql(record, json::path_token(name));
  }
  SqlText sql = "INSERT INTO " + table;
  if (!columns.empty()) sql += " (" + columns + ")";
  sql += " VALUES (" + values + ");";
  return sql;
}

SqlText build_update_sql(const SqlText& table, const json::JsonDocument& record,
                         std::string* error) {
  if (error) error->clear();
  std::int64_t id = record.GetInt64("id");
  if (id == 0) {
    if (error) *error = "编辑对象的id不能为0"_gbk;
    return {};
  }
  SqlText assignments;
  for (const std::string& name : record.KeysAt("")) {
    if (name == "id") continue;
    if (!assignments.empty()) assignments += ",";
    assignments += column_sql(name) + "=" + value_sql(record, json::path_token(name));
  }
  // The condition is the id as read (an integer), so an id text such as
  // "5 or 1=1" cannot widen the update to other rows.
  return "UPDATE " + table + " SET " + assignments + " WHERE id=" + std::to_string(id) + ";";
}

}  // namespace lumora::db
