/*
 * Builds connection texts for several database kinds and runs SQL statements, transactions and
 * JSON record reads and writes on a SQLite handle. Each DbConnection holds a shared_ptr to a
 * detail::DbHandle, so copies such as those lent by the pool share one open database, last error,
 * timeouts and transaction level; accessors and statements lock the handle's mutex. Operations
 * leave their outcome in the handle's last_error, and refresh_error copies it into error_, so most
 * results are true exactly when that error is empty. Only connection texts naming the SQLite3 ODBC
 * driver open; every other text is refused with a message that includes the text.
 */
#include "db/db_connection.h"

#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <climits>
#include <ctime>

#include "db/db_handle.h"
#include "text/gbk.h"
#include "text/literal.h"

namespace lumora::db {

using namespace text::literals;

namespace {

// Every occurrence, case-sensitively.
std::string replace_all(std::string text, std::string_view marker, std::string_view value) {
  // The search resumes after the inserted value, so a value that contains the marker is not
  // expanded again. For example, replacing "%DB" with "x%DB" in "%DB;" gives "x%DB;".
  std::size_t pos = 0;
  while ((pos = text.find(marker, pos)) != std::string::npos) {
    text.replace(pos, marker.size(), value);
    pos += value.size();
  }
  return text;
}

std::size_t find_nocase(std::string_view haystack, std::string_view needle) {
  if (needle.size() > haystack.size()) return std::string_view::npos;
  // Compares byte by byte with ASCII tolower. Bytes of 0x80 and above, such as GBK characters,
  // must match exactly.
  for (std::size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    bool same = true;
    for (std::size_t j = 0; j < needle.size() && same; ++j) {
      same = std::tolower(static_cast<unsigned char>(haystack[i + j])) ==
             std::tolower(static_cast<unsigned char>(needle[j]));
    }
    if (same) return i;
  }
  return std::string_view::npos;
}

// The value of "key=" in a connection text, up to the next ";".
std::string connection_value(std::string_view text, std::string_view key) {
  // Example: in "MyDatabase=a;Database=b;" the first match for "Database=" follows 'y', so the
  // search moves on to the match after ';' and returns "b". With no closing ';', the value runs to
  // the end of the text.
  std::size_t pos = find_nocase(text, key);
  // The key must start a part of the text, not end another key.
  while (pos != std::string_view::npos && pos > 0 && text[pos - 1] != ';') {
    std::size_t next = find_nocase(text.substr(pos + 1), key);
    pos = next == std::string_view::npos ? next : pos + 1 + next;
  }
  if (pos == std::string_view::npos) return {};
  std::size_t start = pos + key.size();
  std::size_t end = text.find(';', start);
  return std::string(text.substr(start, end == std::string_view::npos ? end : end - start));
}

bool file_exists(const std::string& path_utf8) {
  struct stat info {};
  // Only a regular file counts; a directory at the path gives false.
  return ::stat(path_utf8.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string now_text() {
  // Local time, formatted as "YYYY-MM-DD HH:MM:SS", for the RunSQL log line.
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm parts{};
  localtime_r(&now, &parts);
  char buffer[32];
  std::strftime(buffer, sizeof(buffer), "%Y-%m-%d %H:%M:%S", &parts);
  return buffer;
}

const std::string& not_offered_message() {
  return "不提供这种数据库：只能打开SQLite数据库文件（open_sqlite的连接文本）。连接文本："_gbk;
}

}  // namespace

// ---------------------------------------------------------------------------
// Connection texts

std::string excel8_connection_text(std::string_view file) {
  // This text and the Excel 12, MySQL, SQL Server, text-folder and Access texts below do not name
  // the SQLite3 ODBC driver, so open_connection refuses them with the not-offered message.
  return "Provider=Microsoft.Jet.OLEDB.4.0;Extended Properties=Excel 8.0;Data Source=" +
         std::string(file);
}

std::string excel12_connection_text(std::string_view file) {
  return "Provider=Microsoft.ace.OLEDB.12.0;Extended Properties=Excel 12.0;Data Source=" +
         std::string(file);
}

std::string sqlite_connection_text(std::string_view file, std::string_view password) {
  // The password is substituted before the file. For file "a.db" and password "pw" the result is
  // "...Password='pw';Database=a.db;", and open_connection reads the file back from Database=.
  std::string text =
      "Provider=MSDASQL.1;Extended Properties=Driver={SQLite3 ODBC "
      "Driver};Password='%PW';Database=%DB;";
  text = replace_all(text, "%PW", password);
  return replace_all(text, "%DB", file);
}

std::string mysql_connection_text(const MysqlOptions& o) {
  std::string head = "Driver={MySQL ODBC " + o.driver_version + " Driver};Server=" + o.server +
                     ";Port=" + std::to_string(o.port) + ";DataBase=" + o.database +
                     ";UID=" + o.user;
  std::string stmt = ";Stmt=Set Names '" + o.charset + "'";
  if (!o.provider_form) return head + ";Password=" + o.password + stmt;
  return "Provider=MSDASQL.1;Password=" + o.password +
         ";Persist Security Info=False;Extended Properties=\"" + head + stmt + "'\"";
}

std::string sql_server_connection_text(std::string_view server, std::string_view database,
                                       std::string_view user, std::string_view password, int port) {
  std::string text =
      "Provider=SQLOLEDB;Persist Security Info=True;User ID=%uid;Password=%pwd;Initial "
      "Catalog=%db;Data Source=%url";
  // The server and port become one Data Source value joined by a comma, for example "host,1433".
  text = replace_all(text, "%url", std::string(server) + "," + std::to_string(port));
  text = replace_all(text, "%db", database);
  text = replace_all(text, "%uid", user);
  return replace_all(text, "%pwd", password);
}

std::string text_folder_connection_text(std::string_view folder) {
  return replace_all(
      "Driver={Microsoft Text Driver (*.txt; *.csv)};Data Source=%DS;Extensions=asc,csv,tab,txt;",
      "%DS", folder);
}

std::string access_connection_text(std::string_view file, std::string_view password) {
  std::string text =
      "Provider=Microsoft.Jet.OLEDB.4.0;Jet OLEDB:Database Password=%DP;Data Source=%DS";
  text = replace_all(text, "%DS", file);
  return replace_all(text, "%DP", password);
}

std::string access_ace_connection_text(std::string_view file, std::string_view password) {
  std::string text =
      "Provider=Microsoft.ace.OLEDB.12.0;Data Source=%DS;Jet OLEDB:Database Password=%DP;";
  text = replace_all(text, "%DS", file);
  return replace_all(text, "%DP", password);
}

// ---------------------------------------------------------------------------
// DbConnection

DbConnection::DbConnection() : handle_(std::make_shared<detail::DbHandle>()) {}

DbConnection::~DbConnection() = default;

// The ok argument is ignored; the result is whatever error the handle recorded.
bool DbConnection::finish(bool ok) {
  (void)ok;
  return refresh_error();
}

bool DbConnection::refresh_error() {
  std::lock_guard lock(handle_->mutex);
  error_ = handle_->last_error;
  return error_.empty();
}

// The previous database is closed first, and the new text and cursor location are stored even when
// the open then fails. The file name taken from Database= is GBK and is converted to UTF-8 before
// opening.
bool DbConnection::open_connection(std::string_view connection_text, int cursor_location) {
  {
    std::lock_guard lock(handle_->mutex);
    detail::close_handle(*handle_);
    handle_->cursor_location = cursor_location;
    handle_->connection_text = std::string(connection_text);
    if (find_nocase(connection_text, "SQLite3 ODBC Driver") == std::string_view::npos) {
      handle_->last_error = not_offered_message() + std::string(connection_text);
    } else {
      std::string file = connection_value(connection_text, "Database=");
      if (file.empty()) {
        handle_->last_error = "连接文本中没有数据库文件（Database=）"_gbk;
      } else {
        detail::open_handle(*handle_, text::gbk_to_utf8(file));
      }
    }
  }
  return refresh_error();
}

bool DbConnection::open_sqlite(std::string_view file, std::string_view password,
                               int cursor_location) {
  // A missing file is reported only in this connection's error_; the handle's state and last error
  // stay as they were.
  if (!file_exists(text::gbk_to_utf8(file))) {
    error_ = "数据库文件不存在："_gbk + std::string(file);
    return false;
  }
  return open_connection(sqlite_connection_text(file, password), cursor_location);
}

bool DbConnection::open_excel8(std::string_view file, int cursor_location) {
  return open_connection(excel8_connection_text(file), cursor_location);
}
bool DbConnection::open_excel12(std::string_view file, int cursor_location) {
  return open_connection(excel12_connection_text(file), cursor_location);
}
bool DbConnection::open_mysql(const MysqlOptions& options, int cursor_location) {
  return open_connection(mysql_connection_text(options), cursor_location);
}
bool DbConnection::open_sql_server(std::string_view server, std::string_view database,
                                   std::string_view user, std::string_view password, int port,
                                   int cursor_location) {
  return open_connection(sql_server_connection_text(server, database, user, password, port),
                         cursor_location);
}
bool DbConnection::open_text_folder(std::string_view folder, int cursor_location) {
  return open_connection(text_folder_connection_text(folder), cursor_location);
}
bool DbConnection::open_access(std::string_view file, std::string_view password,
                               int cursor_location) {
  return open_connection(access_connection_text(file, password), cursor_location);
}
bool DbConnection::open_access_ace(std::string_view file, std::string_view password,
                                   int cursor_location) {
  return open_connection(access_ace_connection_text(file, password), cursor_location);
}

bool DbConnection::close_connection() {
  {
    std::lock_guard lock(handle_->mutex);
    detail::close_handle(*handle_);
    // Clearing the handle's error makes a close always report success.
    handle_->last_error.clear();
  }
  return refresh_error();
}

bool DbConnection::is_open() const {
  return (connection_state() & 1) != 0;
}

int DbConnection::connection_state() const {
  std::lock_guard lock(handle_->mutex);
  return handle_->db ? 1 : 0;
}

std::string DbConnection::connection_text() const {
  std::lock_guard lock(handle_->mutex);
  return handle_->connection_text;
}

int DbConnection::cursor_location() const {
  std::lock_guard lock(handle_->mutex);
  return handle_->cursor_location;
}

// Timeouts are stored in whole seconds. After set_timeout(1500) this returns 1000.
long DbConnection::get_timeout(TimeoutKind which) const {
  std::lock_guard lock(handle_->mutex);
  long seconds =
      which == TimeoutKind::command ? handle_->command_timeout_s : handle_->connection_timeout_s;
  return seconds * 1000;
}

void DbConnection::set_timeout(long milliseconds, TimeoutKind which) {
  std::lock_guard lock(handle_->mutex);
  // Milliseconds are truncated to seconds and clamped to 0..INT_MAX/1000, so the product in
  // get_timeout stays within int range. Only the command timeout is applied to the open handle at
  // once; the connection timeout is only stored.
  long seconds = milliseconds / 1000;
  if (seconds < 0) seconds = 0;
  if (seconds > INT_MAX / 1000) seconds = INT_MAX / 1000;
  if (which == TimeoutKind::command) {
    handle_->command_timeout_s = seconds;
    detail::apply_timeouts(*handle_);
  } else {
    handle_->connection_timeout_s = seconds;
  }
}

// ---------------------------------------------------------------------------
// Statements

bool DbConnection::execute_sql(const SqlText& sql, bool count_success, std::string* log_line,
                               RecordSet* record_set, std::int64_t* affected_rows) {
  std::int64_t affected = 0;
  ResultTable table;
  // Result rows are collected only when a record set is requested.
  bool ran = detail::run_sql(*handle_, sql.utf8(), record_set ? &table : nullptr, &affected);
  bool no_error = refresh_error();
  (void)ran;
  // The record set is reattached to this connection even on error, but it is opened only when the
  // statement ran cleanly and produced columns.
  if (record_set) {
    record_set->rs_close();
    record_set->rs_attach(*this);
    if (no_error && table.has_columns) record_set->open_from_table(std::move(table));
  }
  if (affected_rows) *affected_rows = affected;
  if (log_line) {
    *log_line = "[" + now_text() + "] #RunSQL (" + sql.gbk() + ") => " + (no_error ? "ok" : "err") +
                ";{" + std::to_string(affected) + "}";
  }
  // With count_success, a clean statement that changed no rows, such as an UPDATE matching
  // nothing, still returns false.
  return count_success ? (no_error && affected > 0) : no_error;
}

RecordSet DbConnection::execute_query(const SqlText& sql) {
  RecordSet record_set;
  execute_sql(sql, false, nullptr, &record_set, nullptr);
  return record_set;
}

bool DbConnection::execute_count(const SqlText& sql, std::int64_t& affected_rows) {
  return execute_sql(sql, false, nullptr, nullptr, &affected_rows);
}

int DbConnection::transaction_level() const {
  std::lock_guard lock(handle_->mutex);
  return handle_->transaction_level;
}

// Example: two begins give level 2 under savepoint lumora_2. A commit releases lumora_2 and drops
// to level 1, and a second commit runs COMMIT and drops to 0. Returns the new level, or 0 on
// failure.
int DbConnection::begin_transaction() {
  std::lock_guard lock(handle_->mutex);
  int level = handle_->transaction_level;
  // Nested levels are savepoints inside the one SQLite transaction.
  std::string sql =
      level == 0 ? std::string("BEGIN IMMEDIATE") : "SAVEPOINT lumora_" + std::to_string(level + 1);
  bool ok = detail::run_sql(*handle_, sql, nullptr, nullptr);
  if (ok) handle_->transaction_level = level + 1;
  refresh_error();
  return ok ? handle_->transaction_level : 0;
}

bool DbConnection::commit_transaction() {
  std::lock_guard lock(handle_->mutex);
  int level = handle_->transaction_level;
  if (level <= 0) {
    handle_->last_error = "没有活动的事务"_gbk;
    return refresh_error();
  }
  // At level 1 the whole transaction is committed; deeper levels release their own savepoint.
  std::string sql = level == 1 ? std::string("COMMIT") : "RELEASE lumora_" + std::to_string(level);
  if (detail::run_sql(*handle_, sql, nullptr, nullptr)) handle_->transaction_level = level - 1;
  return refresh_error();
}

bool DbConnection::rollback_transaction() {
  std::lock_guard lock(handle_->mutex);
  int level = handle_->transaction_level;
  if (level <= 0) {
    handle_->last_error = "没有活动的事务"_gbk;
    return refresh_error();
  }
  std::string name = "lumora_" + std::to_string(level);
  // A nested rollback undoes the work since its savepoint and then releases the savepoint, so the
  // level shrinks by one.
  std::string sql =
      level == 1 ? std::string("ROLLBACK") : "ROLLBACK TO " + name + "; RELEASE " + name;
  if (detail::run_sql(*handle_, sql, nullptr, nullptr)) handle_->transaction_level = level - 1;
  // If SQLite is back in autocommit mode, no transaction remains open, so the level is reset to 0
  // whatever the count said.
  if (handle_->db && sqlite3_get_autocommit(handle_->db)) handle_->transaction_level = 0;
  return refresh_error();
}

bool DbConnection::execute_batch(std::vector<SqlText>& statements, int* failing_position) {
  // An empty batch fails with position -1, and no transaction is begun.
  if (statements.empty()) {
    statements.clear();
    if (failing_position) *failing_position = -1;
    return false;
  }
  // Position 0 means the failure was in begin or commit; a failing statement sets its 1-based
  // index.
  if (failing_position) *failing_position = 0;
  if (begin_transaction() == 0) return false;
  for (std::size_t i = 0; i < statements.size(); ++i) {
    if (!execute_sql(statements[i])) {
      std::string reason = error_;
      if (failing_position) *failing_position = static_cast<int>(i + 1);
      rollback_transaction();
      // The statement's error, not the rollback's, is what the caller needs.
      error_ = reason;
      return false;
    }
  }
  return commit_transaction();
}

// ---------------------------------------------------------------------------
// Records

long DbConnection::query_rows(const SqlText& sql, json::JsonDocument& rows, long max_rows) {
  ResultTable table;
  // A max_rows of 0 or less passes 0 as the row limit. Each row is appended as a new object to the
  // document's root array.
  bool ok = detail::run_sql(*handle_, sql.utf8(), &table, nullptr,
                            max_rows > 0 ? static_cast<std::size_t>(max_rows) : 0,
                            detail::StatementCount::one);
  if (!refresh_error() || !ok || !table.has_columns) {
    // A clean statement that returns no columns, such as an UPDATE, gets its own error message and
    // also yields -1.
    if (ok && !table.has_columns && error_.empty()) error_ = "语句没有返回记录集"_gbk;
    return -1;
  }
  std::vector<ColumnKind> kinds = column_kinds(table, 0);
  json::JsonValue array = rows.ValueAt("");
  for (const auto& row : table.rows) {
    if (!rows.AppendNewObject("")) break;
    row_to_json(rows, yyjson_mut_arr_get_last(array), table.names, kinds, row);
  }
  return static_cast<long>(table.rows.size());
}

bool DbConnection::query_first(const SqlText& sql, json::JsonDocument& record, bool keep_sql) {
  std::string text = sql.utf8();
  if (!keep_sql) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    if (!text.empty() && text.back() == ';') text.pop_back();
    text += " LIMIT 1";
  }
  ResultTable table;
  bool ok = detail::run_sql(*handle_, text, &table, nullptr, 1, detail::StatementCount::one);
  if (!refresh_error() || !ok || table.rows.empty()) return false;
  row_to_json(record, record.ValueAt(""), table.names, column_kinds(table, 0), table.rows[0]);
  return true;
}

std::int64_t DbConnection::save_record(std::string_view table, json::JsonDocument& record, int mode,
                                       std::string* error) {
  std::string local_error;
  std::string& err = error ? *error : local_error;
  err.clear();
  std::int64_t id = record.GetInt64("id");
  // Mode 1 inserts and mode 2 updates. Any other mode picks by the record's id: a non-zero id
  // updates, and a zero or missing id inserts.
  if (mode != 1 && mode != 2) mode = id != 0 ? 2 : 1;
  std::string builder_error;
  SqlText sql = mode == 1 ? build_insert_sql(table, record, &builder_error)
                          : build_update_sql(table, record, &builder_error);
  if (sql.empty()) {
    err = "SQL语句创建错误："_gbk + builder_error;
    return -1;
  }
  // The lock is held across the statement and the rowid read, so no other statement on this handle
  // can slip in between them.
  std::lock_guard lock(handle_->mutex);  // the new row id belongs to this statement
  std::string log;
  std::int64_t affected = 0;
  if (!execute_sql(sql, false, &log, nullptr, &affected)) {
    err = "SQL执行失败："_gbk + log;
    return -1;
  }
  // A statement that ran but touched no rows is also reported as a failure with -1.
  if (affected == 0) {
    err = "数据未发生改变"_gbk;
    return -1;
  }
  // An update returns the record's own id; an insert returns the rowid SQLite assigned.
  if (mode == 2) return id;
  // This connection's own new row: max(id) would hand out another writer's row.
  std::int64_t new_id = handle_->db ? sqlite3_last_insert_rowid(handle_->db) : 0;
  if (new_id <= 0) {
    err = "未找到主键"_gbk;
    return -1;
  }
  return new_id;
}

bool DbConnection::save_records(std::string_view table, const json::JsonDocument& records, int mode,
                                std::string* error, int* failing_position) {
  if (error) error->clear();
  std::vector<SqlText> statements;
  std::size_t count = records.SizeAt("");
  for (std::size_t i = 0; i < count; ++i) {
    json::JsonDocument record = records.CopyAt(std::to_string(i));
    int record_mode = mode;
    // Mode is chosen per record, so one batch can mix inserts and updates.
    if (record_mode != 1 && record_mode != 2) record_mode = record.GetInt64("id") != 0 ? 2 : 1;
    SqlText sql =
        record_mode == 1 ? build_insert_sql(table, record) : build_update_sql(table, record);
    // Records for which no SQL could be built are skipped, so the failing position counts kept
    // statements, not records. If record 2 is skipped and statement 2 fails, the failing record is
    // record 3.
    if (!sql.empty()) statements.push_back(std::move(sql));
  }
  int position = 0;
  bool ok = execute_batch(statements, &position);
  if (failing_position) *failing_position = position;
  if (!ok && error) {
    *error =
        position > 0 ? "SQL执行失败："_gbk + statements[position - 1].gbk() + " " + error_ : error_;
  }
  return ok;
}

bool DbConnection::delete_by_id(std::string_view table, std::int64_t id) {
  std::string sql = "DELETE FROM " + std::string(table) + " WHERE id=" + std::to_string(id) + ";";
  std::int64_t affected = 0;
  bool ok = execute_sql(sql, false, nullptr, nullptr, &affected);
  // True only when at least one row was deleted; a missing id gives false.
  return ok && affected >= 1;
}

bool DbConnection::get_by_id(std::string_view table, std::int64_t id, json::JsonDocument& record) {
  // keep_sql is false, so the trailing ';' is stripped and LIMIT 1 is appended.
  return query_first(
      "SELECT * FROM " + std::string(table) + " WHERE id=" + std::to_string(id) + ";", record,
      false);
}

bool DbConnection::open_table(RecordSet& record_set, const SqlText& table_or_sql, int cursor_type,
                              int lock_type, int command_option) {
  record_set.rs_attach(*this);
  bool ok = record_set.rs_open(table_or_sql, cursor_type, lock_type, command_option);
  refresh_error();
  // When the connection itself recorded no error, the record set's own error is copied, so a
  // failed open always leaves a reason.
  if (!ok && error_.empty()) error_ = record_set.last_error();
  return ok;
}

bool DbConnection::open_paged(PagedRecordSet& record_set, const SqlText& sql, long page_size) {
  // A page size outside 1..99999 falls back to 20.
  if (page_size < 1 || page_size > 99999) page_size = 20;
  bool ok = record_set.open_for_paging(*this, sql, page_size);
  refresh_error();
  if (!ok && error_.empty()) error_ = record_set.last_error();
  return ok;
}

}  // namespace lumora::db
