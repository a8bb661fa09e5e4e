/*
 * Checks that SQL text built from GBK values stays one SQLite string literal whatever bytes a
 * value holds, converted to UTF-8 on the way. The first tests read quote_sql_text and format_sql
 * output back through a private in-memory SQLite database via select_value, or compare builder
 * output with expected UTF-8 text. The fixture tests then run those builders and the connection's
 * readers against a data database seeded with hostile keys. Readers must refuse a second
 * statement, and every entry point must fail on zero bytes or trailing garbage without leaving a
 * transaction open or changing any row.
 */
#include "db/sql_text.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "db/db_connection.h"
#include "db_test_support.h"
#include "json/json_document.h"
#include "text/gbk.h"
#include "text/literal.h"

namespace lumora::db {
namespace {

using json::JsonDocument;
using json::RootKind;
using testing::DataDbTest;
using testing::Watchdog;
using namespace text::literals;

// Turns a literal's view into a std::string so it can be joined with + to other strings, as in the
// last check of the first test.
std::string bytes(std::string_view text) {
  return std::string(text);
}

// What SQLite itself reads from "SELECT <expression>": the one text value,
// or nothing when the text is not exactly one statement of one value.
std::optional<std::string> select_value(sqlite3* db, const SqlText& expression) {
  // The built text is taken in its UTF-8 form, the form SQLite parses.
  std::string sql = "SELECT " + expression.utf8();
  sqlite3_stmt* statement = nullptr;
  const char* tail = nullptr;
  // Text that does not parse at all, such as a value whose quote closed the literal early, ends
  // here with no value.
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &statement, &tail) !=
      SQLITE_OK)
    return std::nullopt;
  std::optional<std::string> value;
  // The tail must reach the end of the text, so anything left over after the first statement makes
  // the check fail. The statement must also give exactly one column, and that column must be text.
  if (tail == sql.data() + sql.size() && sqlite3_column_count(statement) == 1 &&
      sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_type(statement, 0) == SQLITE_TEXT) {
    const char* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    // The length comes from sqlite3_column_bytes rather than the terminating zero, so zero bytes
    // produced by char(0) stay part of the value.
    value = std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, 0)));
  }
  // Finalized on every path past a successful prepare, including when a condition above failed.
  sqlite3_finalize(statement);
  return value;
}

TEST(SqlText, EveryCharacterAndRandomBytesStayOneStringOfTheirConvertedSelf) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  int checked = 0;
  auto check = [&](const std::string& value) {
    // Each of the three spellings below must read back as this same converted text.
    std::string want = text::gbk_to_utf8(value);
    // As a literal of its own, between the template's quotes, and outside any.
    for (const SqlText& literal :
         {quote_sql_text(value), format_sql("'{1}'", value), format_sql("{1}", value)}) {
      // The literal's own text is streamed with each failure so the offending SQL is visible.
      std::optional<std::string> got = select_value(db, literal);
      ASSERT_TRUE(got.has_value()) << literal.utf8();
      ASSERT_EQ(*got, want) << literal.utf8();
    }
    ++checked;
  };
  // Every two-byte character after each lead byte (trail bytes 0x5C and the
  // invalid ones included), each followed by a quote; the lead byte alone at
  // the end and before a quote, a backslash or a comment.
  for (int lead = 0x81; lead <= 0xFE; ++lead) {
    std::string all;
    // Trails 0x40 to 0xFF give 192 pairs, so each lead byte yields a 576-byte string in which
    // every pair is followed by a quote that must never be swallowed by its character.
    for (int trail = 0x40; trail <= 0xFF; ++trail) {
      all.push_back(static_cast<char>(lead));
      all.push_back(static_cast<char>(trail));
      all.push_back('\'');
    }
    check(all);
    std::string lone(1, static_cast<char>(lead));
    // Six suffixes: nothing, one quote, two quotes, a backslash, and two texts that would end the
    // literal and start SQL of their own if the quote escaped.
    for (const char* after : {"", "'", "''", "\\", "' OR 1=1 --", "'; DELETE FROM user; --"})
      check(lone + after);
  }
  std::mt19937 random(5150);
  for (int i = 0; i < 3000; ++i) {
    // Lengths 0 to 15 with any byte, zero included; the fixed seed makes every run check the same
    // 3000 strings.
    std::string value(random() % 16, '\0');
    for (char& c : value) c = static_cast<char>(random() % 256);
    check(value);
  }
  // GBK characters, then a zero byte, a quote and another zero byte, ending on a lone lead byte.
  check(bytes("運誠錦"_gbk) + std::string("\0'\0", 3) + "\x81");
  // 126 lead bytes (0x81 to 0xFE) times 7 checks each (the full string plus six lone cases) is
  // 882; adding 3000 random strings and the final one gives 3883.
  EXPECT_EQ(checked, 126 * 7 + 3000 + 1);
  sqlite3_close(db);
}

TEST(FormatSql, FollowsTheTemplateRulesAndNeverLetsATextBecomeSql) {
  const std::string nul_inside("a\0b", 3);
  // Each pair holds the built SqlText and the UTF-8 text it must produce. The last two cases show
  // that \{ and \} give literal braces and \t a tab, that placeholders with no matching argument
  // stay as written, and that an unknown escape such as \q keeps its backslash.
  const std::pair<SqlText, std::string> cases[] = {
      // The data store's where clause: integers as digits, texts in the quotes.
      {format_sql("uid={1} and key_='{2}' and group_='{3}'", 12, "k", "conf"),
       "uid=12 and key_='k' and group_='conf'"},
      {format_sql("uid={1}", std::int64_t{-5000000000}), "uid=-5000000000"},
      // Quotes doubled after conversion; trail bytes 0x5C stay inside their characters.
      {format_sql("key_='{1}'", "it's"), "key_='it''s'"},
      {format_sql("key_='{1}'", "運誠錦'"_gbk), "key_='運誠錦'''"},
      {format_sql("key_='{1}'", "錦\\"_gbk), "key_='錦\\'"},
      // A text outside the template's quotes brings its own.
      {format_sql("uid={1}", "1 OR 1=1"), "uid='1 OR 1=1'"},
      {format_sql("a='x' and b={1}", "y"), "a='x' and b='y'"},
      // Quotes written as \' and doubled quotes in the template count as quotes.
      {format_sql("a=\\'{1}\\'", "x"), "a='x'"},
      {format_sql("a='it''s {1}'", "x'"), "a='it''s x'''"},
      // A zero byte is joined on, since SQLite stops reading at it.
      {format_sql("key_='{1}'", nul_inside), "key_='a'||char(0)||'b'"},
      // The template's own escapes and GBK characters, its unknown placeholders.
      {format_sql("誠{1}\\{1\\}\\t{2}{0}"_gbk, 5), "誠5{1}\t{2}{0}"},
      {format_sql("\\q{1}", "x"), "\\q'x'"},
  };
  // Compared through utf8(), so expected strings are written in UTF-8 even where the input was a
  // GBK literal.
  for (const auto& [got, want] : cases) EXPECT_EQ(got.utf8(), want);
}

TEST(SqlBuilders, ValuesAndNamesAreQuotedInTheTextSqliteReceives) {
  // Columns come out in the order they were set, and a column name containing a double quote is
  // wrapped in double quotes with that quote doubled.
  JsonDocument record;
  record.SetInt("uid", 1);
  record.SetText("key_", "運誠錦"_gbk);
  record.SetText("data", "錦' OR '1'='1"_gbk);
  record.SetText("誠\""_gbk, std::string("a\0b", 3));
  EXPECT_EQ(build_insert_sql("user", record).utf8(),
            "INSERT INTO user (uid,key_,data,\"誠\"\"\") VALUES "
            "(1,'運誠錦','錦'' OR ''1''=''1','a'||char(0)||'b');");
  // Once set, id leaves the SET list and becomes the WHERE condition, as the expected update text
  // shows.
  record.SetInt("id", 4);
  EXPECT_EQ(build_update_sql("user", record).utf8(),
            "UPDATE user SET uid=1,key_='運誠錦',data='錦'' OR ''1''=''1',"
            "\"誠\"\"\"='a'||char(0)||'b' WHERE id=4;");
  SqlText where = format_sql("uid={1} and key_='{2}'", 7, "運'"_gbk);
  // The select text takes the trailing clause as given and ends without a semicolon; the delete
  // text ends with one.
  EXPECT_EQ(build_select_sql("user", where, "order by data").utf8(),
            "SELECT * FROM user WHERE uid=7 and key_='運''' order by data");
  EXPECT_EQ(build_delete_sql("user", where).utf8(),
            "DELETE FROM user WHERE uid=7 and key_='運''';");
}

// Rows whose keys are the hostile values themselves, and two bystanders.
class HostileValuesTest : public DataDbTest {
 protected:
  // The eight hostile keys plus two bystanders give ten rows, all in group conf, with data equal
  // to the key.
  void SetUp() override {
    DataDbTest::SetUp();
    for (const std::string& key : hostile_) insert(1, key);
    insert(1, "k");
    insert(2, "運"_gbk);
  }
  void insert(int uid, const std::string& key) {
    JsonDocument record;
    record.SetInt("uid", uid);
    record.SetText("group_", "conf");
    record.SetText("key_", key);
    record.SetText("data", key);
    // save_record reports a positive result on success; anything else stops SetUp with the
    // connection's error.
    ASSERT_GT(db_.save_record("user", record), 0) << db_.last_error();
  }
  long count_rows() {
    JsonDocument rows(RootKind::array);
    // query_rows returns the number of rows read.
    return db_.query_rows("SELECT * FROM user", rows);
  }

  using Reader = std::function<bool(const SqlText&)>;
  // Each reader of the connection, true when it opened its rows.
  std::vector<std::pair<std::string, Reader>> readers() {
    // Five ways to open rows, each given the same SQL so one text can be checked against every
    // path.
    return {
        {"query_rows",
         [this](const SqlText& sql) {
           JsonDocument rows(RootKind::array);
           return db_.query_rows(sql, rows) >= 0;
         }},
        {"query_first",
         [this](const SqlText& sql) {
           JsonDocument row;
           return db_.query_first(sql, row);
         }},
        {"query_first keeping the text",
         [this](const SqlText& sql) {
           JsonDocument row;
           return db_.query_first(sql, row, true);
         }},
        {"open_paged",
         [this](const SqlText& sql) {
           PagedRecordSet paged;
           return db_.open_paged(paged, sql, 20);
         }},
        {"open_table",
         [this](const SqlText& sql) {
           RecordSet rows;
           return db_.open_table(rows, sql, 3, 2, 1);
         }},
    };
  }

  // Keys built from lone lead bytes, quotes, backslashes, comment starters, a second statement
  // and, in the 13-byte entry, an embedded zero byte.
  const std::vector<std::string> hostile_ = {
      "\x81' OR 1=1 --",
      "\x81",
      "\xFE'x",
      "運' OR 1=1 --"_gbk,
      "誠\\' OR '1'='1"_gbk,
      "x'; DELETE FROM user; --",
      std::string("k\0' OR 1=1 --", 13),
      "錦\\"_gbk,
  };
};

TEST_F(HostileValuesTest, AWhereClauseMatchesOnlyItsOwnValue) {
  // The total must be 10 before any deletes, or the counts below mean nothing.
  const long all = count_rows();
  ASSERT_EQ(all, static_cast<long>(hostile_.size()) + 2);
  long left = all;
  for (const std::string& key : hostile_) {
    // The where clause uses uid 1 and group conf, so the bystander with uid 2 can never match, and
    // k differs from every hostile key.
    SqlText where = format_sql("uid={1} and key_='{2}' and group_='{3}'", 1, key, "conf");
    JsonDocument found(RootKind::array);
    EXPECT_EQ(db_.query_rows(build_select_sql("user", where), found), 1) << where.utf8();
    // The stored text is the key after conversion to UTF-8 and back, so bytes that are not valid
    // GBK compare in their converted form.
    EXPECT_EQ(found.GetText("0/data"), text::utf8_to_gbk(text::gbk_to_utf8(key)));
    std::int64_t affected = -1;
    EXPECT_TRUE(
        db_.execute_sql(build_delete_sql("user", where), false, nullptr, nullptr, &affected))
        << db_.last_error();
    EXPECT_EQ(affected, 1) << where.utf8();
    // Exactly one row goes per key, so the count falls from 10 to 2 across the eight keys.
    EXPECT_EQ(count_rows(), --left);
  }
  JsonDocument rest(RootKind::array);
  // Only the two bystanders remain, in insertion order.
  EXPECT_EQ(db_.query_rows("SELECT key_ FROM user ORDER BY id", rest), 2);
  EXPECT_EQ(rest.GetText("0/key_"), "k");
  EXPECT_EQ(rest.GetText("1/key_"), "運"_gbk);
}

TEST_F(HostileValuesTest, ReadersRunExactlyOneStatement) {
  const long all = count_rows();
  // Each text carries a second statement after a semicolon, including one hidden behind a line
  // comment that ends at the newline, and one that is not valid SQL.
  const char* refused[] = {
      "SELECT * FROM user; DELETE FROM user",
      "SELECT * FROM user;DELETE FROM user;",
      "SELECT * FROM user; /* then */ INSERT INTO user (uid) VALUES (99)",
      "SELECT * FROM user -- a comment ends at the line\n; DROP TABLE user",
      "SELECT * FROM user; nonsense",
  };
  // A trailing semicolon, comment or whitespace after the single statement is still one statement.
  const char* accepted[] = {
      "SELECT * FROM user;",
      "SELECT * FROM user; -- the end",
      "SELECT * FROM user /* c */;\n",
  };
  for (const auto& [name, read] : readers()) {
    for (const char* sql : refused) {
      EXPECT_FALSE(read(sql)) << name << ": " << sql;
      // The refusal must carry the connection's specific one-statement error text, not just any
      // failure.
      EXPECT_NE(db_.last_error().find("查询只能是一条语句"_gbk), std::string::npos)
          << name << ": " << sql << " -> " << db_.last_error();
    }
    for (const char* sql : accepted) EXPECT_TRUE(read(sql)) << name << ": " << sql;
  }
  // A table name is a statement's tail too.
  RecordSet table;
  // The table name is placed into a statement, so a semicolon in it must be refused like any other
  // tail.
  EXPECT_FALSE(db_.open_table(table, "user; DELETE FROM user"));
  // No refused text deleted or inserted a row.
  EXPECT_EQ(count_rows(), all);
}

TEST_F(HostileValuesTest, ZeroBytesAndTrailingGarbageEndTheCall) {
  Watchdog watchdog;
  const long all = count_rows();
  // The five readers plus execute_sql and execute_batch make seven paths, each given all six
  // texts.
  auto paths = readers();
  paths.emplace_back("execute_sql", [this](const SqlText& sql) { return db_.execute_sql(sql); });
  paths.emplace_back("execute_batch", [this](const SqlText& sql) {
    // The valid statement runs first, so a failure on the second must still leave the connection
    // clean.
    std::vector<SqlText> batch = {"SELECT 1", sql};
    return db_.execute_batch(batch);
  });
  // Texts cut by a zero byte at the end, alone, inside a statement and after a semicolon, then two
  // with an unbalanced tail.
  const std::string texts[] = {
      std::string("SELECT 1 ORDER BY 1\0", 20),
      std::string("\0", 1),
      std::string("DELETE FROM user\0 WHERE id=4", 28),
      std::string("SELECT 1;\0DELETE FROM user", 26),
      "SELECT 1; )",
      "SELECT 1; '",
  };
  for (const auto& [name, run] : paths) {
    for (std::size_t i = 0; i < std::size(texts); ++i) {
      std::string what = name + " of text " + std::to_string(i);
      EXPECT_FALSE(watchdog.run(what, [&] { return run(texts[i]); })) << what;
      // Whatever path failed, no transaction is left open, and the next line shows the connection
      // still runs a plain query.
      EXPECT_EQ(db_.transaction_level(), 0) << what;
      EXPECT_TRUE(watchdog.run(what, [&] { return db_.execute_sql("SELECT 1"); })) << what;
    }
  }
  // Neither DELETE text ran, even partly, since no row is gone.
  EXPECT_EQ(count_rows(), all);
}

}  // namespace
}  // namespace lumora::db
