// Seeded fuzz of the data store's statements: values of random bytes,
// invalid GBK lead bytes, quotes, ";", "--" and zero bytes go through every
// builder and every where-clause template of the data store, against a real
// data.db. A model of the table says what each call must find, change or
// delete; the file itself is read back with the raw SQLite API.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "db/db_connection.h"
#include "db/sql_text.h"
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

// A fixed seed makes every run perform the same operations, and each trace names the seed and the
// operation number.
constexpr std::uint32_t kSeed = 20240501;
constexpr int kOperations = 2500;

// One row of `user` as the file holds it (texts in UTF-8).
struct Row {
  // Texts are held after gbk_to_utf8, so they compare equal to the text columns that read_file
  // gets back from SQLite.
  std::int64_t uid = 0;
  std::string group, key, data;
  bool operator==(const Row&) const = default;
};

using Table = std::map<std::int64_t, Row>;

// Produces hostile GBK-side values from its own generator, separate from the one that picks
// operations.
class ValueMaker {
 public:
  explicit ValueMaker(std::uint32_t seed) : random_(seed) {}

  // Returns a value in 0..n-1; n must be positive.
  int below(int n) { return static_cast<int>(random_() % static_cast<std::uint32_t>(n)); }

  // 0x81 plus 0..0x7D gives a byte in 0x81..0xFE, the GBK lead-byte range, placed where no valid
  // trail byte follows.
  std::string lead_byte() { return std::string(1, static_cast<char>(0x81 + below(0x7E))); }

  // Joins zero to four parts, each a listed piece, one to four random bytes, a lead byte and a
  // quote, or a piece and a lead byte; the result can be empty.
  std::string value() {
    static const std::vector<std::string> pieces = {
        "'",
        "''",
        ";",
        "--",
        "/*",
        "*/",
        std::string(1, '\0'),
        "\\",
        " OR 1=1",
        "' OR '1'='1",
        "'); DELETE FROM user; --",
        "運誠錦"_gbk,
        "k",
        "conf",
        "%",
        "\"",
        "\n",
        "x'||'",
        "?",
    };
    std::string out;
    for (int n = below(5); n > 0; --n) {
      switch (below(4)) {
        case 0:
          out += pieces[below(static_cast<int>(pieces.size()))];
          break;
        case 1:
          for (int b = 1 + below(4); b > 0; --b) out.push_back(static_cast<char>(below(256)));
          break;
        case 2:
          out += lead_byte() + "'";  // an invalid lead byte before a quote
          break;
        default:
          out += pieces[below(static_cast<int>(pieces.size()))] + lead_byte();
      }
    }
    // One time in three a lone lead byte ends the value, so it has no trail byte at all.
    if (below(3) == 0) out += lead_byte();  // an invalid lead byte at the end
    return out;
  }

 private:
  std::mt19937 random_;
};

// The data store's where clauses for (uid, key, group), and which rows each selects.
struct Where {
  // Built by format_sql from the raw GBK key and group.
  SqlText sql;
  // Applies the same test to the model, comparing against the UTF-8 forms k and g.
  std::function<bool(const Row&)> selects;
};

// Cases 1, 5 and 6 fix the group to 'conf' and ignore the group argument; case 2 uses only uid,
// and case 5 uses no argument.
Where where_clause(int which, std::int64_t uid, const std::string& key, const std::string& group) {
  const std::string k = text::gbk_to_utf8(key), g = text::gbk_to_utf8(group);
  switch (which) {
    case 0:
      return {format_sql("uid={1} and key_='{2}' and group_='{3}'", uid, key, group),
              [=](const Row& r) { return r.uid == uid && r.key == k && r.group == g; }};
    case 1:
      return {format_sql("uid={1} and group_='conf' and key_='{2}'", uid, key),
              [=](const Row& r) { return r.uid == uid && r.group == "conf" && r.key == k; }};
    case 2:
      return {format_sql("uid={1}", uid), [=](const Row& r) { return r.uid == uid; }};
    case 3:
      return {format_sql("uid={1} and group_='{2}'", uid, group),
              [=](const Row& r) { return r.uid == uid && r.group == g; }};
    case 4:
      return {format_sql("uid={1} and group_='{2}' and key_='{3}'", uid, group, key),
              [=](const Row& r) { return r.uid == uid && r.group == g && r.key == k; }};
    case 5:
      return {format_sql("group_='conf'"), [](const Row& r) { return r.group == "conf"; }};
    case 6:
      return {format_sql("group_='conf' and key_='{1}'", key),
              [=](const Row& r) { return r.group == "conf" && r.key == k; }};
    case 7:
      return {format_sql("group_='{1}'", group), [=](const Row& r) { return r.group == g; }};
    default:
      return {format_sql("group_='{1}' and key_='{2}'", group, key),
              [=](const Row& r) { return r.group == g && r.key == k; }};
  }
}
// Must equal the number of cases, 0..8, so that below(kWhereClauses) can reach the default case.
constexpr int kWhereClauses = 9;

// The model's answer: the ids of every row the predicate accepts.
std::set<std::int64_t> selected(const Table& table, const Where& where) {
  std::set<std::int64_t> ids;
  for (const auto& [id, row] : table)
    if (where.selects(row)) ids.insert(id);
  return ids;
}

std::set<std::int64_t> ids_of(const JsonDocument& rows) {
  std::set<std::int64_t> ids;
  for (std::size_t i = 0; i < rows.SizeAt(""); ++i)
    ids.insert(rows.GetInt64(std::to_string(i) + "/id"));
  return ids;
}

// The file as another SQLite connection reads it.
Table read_file(const std::string& path, std::set<std::string>& tables) {
  // Opened read-only through a separate connection, so it sees what the store has written to the
  // file, not the store's own connection state.
  Table table;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << path;
    sqlite3_close(db);
    return table;
  }
  auto column_text = [](sqlite3_stmt* s, int c) {
    const char* text = reinterpret_cast<const char*>(sqlite3_column_text(s, c));
    // Uses the byte count rather than a terminating zero, so values with embedded zero bytes
    // compare whole.
    return std::string(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(s, c)));
  };
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, "SELECT id, uid, group_, key_, data FROM user", -1, &s, nullptr);
  while (sqlite3_step(s) == SQLITE_ROW) {
    table[sqlite3_column_int64(s, 0)] = {sqlite3_column_int64(s, 1), column_text(s, 2),
                                         column_text(s, 3), column_text(s, 4)};
  }
  sqlite3_finalize(s);
  // Lists every schema name, so the test sees that no value created or dropped a table, index or
  // other schema object.
  sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master", -1, &s, nullptr);
  tables.clear();
  while (sqlite3_step(s) == SQLITE_ROW) tables.insert(column_text(s, 0));
  sqlite3_finalize(s);
  sqlite3_close(db);
  return table;
}

TEST_F(DataDbTest, HostileValuesThroughEveryBuilderChangeOnlyTheRowsTheyName) {
  // Every store call runs under the watchdog, which aborts the run with the operation's name if a
  // call lasts past the default one second.
  Watchdog watchdog;
  ValueMaker make(kSeed);
  // A second generator picks operations, uids and pool entries, so these choices do not shift
  // make's value stream.
  std::mt19937 pick(kSeed + 1);
  auto below = [&](int n) { return static_cast<int>(pick() % static_cast<std::uint32_t>(n)); };
  // Values come back often, so that finds, updates and deletes hit rows.
  std::vector<std::string> pool = {"conf", "k"};
  // The pool holds "conf", "k" and 14 generated values, 16 in all.
  for (int i = 0; i < 14; ++i) pool.push_back(make.value());
  // Four times in five a pooled value is reused, so where clauses match rows that exist; a fresh
  // value rarely matches anything.
  auto any_value = [&] { return below(5) == 0 ? make.value() : pool[below(int(pool.size()))]; };
  // Only uids 1 to 3 are used, so uid conditions often match.
  auto any_uid = [&] { return std::int64_t{1 + below(3)}; };

  Table model;
  int inserted = 0, updated = 0, deleted = 0, found = 0;
  for (int op = 0; op < kOperations; ++op) {
    SCOPED_TRACE("operation " + std::to_string(op) + " (seed " + std::to_string(kSeed) + ")");
    std::string what = "operation " + std::to_string(op);
    // kind 0..2 inserts (30%), 3..4 updates (20%), 5..8 reads (40%) and 9 deletes (10%); an empty
    // model always inserts, because update needs a row.
    int kind = below(10);
    if (kind < 3 || model.empty()) {
      // Insert through build_insert_sql.
      JsonDocument record;
      record.SetInt64("uid", any_uid());
      record.SetText("group_", any_value());
      record.SetText("key_", any_value());
      record.SetText("data", make.value());
      // The expected row is read back from the same document and converted to UTF-8.
      Row row{record.GetInt64("uid"), text::gbk_to_utf8(record.GetText("group_")),
              text::gbk_to_utf8(record.GetText("key_")), text::gbk_to_utf8(record.GetText("data"))};
      std::string error;
      // A record without an id is inserted; the returned id must be positive and not yet in the
      // model.
      std::int64_t id =
          watchdog.run(what, [&] { return db_.save_record("user", record, 0, &error); });
      ASSERT_GT(id, 0) << error;
      ASSERT_EQ(model.count(id), 0u);
      model[id] = row;
      ++inserted;
    } else if (kind < 5) {
      // Update through build_update_sql, on a row the model holds.
      auto it = std::next(model.begin(), below(int(model.size())));
      JsonDocument record;
      // With id set, save_record updates that row and must return the same id.
      record.SetInt64("id", it->first);
      record.SetText("data", make.value());
      if (below(2)) record.SetText("key_", any_value());
      std::string error;
      std::int64_t id =
          watchdog.run(what, [&] { return db_.save_record("user", record, 0, &error); });
      ASSERT_EQ(id, it->first) << error;
      it->second.data = text::gbk_to_utf8(record.GetText("data"));
      // key_ changes only when it was set, and group_ and uid keep their values.
      if (record.ExistsAt("key_")) it->second.key = text::gbk_to_utf8(record.GetText("key_"));
      ++updated;
    } else if (kind < 9) {
      // Each reader through build_select_sql and a where clause.
      Where where = where_clause(below(kWhereClauses), any_uid(), any_value(), any_value());
      std::set<std::int64_t> want = selected(model, where);
      // The order is by data, which can hold any bytes; only counts and id sets are compared, so
      // row order is never checked.
      SqlText select = build_select_sql("user", where.sql, "order by data");
      JsonDocument rows(RootKind::array);
      ASSERT_EQ(watchdog.run(what, [&] { return db_.query_rows(select, rows); }),
                static_cast<long>(want.size()))
          << db_.last_error() << "\n"
          << select.utf8();
      EXPECT_EQ(ids_of(rows), want);
      JsonDocument first;
      bool one = watchdog.run(what, [&] { return db_.query_first(select, first); });
      // query_first succeeds exactly when some row matches, and the row it returns must be one of
      // them.
      EXPECT_EQ(one, !want.empty());
      if (one) {
        EXPECT_EQ(want.count(first.GetInt64("id")), 1u);
      }
      PagedRecordSet paged;
      // A paged set with 7 rows per page must report the same total.
      ASSERT_TRUE(watchdog.run(what, [&] { return db_.open_paged(paged, select, 7); }));
      EXPECT_EQ(paged.record_count(), static_cast<long>(want.size()));
      // Counts reads that matched at least one row, for the check after the loop.
      found += want.empty() ? 0 : 1;
    } else {
      // Delete through build_delete_sql.
      Where where = where_clause(below(kWhereClauses), any_uid(), any_value(), any_value());
      std::set<std::int64_t> want = selected(model, where);
      SqlText statement = build_delete_sql("user", where.sql);
      // Starts at -1 so that a call which never sets it fails the count check.
      std::int64_t affected = -1;
      ASSERT_TRUE(watchdog.run(
          what, [&] { return db_.execute_sql(statement, false, nullptr, nullptr, &affected); }))
          << db_.last_error() << "\n"
          << statement.utf8();
      // The deleted row count must equal the model's match count, and only those rows leave the
      // model.
      ASSERT_EQ(affected, static_cast<std::int64_t>(want.size())) << statement.utf8();
      for (std::int64_t id : want) model.erase(id);
      deleted += static_cast<int>(want.size());
    }
    // After operations 249, 499 and every 250th after that, and after the last one, the file must
    // equal the model and hold only user and sqlite_sequence.
    if (op % 250 == 249 || op == kOperations - 1) {
      std::set<std::string> tables;
      ASSERT_EQ(read_file(db_path_, tables), model);
      ASSERT_EQ(tables, (std::set<std::string>{"sqlite_sequence", "user"}));
    }
  }
  // The run reached every kind of change, with rows to find and to delete.
  EXPECT_GT(inserted, 0);
  EXPECT_GT(updated, 0);
  EXPECT_GT(deleted, 0);
  EXPECT_GT(found, 0);
}

}  // namespace
}  // namespace lumora::db
