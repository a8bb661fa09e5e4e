/*
 * Holds a query's whole result in memory as a ResultTable and walks it with a cursor, position_,
 * where -1 is before the first row and rows.size() is past the last. rs_attach shares a
 * DbConnection's handle; rs_open then runs exactly one statement through run_sql and copies every
 * row. After that, moves, paging, getters, JSON output and Excel export read only the copied
 * table. save_to_bytes and load_from_bytes turn the table into a byte frame and back; a loaded set
 * drops its handle. Each operation records its outcome in error_ through fail or succeed.
 */
#include "db/record_set.h"

#include <xlsxwriter.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>

#include "db/db_connection.h"
#include "db/db_handle.h"
#include "text/gbk.h"
#include "text/literal.h"

namespace lumora::db {

using namespace text::literals;

namespace {

const std::string& closed_message() {
  return "对象关闭时，不允许操作。"_gbk;
}
const std::string& no_row_message() {
  return "BOF 或 EOF 中有一个是“真”，或者当前记录已被删除。"_gbk;
}
const std::string& page_range_message() {
  return "页码超出范围。"_gbk;
}

// Stores whole-valued reals as integers: 3.00000000001 rounds to 3 within the 1e-7 tolerance and
// becomes Int64 3, while 2.5 stays a double. The ±9.2e18 bounds keep the cast inside the int64
// range.
void set_number(json::JsonDocument& document, std::string_view path, json::JsonValue object,
                double real) {
  double nearest = std::round(real);
  if (std::fabs(real - nearest) < 0.0000001 && nearest > -9.2e18 && nearest < 9.2e18) {
    document.SetInt64(path, static_cast<std::int64_t>(nearest), object);
  } else {
    document.SetNumber(path, real, object);
  }
}

}  // namespace

// Takes each column's kind from the row at first_row. When that index is out of range, for example
// -1 or an empty table, every kind is empty, and row_to_json then types each cell on its own.
std::vector<ColumnKind> column_kinds(const ResultTable& table, long first_row) {
  std::vector<ColumnKind> kinds;
  kinds.reserve(table.names.size());
  bool has = first_row >= 0 && static_cast<std::size_t>(first_row) < table.rows.size();
  for (std::size_t c = 0; c < table.names.size(); ++c) {
    kinds.push_back(has ? column_kind(table.declared_types[c], table.rows[first_row][c])
                        : ColumnKind::empty);
  }
  return kinds;
}

void row_to_json(json::JsonDocument& document, json::JsonValue object,
                 const std::vector<std::string>& names, const std::vector<ColumnKind>& kinds,
                 const std::vector<DbValue>& row) {
  // Stops at the shorter of names and row, so a row with fewer cells than names never reads past
  // its end.
  for (std::size_t c = 0; c < names.size() && c < row.size(); ++c) {
    // An empty name would address the row object itself.
    if (names[c].empty()) continue;
    std::string path = json::path_token(names[c]);
    const DbValue& value = row[c];
    ColumnKind kind = kinds[c];
    // SQLite types each cell: a column empty in the first row takes each
    // cell's own kind rather than turning every later value into null.
    if (kind == ColumnKind::empty) kind = column_kind({}, value);
    // An empty cell becomes null for every kind except other; columns of kind other get no member
    // at all.
    if (value.is_empty()) {
      if (kind != ColumnKind::other) document.SetNull(path, object);
      continue;
    }
    switch (kind) {
      case ColumnKind::number:
        if (value.type == ValueType::integer) {
          document.SetInt64(path, value.integer, object);
        } else {
          set_number(document, path, object, value.as_double());
        }
        break;
      case ColumnKind::text:
      case ColumnKind::datetime:
      case ColumnKind::undetermined:
        document.SetText(path, value.as_text(), object);
        break;
      case ColumnKind::boolean:
        document.SetBool(path, value.as_bool(), object);
        break;
      case ColumnKind::empty:
        document.SetNull(path, object);
        break;
      case ColumnKind::other:
        break;
    }
  }
}

// ---------------------------------------------------------------------------
// RecordSetBase

void RecordSetBase::rs_create() {
  // Releasing the handle no longer keeps this record set's share of the connection alive.
  handle_.reset();
  table_ = ResultTable{};
  position_ = -1;
  open_ = false;
  platform_error_.clear();
  error_.clear();
}

void RecordSetBase::rs_attach(const DbConnection& connection) {
  handle_ = connection.handle();
}

// error_ always mirrors platform_error_ after this. The methods that assign error_ directly are
// overwritten by the next fail or succeed.
bool RecordSetBase::fail(std::string_view message) {
  platform_error_ = std::string(message);
  refresh_rs_error();
  return false;
}

bool RecordSetBase::succeed() {
  platform_error_.clear();
  return refresh_rs_error();
}

bool RecordSetBase::refresh_rs_error() {
  error_ = platform_error_;
  return error_.empty();
}

bool RecordSetBase::open_from_table(ResultTable table) {
  table_ = std::move(table);
  open_ = true;
  // An empty result leaves position 0, which equals rows.size(): bof() and eof() are then both
  // true.
  position_ = 0;  // the first row, or EOF when there is none
  return true;
}

bool RecordSetBase::rs_open(const SqlText& source, int cursor_type, int lock_type,
                            int command_option) {
  (void)lock_type;  // rows are copies: there is nothing to lock
  cursor_type_ = cursor_type;
  // Closing first means a failed open leaves the set closed with no rows from an earlier query.
  rs_close();
  if (!handle_) return fail(closed_message());
  // Options 0 and 1 run the text as given; any other value treats it as a table name, so "orders"
  // runs "select * from orders".
  SqlText sql = (command_option == 0 || command_option == 1) ? source : "select * from " + source;
  ResultTable table;
  if (!detail::run_sql(*handle_, sql.utf8(), &table, nullptr, 0, detail::StatementCount::one)) {
    // run_sql has already released the mutex; it is retaken to read last_error, because another
    // copy of the connection may write it.
    std::lock_guard lock(handle_->mutex);
    return fail(handle_->last_error);
  }
  // A statement that yields no columns returns false with an empty error, so callers must check
  // the error text to tell this case from a failure.
  if (!table.has_columns) {
    // A statement without rows ran, but there is nothing to read.
    succeed();
    return false;
  }
  open_from_table(std::move(table));
  return succeed();
}

void RecordSetBase::rs_close() {
  table_ = ResultTable{};
  position_ = -1;
  open_ = false;
}

long RecordSetBase::record_count() const {
  // A closed set reports 0 rows and 0 fields rather than the size of a stale table.
  return open_ ? static_cast<long>(table_.rows.size()) : 0;
}

int RecordSetBase::field_count() const {
  return open_ ? static_cast<int>(table_.names.size()) : 0;
}

std::string RecordSetBase::field_name(int column) const {
  // column is 1-based here: field_name(1) is the first name. A column outside 1..field_count()
  // gives an empty string.
  if (column < 1 || column > field_count()) return {};
  return table_.names[static_cast<std::size_t>(column - 1)];
}

int RecordSetBase::field_names(std::vector<std::string>& out) const {
  out.clear();
  if (open_) out = table_.names;
  return static_cast<int>(out.size());
}

bool RecordSetBase::has_row() const {
  return open_ && position_ >= 0 && position_ < static_cast<long>(table_.rows.size());
}

int RecordSetBase::column_index(std::string_view name) const {
  // An exact match is tried first, so it wins over a name that differs only in ASCII case.
  for (std::size_t c = 0; c < table_.names.size(); ++c) {
    if (table_.names[c] == name) return static_cast<int>(c);
  }
  // Column names compare as SQLite compares them: ASCII letters either case.
  for (std::size_t c = 0; c < table_.names.size(); ++c) {
    const std::string& n = table_.names[c];
    if (n.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < n.size() && same; ++i) {
      unsigned char a = static_cast<unsigned char>(n[i]), b = static_cast<unsigned char>(name[i]);
      // Only ASCII letters fold, so "ID" finds "id". Bytes of 0x80 and above, such as GBK
      // double-byte characters, must match exactly.
      if (a < 0x80 && b < 0x80) {
        same = std::tolower(a) == std::tolower(b);
      } else {
        same = a == b;
      }
    }
    if (same) return static_cast<int>(c);
  }
  return -1;
}

DbValue RecordSetBase::field_value(std::string_view name) const {
  if (!has_row()) return DbValue{};
  int c = column_index(name);
  if (c < 0) return DbValue{};
  return table_.rows[static_cast<std::size_t>(position_)][static_cast<std::size_t>(c)];
}

bool RecordSetBase::bof() const {
  return !open_ || position_ < 0 || table_.rows.empty();
}

bool RecordSetBase::eof() const {
  return !open_ || position_ >= static_cast<long>(table_.rows.size());
}

// From row 0 the cursor moves to -1 (BOF). Only a further move from -1, or from an empty set,
// fails.
bool RecordSetBase::move_previous() {
  if (!open_) return fail(closed_message());
  if (position_ < 0 || table_.rows.empty()) return fail(no_row_message());
  --position_;
  return succeed();
}

// From the last row the cursor moves to rows.size() (EOF). Only a move from EOF fails.
bool RecordSetBase::move_next() {
  if (!open_) return fail(closed_message());
  if (position_ >= static_cast<long>(table_.rows.size())) return fail(no_row_message());
  ++position_;
  return succeed();
}

bool RecordSetBase::move_first() {
  if (!open_) return fail(closed_message());
  // Position 0 on an empty set is EOF, and the call still succeeds.
  position_ = 0;
  return succeed();
}

bool RecordSetBase::move_last() {
  if (!open_) return fail(closed_message());
  position_ = table_.rows.empty() ? 0 : static_cast<long>(table_.rows.size()) - 1;
  return succeed();
}

// ---------------------------------------------------------------------------
// Paging

bool RecordSetBase::set_page_size(long rows) {
  // A negative size writes error_ alone and leaves platform_error_ and page_size_ as they were.
  // Zero fails with the page-range message.
  if (rows < 0) {
    error_ = "每页的记录数小于0"_gbk;
    return false;
  }
  if (rows == 0) return fail(page_range_message());
  page_size_ = rows;
  return succeed();
}

long RecordSetBase::absolute_page() const {
  if (!open_ || table_.rows.empty() || position_ < 0) return kPageBof;
  if (position_ >= static_cast<long>(table_.rows.size())) return kPageEof;
  // The page is position_ / page_size_ + 1: with 20 rows per page, position 45 gives 45/20 + 1 =
  // 3.
  return position_ / page_size_ + 1;
}

bool RecordSetBase::set_absolute_page(long page) {
  if (!open_) return fail(closed_message());
  if (page < 1 || page > page_count()) return fail(page_range_message());
  // The cursor goes to the page's first row: page 3 at 20 rows per page gives position 40.
  position_ = (page - 1) * page_size_;
  return succeed();
}

long RecordSetBase::page_count() const {
  if (!open_) return kPageUnknown;
  long rows = static_cast<long>(table_.rows.size());
  // Pages round up: 45 rows at 20 per page gives 2 + 1 = 3. An open empty set has 0 pages, so
  // every set_absolute_page on it fails.
  return rows / page_size_ + (rows % page_size_ ? 1 : 0);
}

bool RecordSetBase::first_page(long& page) {
  page = 1;
  return set_absolute_page(page);
}

bool RecordSetBase::last_page(long& page) {
  page = page_count();
  return set_absolute_page(page);
}

bool RecordSetBase::previous_page(long& page) {
  long current = absolute_page();
  // Any current page below 2, page 1 included, goes to page 1 rather than page 0.
  page = current < 2 ? 1 : current - 1;
  return set_absolute_page(page);
}

bool RecordSetBase::next_page(long& page) {
  long current = absolute_page();
  long count = page_count();
  page = current < 1 ? 1 : current + 1;
  // next_page stays on the last page instead of failing. On an empty set the count is 0, so page
  // becomes 0 and set_absolute_page fails.
  if (page > count) page = count;
  return set_absolute_page(page);
}

// ---------------------------------------------------------------------------
// Bytes: "LMRS", version, then length-prefixed columns and rows. Integers are
// little-endian; every count is checked against the bytes that remain.

namespace {

// The frame starts with these four bytes and the u32 version; load_from_bytes refuses anything
// else.
constexpr char kMagic[4] = {'L', 'M', 'R', 'S'};
constexpr std::uint32_t kFormatVersion = 1;

void put_u32(std::string& out, std::uint32_t v) {
  // Writes the least significant byte first: 0x01020304 becomes the bytes 04 03 02 01.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_bytes(std::string& out, std::string_view bytes) {
  put_u32(out, static_cast<std::uint32_t>(bytes.size()));
  out.append(bytes);
}

struct Reader {
  std::string_view in;
  std::size_t pos = 0;
  std::size_t left() const { return in.size() - pos; }
  bool u8(std::uint8_t& v) {
    if (left() < 1) return false;
    v = static_cast<std::uint8_t>(in[pos++]);
    return true;
  }
  bool u32(std::uint32_t& v) {
    if (left() < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i)
      v |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[pos + i])) << (8 * i);
    pos += 4;
    return true;
  }
  bool u64(std::uint64_t& v) {
    if (left() < 8) return false;
    v = 0;
    for (int i = 0; i < 8; ++i)
      v |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[pos + i])) << (8 * i);
    pos += 8;
    return true;
  }
  bool bytes(std::string& v) {
    std::uint32_t size = 0;
    // The length is checked against the bytes that remain before substr, so a too-large length
    // fails instead of reading short.
    if (!u32(size) || size > left()) return false;
    v.assign(in.substr(pos, size));
    pos += size;
    return true;
  }
};

}  // namespace

std::string RecordSetBase::save_to_bytes() const {
  if (!open_) return {};
  // Texts longer than a 32-bit length cannot be framed; such a record set is
  // not saved rather than saved wrongly.
  for (const auto& row : table_.rows)
    for (const auto& cell : row)
      if (cell.bytes.size() > std::numeric_limits<std::uint32_t>::max()) return {};
  // The layout is the magic, version, column count, a name and declared type per column, the row
  // count, then per cell a type tag and its payload. A table with no columns and no rows is
  // exactly 16 bytes.
  std::string out(kMagic, sizeof(kMagic));
  put_u32(out, kFormatVersion);
  put_u32(out, static_cast<std::uint32_t>(table_.names.size()));
  for (std::size_t c = 0; c < table_.names.size(); ++c) {
    put_bytes(out, table_.names[c]);
    put_bytes(out, table_.declared_types[c]);
  }
  put_u32(out, static_cast<std::uint32_t>(table_.rows.size()));
  for (const auto& row : table_.rows) {
    for (const auto& cell : row) {
      // The tag is the ValueType's own value; load_from_bytes casts it back and refuses tags it
      // does not list.
      out.push_back(static_cast<char>(cell.type));
      switch (cell.type) {
        case ValueType::integer:
          put_u64(out, static_cast<std::uint64_t>(cell.integer));
          break;
        case ValueType::real: {
          std::uint64_t bits = 0;
          // The real's bits are copied unchanged, so every double value, NaN and infinities
          // included, comes back bit for bit.
          std::memcpy(&bits, &cell.real, sizeof(bits));
          put_u64(out, bits);
          break;
        }
        case ValueType::text:
        case ValueType::blob:
          put_bytes(out, cell.bytes);
          break;
        case ValueType::empty:
          break;
      }
    }
  }
  return out;
}

bool RecordSetBase::load_from_bytes(std::string_view bytes) {
  const std::string& bad = "记录集数据格式错误。"_gbk;
  Reader r{bytes};
  // 16 bytes is the smallest frame: magic, version, column count and row count.
  if (bytes.size() < 16 || std::memcmp(bytes.data(), kMagic, 4) != 0) return fail(bad);
  r.pos = 4;
  std::uint32_t version = 0, columns = 0, rows = 0;
  if (!r.u32(version) || version != kFormatVersion) return fail(bad);
  // Each column takes at least 8 bytes, each cell at least 1: counts beyond
  // what remains are refused before anything is reserved.
  if (!r.u32(columns) || columns > r.left() / 8) return fail(bad);
  ResultTable table;
  table.has_columns = true;
  table.names.resize(columns);
  table.declared_types.resize(columns);
  for (std::uint32_t c = 0; c < columns; ++c) {
    if (!r.bytes(table.names[c]) || !r.bytes(table.declared_types[c])) return fail(bad);
  }
  if (!r.u32(rows)) return fail(bad);
  // Each cell takes at least its tag byte. The product is computed in 64 bits so a large count
  // cannot wrap. With no columns, any nonzero row count would take no bytes, so it is refused
  // outright.
  if (columns == 0 ? rows != 0 : static_cast<std::uint64_t>(rows) * columns > r.left())
    return fail(bad);
  table.rows.resize(rows);
  for (auto& row : table.rows) {
    row.resize(columns);
    for (auto& cell : row) {
      std::uint8_t tag = 0;
      if (!r.u8(tag)) return fail(bad);
      std::uint64_t bits = 0;
      switch (static_cast<ValueType>(tag)) {
        case ValueType::empty:
          cell = DbValue{};
          break;
        case ValueType::integer:
          if (!r.u64(bits)) return fail(bad);
          cell = DbValue::of_int(static_cast<std::int64_t>(bits));
          break;
        case ValueType::real: {
          if (!r.u64(bits)) return fail(bad);
          double real = 0;
          std::memcpy(&real, &bits, sizeof(real));
          cell = DbValue::of_real(real);
          break;
        }
        case ValueType::text:
        case ValueType::blob:
          cell.type = static_cast<ValueType>(tag);
          if (!r.bytes(cell.bytes)) return fail(bad);
          break;
        default:
          return fail(bad);
      }
    }
  }
  // Trailing bytes after the last cell make the whole frame invalid.
  if (r.left() != 0) return fail(bad);
  // A loaded table has no connection behind it, so the handle is dropped.
  handle_.reset();
  open_from_table(std::move(table));
  return succeed();
}

// ---------------------------------------------------------------------------
// RecordSet

std::string RecordSet::get_text(std::string_view name) const {
  return field_value(name).as_text();
}
std::int32_t RecordSet::get_int(std::string_view name) const {
  // Only the low 32 bits are kept: 4294967298 (2^32 + 2) gives 2.
  return static_cast<std::int32_t>(
      static_cast<std::uint32_t>(static_cast<std::uint64_t>(field_value(name).as_int64())));
}
std::int64_t RecordSet::get_int64(std::string_view name) const {
  return field_value(name).as_int64();
}
float RecordSet::get_float(std::string_view name) const {
  return static_cast<float>(field_value(name).as_double());
}
double RecordSet::get_double(std::string_view name) const {
  return field_value(name).as_double();
}
bool RecordSet::get_bool(std::string_view name) const {
  return field_value(name).as_bool();
}
std::string RecordSet::get_bytes(std::string_view name) const {
  DbValue v = field_value(name);
  // Text and blob cells return their stored bytes unconverted; other types go through as_text.
  return v.type == ValueType::blob || v.type == ValueType::text ? v.bytes : v.as_text();
}
DateTime RecordSet::get_datetime(std::string_view name) const {
  return to_datetime(field_value(name));
}
std::string RecordSet::get_time_text(std::string_view name) const {
  return time_text(get_datetime(name));
}
std::string RecordSet::get_date_text(std::string_view name) const {
  return date_text(get_datetime(name));
}
std::string RecordSet::get_datetime_text(std::string_view name) const {
  return datetime_text(get_datetime(name));
}

bool RecordSet::set_field_value(std::string_view name, const DbValue& value) {
  if (!open_) return fail(closed_message());
  if (!has_row()) return fail(no_row_message());
  int c = column_index(name);
  if (c < 0) return fail("找不到字段"_gbk);
  // Only the in-memory row changes; this method runs no statement.
  table_.rows[static_cast<std::size_t>(position_)][static_cast<std::size_t>(c)] = value;
  return succeed();
}

DbValue RecordSet::cell_value(int column) {
  // column is 0-based here, unlike field_name. Each failure sets error_ without touching
  // platform_error_.
  if (column < 0) {
    error_ = "列号小于0"_gbk;
    return DbValue{};
  }
  if (!has_row()) {
    error_ = "找不到记录"_gbk;
    return DbValue{};
  }
  if (column >= field_count()) {
    error_ = "找不到字段"_gbk;
    return DbValue{};
  }
  DbValue value =
      table_.rows[static_cast<std::size_t>(position_)][static_cast<std::size_t>(column)];
  succeed();
  return value;
}

long RecordSet::read_all(std::vector<std::string>& names,
                         std::vector<std::vector<DbValue>>& values) {
  names.clear();
  values.clear();
  if (!open_) {
    fail(closed_message());
    return 0;
  }
  names = table_.names;
  // Copying starts at the current row, with BOF moved to row 0, and leaves the cursor at EOF. The
  // count covers only the rows copied.
  if (position_ < 0) position_ = 0;
  long count = 0;
  while (position_ < static_cast<long>(table_.rows.size())) {
    values.push_back(table_.rows[static_cast<std::size_t>(position_)]);
    ++position_;
    ++count;
  }
  succeed();
  return count;
}

bool RecordSet::move_by(long count, int start) {
  if (start < 0 || start > 2) {
    error_ = "移动方式值不在0-2之间"_gbk;
    return false;
  }
  if (!open_) return fail(closed_message());
  long rows = static_cast<long>(table_.rows.size());
  // start 0 counts from the cursor, 1 from the first row and 2 from the last. With 5 rows, start 2
  // and count -3 give base 4 and target 1.
  long base = start == 0 ? position_ : start == 1 ? 0 : rows - 1;
  // From EOF the cursor cannot move forward, and from BOF it cannot move back.
  if (start == 0 && count != 0 &&
      ((position_ >= rows && count > 0) || (position_ < 0 && count < 0)))
    return fail(no_row_message());
  // Moving beyond either end stops just outside it.
  long target = base + count;
  // A target past either end is clamped: -2 becomes -1 (BOF) and 7 of 5 rows becomes 5 (EOF). An
  // empty set always lands on 0.
  if (target < 0 || rows == 0) target = rows == 0 ? 0 : -1;
  if (target > rows) target = rows;
  position_ = target;
  return succeed();
}

bool RecordSet::export_excel(std::string_view path, bool with_header) {
  namespace fs = std::filesystem;
  if (!open_) return fail(closed_message());
  fs::path file(text::gbk_to_utf8(path));
  std::error_code ec;
  // Any existing file is removed first, and a failed removal is ignored. The later exists check
  // confirms the new file was written.
  fs::remove(file, ec);
  lxw_workbook* workbook = workbook_new(file.c_str());
  if (!workbook) return fail("无法创建表格文件"_gbk);
  lxw_worksheet* sheet = workbook_add_worksheet(workbook, nullptr);
  lxw_row_t row = 0;
  if (with_header) {
    for (std::size_t c = 0; c < table_.names.size(); ++c) {
      worksheet_write_string(sheet, 0, static_cast<lxw_col_t>(c),
                             text::gbk_to_utf8(table_.names[c]).c_str(), nullptr);
    }
    row = 1;
  }
  // This is the row limit of an xlsx sheet. When a header is written, the header row counts toward
  // it.
  constexpr lxw_row_t kMaxRows = 1048576;
  // Export starts at the cursor, not at the first row, so rows already passed are left out.
  for (long r = position_ < 0 ? 0 : position_;
       r < static_cast<long>(table_.rows.size()) && row < kMaxRows; ++r, ++row) {
    const auto& cells = table_.rows[static_cast<std::size_t>(r)];
    for (std::size_t c = 0; c < cells.size(); ++c) {
      const DbValue& v = cells[c];
      auto col = static_cast<lxw_col_t>(c);
      switch (v.type) {
        case ValueType::integer:
          // Integers are written as doubles, so values beyond 2^53 lose precision. Non-finite
          // reals, blobs and empty cells leave their cells blank.
          worksheet_write_number(sheet, row, col, static_cast<double>(v.integer), nullptr);
          break;
        case ValueType::real:
          if (std::isfinite(v.real)) worksheet_write_number(sheet, row, col, v.real, nullptr);
          break;
        case ValueType::text:
          worksheet_write_string(sheet, row, col, text::gbk_to_utf8(v.bytes).c_str(), nullptr);
          break;
        default:
          break;
      }
    }
  }
  lxw_error closed = workbook_close(workbook);
  if (closed != LXW_NO_ERROR || !fs::exists(file, ec)) return fail(lxw_strerror(closed));
  return succeed();
}

// ---------------------------------------------------------------------------
// PagedRecordSet

bool PagedRecordSet::open_for_paging(const DbConnection& connection, const SqlText& sql,
                                     long page_size) {
  rs_attach(connection);
  // Option 0 makes rs_open run the text as SQL. If the page size is refused, the set stays open
  // but the call returns false.
  if (!rs_open(sql, 3, 2, 0)) return false;
  return set_page_size(page_size);
}

long PagedRecordSet::page_to_json(json::JsonDocument& rows, long page) {
  if (field_count() == 0) return 0;
  if (page > 0) set_absolute_page(page);
  // Kinds come from the row the cursor is on after the page move, or are all empty when there is
  // no row.
  std::vector<ColumnKind> kinds = column_kinds(table_, has_row() ? position_ : -1);
  for (long i = 1; i <= page_size_; ++i) {
    // The first pass uses the page's first row; each later pass must move forward first. Moving
    // past the last row leaves the cursor at EOF, and has_row then ends the loop.
    if (i > 1 && !move_next()) break;
    // Past the last row: the cursor knows, no "id is 0" guess is needed.
    if (!has_row()) break;
    if (!rows.AppendNewObject("")) break;
    // AppendNewObject adds the object at the end of the array root, so the last element is the row
    // to fill.
    json::JsonValue object = yyjson_mut_arr_get_last(rows.ValueAt(""));
    row_to_json(rows, object, table_.names, kinds,
                table_.rows[static_cast<std::size_t>(position_)]);
  }
  return page_size_;
}

}  // namespace lumora::db
