/*
 * Exercises the record set classes against a fresh data.db: paging and page-to-JSON output, cursor
 * moves and their refusal messages, field access by name and by number, date and time texts, a
 * byte form that loads without a connection and refuses damaged input, and spreadsheet export.
 * RecordSetTest adds 45 user rows to DataDbTest's file, and other tests create their own tables
 * through execute_sql. Each record set is filled by a DbConnection call (open_table, open_paged)
 * or by load_from_bytes, then read through its own cursor. One test works on record sets that were
 * never opened.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>

#include "db/db_connection.h"
#include "db/record_set.h"
#include "db_test_support.h"
#include "json/json_document.h"
#include "text/literal.h"

namespace lumora::db {
namespace {

using json::JsonDocument;
using json::RootKind;
using testing::DataDbTest;
using namespace text::literals;

// Each row's data text is ten times its uid, so the row with uid 21 carries "210"; the expected
// JSON below relies on this.
class RecordSetTest : public DataDbTest {
 protected:
  void SetUp() override {
    DataDbTest::SetUp();
    // 45 rows: ids 4..48, uid 1..45: two pages of 20 and a last page of 5.
    std::vector<SqlText> inserts;
    for (int i = 1; i <= 45; ++i) {
      inserts.push_back("INSERT INTO user (uid,group_,key_,data) VALUES (" + std::to_string(i) +
                        ",'g','k','" + std::to_string(i * 10) + "');");
    }
    ASSERT_TRUE(db_.execute_batch(inserts));
  }
};

TEST_F(RecordSetTest, PagesAreNavigatedWithinBothEnds) {
  PagedRecordSet paged;
  // With 20 rows per page, 45 records make ceil(45/20) = 3 pages.
  ASSERT_TRUE(db_.open_paged(paged, "SELECT * FROM user ORDER BY id", 20));
  EXPECT_EQ(paged.record_count(), 45);
  EXPECT_EQ(paged.page_count(), 3);
  long page = 0;
  EXPECT_TRUE(paged.first_page(page));
  EXPECT_EQ(page, 1);
  // Moves stop at both ends and still report success: previous from page 1 stays on 1, and next
  // from page 3 stays on 3 further down.
  EXPECT_TRUE(paged.previous_page(page));
  EXPECT_EQ(page, 1);
  EXPECT_EQ(paged.absolute_page(), 1);
  EXPECT_TRUE(paged.next_page(page));
  EXPECT_EQ(page, 2);
  // Page 2 starts at the 21st row in id order, whose uid is 21.
  EXPECT_EQ(paged.field_value("uid").integer, 21);
  EXPECT_TRUE(paged.last_page(page));
  EXPECT_EQ(page, 3);
  EXPECT_TRUE(paged.next_page(page));
  EXPECT_EQ(page, 3);
  // Page 3 holds rows 41..45, so its first uid is 41.
  EXPECT_EQ(paged.field_value("uid").integer, 41);
  EXPECT_TRUE(paged.previous_page(page));
  EXPECT_EQ(page, 2);
  // Page 4 does not exist, so the call sets last_error and the cursor stays on page 2.
  EXPECT_FALSE(paged.set_absolute_page(4));
  EXPECT_FALSE(paged.last_error().empty());
  EXPECT_EQ(paged.absolute_page(), 2);
}

TEST_F(RecordSetTest, PageToJsonFillsOnePage) {
  PagedRecordSet paged;
  ASSERT_TRUE(db_.open_paged(paged, "SELECT id, uid, data FROM user ORDER BY id", 20));
  JsonDocument second(RootKind::array);
  // The return value is the page size, 20, here, for the 5-row last page and for the empty result
  // below, while the document receives only the rows that exist.
  EXPECT_EQ(paged.page_to_json(second, 2), 20);
  EXPECT_EQ(second.SizeAt(""), 20u);
  EXPECT_EQ(second.GetInt("0/uid"), 21);
  EXPECT_EQ(second.GetInt("19/uid"), 40);
  JsonDocument last(RootKind::array);
  EXPECT_EQ(paged.page_to_json(last, 3), 20);
  // Each id is three above its uid, matching 45 rows that start at id 4.
  EXPECT_EQ(last.ToText(),
            "[{\"id\":44,\"uid\":41,\"data\":\"410\"},{\"id\":45,\"uid\":42,\"data\":\"420\"},"
            "{\"id\":46,\"uid\":43,\"data\":\"430\"},{\"id\":47,\"uid\":44,\"data\":\"440\"},"
            "{\"id\":48,\"uid\":45,\"data\":\"450\"}]");
  // Page 0 reads on from where the cursor stands.
  ASSERT_TRUE(paged.set_absolute_page(1));
  JsonDocument here(RootKind::array);
  EXPECT_EQ(paged.page_to_json(here, 0), 20);
  EXPECT_EQ(here.GetInt("0/uid"), 1);

  PagedRecordSet empty;
  ASSERT_TRUE(db_.open_paged(empty, "SELECT * FROM user WHERE uid=0", 20));
  JsonDocument none(RootKind::array);
  EXPECT_EQ(empty.page_to_json(none, 0), 20);
  EXPECT_EQ(none.ToText(), "[]");
  // No rows gives zero pages, not one empty page.
  EXPECT_EQ(empty.page_count(), 0);
}

TEST_F(RecordSetTest, RefusedArgumentsKeepStateAndSayWhy) {
  RecordSet rows;
  ASSERT_TRUE(db_.open_table(rows, "user"));
  ASSERT_TRUE(rows.set_page_size(15));
  // A negative size is refused and the earlier size of 15 is kept.
  EXPECT_FALSE(rows.set_page_size(-1));
  EXPECT_EQ(rows.last_error(), "每页的记录数小于0"_gbk);
  EXPECT_EQ(rows.page_size(), 15);

  // Mode 3 is outside the accepted 0..2, so the cursor does not move.
  EXPECT_FALSE(rows.move_by(1, 3));
  EXPECT_EQ(rows.last_error(), "移动方式值不在0-2之间"_gbk);
  rows.move_last();
  EXPECT_TRUE(rows.move_by(2));  // start omitted: from the first row
  // From the first row (uid 1), two steps land on uid 3.
  EXPECT_EQ(rows.get_int("uid"), 3);
  // Mode 0 moves from the current row: one step back from uid 3 reaches uid 2.
  EXPECT_TRUE(rows.move_by(-1, 0));
  EXPECT_EQ(rows.get_int("uid"), 2);
  // Mode 2 moves from the last row: one step back from uid 45 reaches uid 44.
  EXPECT_TRUE(rows.move_by(-1, 2));
  EXPECT_EQ(rows.get_int("uid"), 44);
  // Stepping past the end is not refused; the cursor stops at eof, and a further move_next fails.
  EXPECT_TRUE(rows.move_by(100, 0));
  EXPECT_TRUE(rows.eof());
  EXPECT_FALSE(rows.move_next());

  rows.move_first();
  EXPECT_TRUE(rows.cell_value(-1).is_empty());
  EXPECT_EQ(rows.last_error(), "列号小于0"_gbk);
  EXPECT_TRUE(rows.cell_value(5).is_empty());
  EXPECT_EQ(rows.last_error(), "找不到字段"_gbk);
  // cell_value counts columns from 0, so column 1 of the first row is uid 1, while field_name in
  // the next test counts from 1.
  EXPECT_EQ(rows.cell_value(1).integer, 1);
  // A successful read clears the earlier error.
  EXPECT_TRUE(rows.last_error().empty());
  rows.move_last();
  rows.move_next();
  // Past the last row, any column read fails with the record-not-found message.
  EXPECT_TRUE(rows.cell_value(0).is_empty());
  EXPECT_EQ(rows.last_error(), "找不到记录"_gbk);
}

TEST_F(RecordSetTest, FieldsAndReadAll) {
  RecordSet rows;
  ASSERT_TRUE(
      db_.open_table(rows, "SELECT id, uid, data FROM user WHERE uid<=3 ORDER BY id", 3, 2, 1));
  EXPECT_EQ(rows.field_count(), 3);
  // field_name counts from 1: among "id, uid, data" name 2 is uid, and name 4 is past the end and
  // gives an empty string.
  EXPECT_EQ(rows.field_name(2), "uid");
  EXPECT_EQ(rows.field_name(4), "");
  std::vector<std::string> names;
  EXPECT_EQ(rows.field_names(names), 3);
  EXPECT_TRUE(rows.field_value("nosuch").is_empty());
  EXPECT_EQ(rows.get_text("DATA"), "10");  // names compare as SQLite compares them
  // The text "10" also reads as the number 10.0.
  EXPECT_EQ(rows.get_double("data"), 10.0);
  EXPECT_TRUE(rows.set_field_value("data", DbValue::of_text("changed")));
  EXPECT_EQ(rows.get_text("data"), "changed");
  std::vector<std::vector<DbValue>> values;
  rows.move_next();
  // read_all starts at the current row, here uid 2, so it returns the rows with uid 2 and 3 and
  // leaves the cursor at eof.
  EXPECT_EQ(rows.read_all(names, values), 2);
  ASSERT_EQ(values.size(), 2u);
  // values[1] is the row with uid 3, and column 1 holds its uid.
  EXPECT_EQ(values[1][1].integer, 3);
  EXPECT_TRUE(rows.eof());
}

TEST_F(DataDbTest, DateAndTimeTexts) {
  ASSERT_TRUE(db_.execute_sql(
      "CREATE TABLE d (at DATETIME, day DATE, t TIME, unix INTEGER, jd REAL);"
      "INSERT INTO d VALUES ('2024-05-01 08:09:10', '1999-12-31', '07:05:00', 86400, 2451545.0);"));
  RecordSet rows;
  ASSERT_TRUE(db_.open_table(rows, "d"));
  EXPECT_EQ(rows.get_datetime_text("at"), "2024-05-01 08:09:10");
  EXPECT_EQ(rows.get_date_text("at"), "2024-05-01");
  EXPECT_EQ(rows.get_time_text("at"), "08:09:10");
  // A value holding only a date reads as midnight of that day.
  EXPECT_EQ(rows.get_datetime_text("day"), "1999-12-31 00:00:00");
  EXPECT_EQ(rows.get_time_text("t"), "07:05:00");
  // An integer is read as Unix seconds: 86400 is one day after the epoch.
  EXPECT_EQ(rows.get_datetime_text("unix"), "1970-01-02 00:00:00");
  // A real is read as a Julian day number: 2451545.0 is noon on 2000-01-01.
  EXPECT_EQ(rows.get_datetime_text("jd"), "2000-01-01 12:00:00");
  EXPECT_EQ(rows.get_datetime_text("nosuch"), "");
}

TEST_F(DataDbTest, BytesRoundTripWithoutAConnection) {
  // Statements are GBK texts, like every text of the program.
  ASSERT_TRUE(
      db_.execute_sql("CREATE TABLE k (i INTEGER, r REAL, s TEXT, b BLOB, n, flag BOOLEAN);"
                      "INSERT INTO k VALUES (-9000000000, 2.5, '中文''s', x'00ff10', NULL, 1);"
                      "INSERT INTO k VALUES (0, -0.125, '', x'', 3, 0);"_gbk));
  RecordSet source;
  ASSERT_TRUE(db_.open_table(source, "k"));
  // The bytes carry names, declared types and every row, so the copy below needs no database.
  std::string bytes = source.save_to_bytes();
  ASSERT_FALSE(bytes.empty());

  RecordSet loaded;
  ASSERT_TRUE(loaded.load_from_bytes(bytes)) << loaded.last_error();
  // With the connection closed, every read that follows uses only the loaded copy.
  db_.close_connection();
  EXPECT_EQ(loaded.table().names, source.table().names);
  EXPECT_EQ(loaded.table().declared_types, source.table().declared_types);
  EXPECT_EQ(loaded.table().rows, source.table().rows);
  EXPECT_EQ(loaded.get_text("s"), "中文's"_gbk);
  // The BLOB keeps its full length of 3 despite its leading zero byte.
  EXPECT_EQ(loaded.get_bytes("b"), std::string("\x00\xff\x10", 3));
  PagedRecordSet paged;
  ASSERT_TRUE(paged.load_from_bytes(bytes));
  JsonDocument rows(RootKind::array);
  paged.page_to_json(rows, 1);
  // In JSON the BOOLEAN column becomes true or false, NULL becomes null, and the BLOB column b is
  // left out.
  EXPECT_EQ(rows.ToText(), "[{\"i\":-9000000000,\"r\":2.5,\"s\":\"" + "中文's"_gbk +
                               "\",\"n\":null,\"flag\":true},{\"i\":0,\"r\":-0.125,\"s\":\"\","
                               "\"n\":3,\"flag\":false}]");
}

TEST_F(DataDbTest, DamagedBytesAreRefused) {
  ASSERT_TRUE(
      db_.execute_sql("CREATE TABLE k (i, s); INSERT INTO k VALUES (1, 'abc'), (2, 'de');"));
  RecordSet source;
  ASSERT_TRUE(db_.open_table(source, "k"));
  const std::string bytes = source.save_to_bytes();

  RecordSet target;
  ASSERT_TRUE(target.load_from_bytes(bytes));
  // Every shorter prefix is refused, from zero bytes up to one byte short.
  for (std::size_t size = 0; size < bytes.size(); ++size) {
    EXPECT_FALSE(target.load_from_bytes(bytes.substr(0, size))) << "prefix of " << size;
  }
  // A single trailing byte is refused as well.
  EXPECT_FALSE(target.load_from_bytes(bytes + "x"));
  EXPECT_EQ(target.record_count(), 2);  // refusals leave the loaded rows alone

  // Overwrites bytes in place without changing the length, so only the field under test is
  // damaged.
  auto patched = [&](std::size_t at, std::string_view with) {
    std::string copy = bytes;
    copy.replace(at, with.size(), with);
    return copy;
  };
  // Offset 0 holds a four-byte magic, offset 4 the version and offset 8 the column count.
  EXPECT_FALSE(target.load_from_bytes(patched(0, "XMRS")));                  // magic
  EXPECT_FALSE(target.load_from_bytes(patched(4, std::string("\x02", 1))));  // version
  EXPECT_FALSE(target.load_from_bytes(patched(8, "\xff\xff\xff\x7f")));      // column count
  // Row count: huge, then merely one too many.
  std::size_t rows_at = 12 + 2 * 8 + 1 + 1;  // columns "i", "s" with empty declared types
  // rows_at works out to 12 + 16 + 1 + 1 = 30 for two one-letter names with empty declared types.
  EXPECT_FALSE(target.load_from_bytes(patched(rows_at, "\xff\xff\xff\xff")));
  // Read as a little-endian count, 3 is one more row than the bytes hold.
  EXPECT_FALSE(target.load_from_bytes(patched(rows_at, std::string("\x03\x00\x00\x00", 4))));
  EXPECT_FALSE(target.load_from_bytes(patched(rows_at + 4, std::string("\x09", 1))));  // kind

  // Random damage never crashes; whatever loads is a consistent record set.
  std::mt19937 random(7);
  // 3000 rounds each overwrite one to four random positions with random bytes; seed 7 makes every
  // round repeat from run to run.
  for (int round = 0; round < 3000; ++round) {
    std::string copy = bytes;
    int flips = 1 + static_cast<int>(random() % 4);
    for (int f = 0; f < flips; ++f) copy[random() % copy.size()] = static_cast<char>(random());
    RecordSet fuzzed;
    if (fuzzed.load_from_bytes(copy)) {
      // Only loads that succeed are checked: each row must hold one value per column name.
      for (const auto& row : fuzzed.table().rows)
        EXPECT_EQ(row.size(), fuzzed.table().names.size());
    }
  }
}

TEST_F(RecordSetTest, ExportsASpreadsheet) {
  RecordSet rows;
  ASSERT_TRUE(db_.open_table(rows, "SELECT uid, data FROM user WHERE uid<=3", 3, 2, 1));
  std::string file = (folder_.path() / "out.xlsx").string();
  { std::ofstream(file) << "old"; }
  EXPECT_TRUE(rows.export_excel(file, true)) << rows.last_error();
  std::ifstream in(file, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content.substr(0, 2), "PK");  // a zip package, as .xlsx files are
  EXPECT_GT(content.size(), 1000u);
  // A path inside a folder that does not exist fails.
  EXPECT_FALSE(rows.export_excel((folder_.path() / "no/such/dir.xlsx").string(), false));
}

TEST(RecordSetClosed, OperationsOnAnUnopenedRecordSetFail) {
  RecordSet rows;
  // With no connection behind it, rs_open fails, and every read gives false, zero or an empty
  // value.
  EXPECT_FALSE(rows.rs_open("SELECT 1"));
  EXPECT_FALSE(rows.move_next());
  EXPECT_EQ(rows.record_count(), 0);
  EXPECT_EQ(rows.field_count(), 0);
  EXPECT_TRUE(rows.save_to_bytes().empty());
  EXPECT_TRUE(rows.cell_value(0).is_empty());
  // cell_value on an unopened set reports record-not-found, as it does past the last row.
  EXPECT_EQ(rows.last_error(), "找不到记录"_gbk);
  PagedRecordSet paged;
  JsonDocument out(RootKind::array);
  // An opened empty result returned the page size, but an unopened paged set returns 0.
  EXPECT_EQ(paged.page_to_json(out, 1), 0);
}

}  // namespace
}  // namespace lumora::db
