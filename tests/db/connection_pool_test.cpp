/*
 * Exercises ConnectionPool on the SQLite database prepared by DataDbTest. It covers initialization
 * defaults and refused re-initialization, lending numbered slots, checked release, growing after a
 * borrower has waited through its tries, and `pool_check` after the database file disappears and
 * returns. A borrower calls `pool_acquire` into a DbConnection, which records its `pool_slot`.
 * That slot number is what `pool_release` takes back, and `set_acquire_wait` sets how many tries a
 * borrower makes and how many milliseconds lie between them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "db/connection_pool.h"
#include "db_test_support.h"
#include "json/json_document.h"

namespace lumora::db {
namespace {

using json::JsonDocument;
using json::RootKind;
using testing::DataDbTest;

TEST_F(DataDbTest, PoolDefaultsForZero) {
  ConnectionPool pool;
  // With all zeros the pool opens 20 connections and allows 50, and the check interval is 7200 s.
  // The return value is the number opened, and slots are numbered from 1, so the last opened is
  // 20.
  EXPECT_EQ(pool.pool_init(connection_text(), 0, 0, 0), 20);
  EXPECT_EQ(pool.connection_count(), 20u);
  EXPECT_EQ(pool.free_count(), 20u);
  EXPECT_EQ(pool.maximum(), 50);
  EXPECT_EQ(pool.last_opened_slot(), 20);
  EXPECT_EQ(pool_check_interval_s(), 7200);

  ConnectionPool broken;
  // A database file that does not exist opens no connection, so init returns 0 and nothing is
  // free.
  EXPECT_EQ(broken.pool_init(sqlite_connection_text((folder_.path() / "gone.db").string()), 3), 0);
  EXPECT_EQ(broken.free_count(), 0u);
}

TEST_F(DataDbTest, LentConnectionsCarryTheirSlotAndReleaseIsChecked) {
  ConnectionPool pool;
  // Arguments are the initial and the maximum count. Equal values keep the pool from growing.
  ASSERT_EQ(pool.pool_init(connection_text(), 2, 2), 2);
  pool.set_acquire_wait(2, 10);
  DbConnection first, second, third;
  ASSERT_TRUE(pool.pool_acquire(first));
  ASSERT_TRUE(pool.pool_acquire(second));
  EXPECT_EQ(first.pool_slot(), 1);
  EXPECT_EQ(second.pool_slot(), 2);
  EXPECT_TRUE(first.execute_sql("SELECT 1"));
  EXPECT_FALSE(pool.pool_acquire(third));  // none free and no room to grow

  // Slot 0, negative slots and slots beyond the count are ignored, so the free count stays at 0.
  for (int bad : {0, -1, 3, 99}) pool.pool_release(bad);
  EXPECT_EQ(pool.free_count(), 0u);
  pool.pool_release(2);
  pool.pool_release(2);  // a second release of the same slot is ignored
  EXPECT_EQ(pool.free_count(), 1u);
  // The slot just freed is the one lent again.
  ASSERT_TRUE(pool.pool_acquire(third));
  EXPECT_EQ(third.pool_slot(), 2);
  EXPECT_FALSE(pool.pool_acquire(third));
}

TEST_F(DataDbTest, ASecondInitIsRefusedSoNoSlotIsLentTwice) {
  ConnectionPool pool;
  ASSERT_EQ(pool.pool_init(connection_text(), 2, 2, 60), 2);
  pool.set_acquire_wait(1, 1);
  DbConnection held;
  ASSERT_TRUE(pool.pool_acquire(held));

  // A second init while the pool is open returns 0 and changes nothing. The count, free count,
  // maximum and the 60 s interval stay as the first init set them.
  EXPECT_EQ(pool.pool_init(connection_text(), 3, 3, 90), 0);
  EXPECT_EQ(pool.connection_count(), 2u);
  EXPECT_EQ(pool.free_count(), 1u);
  EXPECT_EQ(pool.maximum(), 2);
  EXPECT_EQ(pool_check_interval_s(), 60);
  // What the pool still lends is another connection than the one held.
  std::vector<DbConnection> lent;
  // Drains the pool: only the one connection not held by the test remains to lend.
  for (DbConnection c; pool.pool_acquire(c);) lent.push_back(c);
  ASSERT_EQ(lent.size(), 1u);
  EXPECT_NE(lent[0].pool_slot(), held.pool_slot());
  EXPECT_NE(lent[0].handle(), held.handle());

  // Closed, the pool can be built again.
  pool.pool_close();
  // After `pool_close` a new init with other sizes succeeds.
  EXPECT_EQ(pool.pool_init(connection_text(), 3, 3), 3);
  EXPECT_EQ(pool.free_count(), 3u);
}

TEST_F(DataDbTest, TheTwentyFirstBorrowerWaitsThenGetsANewConnection) {
  ConnectionPool pool;
  ASSERT_EQ(pool.pool_init(connection_text(), 20, 50), 20);
  constexpr int kTries = 10, kIntervalMs = 30;
  pool.set_acquire_wait(kTries, kIntervalMs);

  std::mutex mutex;
  std::condition_variable all_done;
  int finished = 0;
  std::vector<int> slots(21, 0);
  std::vector<std::chrono::milliseconds> waited(21);
  std::vector<std::thread> threads;
  // Twenty-one borrowers against 20 initial connections. None releases before all have one, so the
  // last cannot reuse a slot and must wait out its tries before the pool grows.
  for (int i = 0; i < 21; ++i) {
    threads.emplace_back([&, i] {
      DbConnection connection;
      auto start = std::chrono::steady_clock::now();
      bool ok = pool.pool_acquire(connection);
      waited[i] = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
      if (ok && connection.execute_sql("SELECT count(*) FROM user"))
        slots[i] = connection.pool_slot();
      // Every borrower holds its connection until all 21 have one.
      std::unique_lock lock(mutex);
      ++finished;
      all_done.notify_all();
      // Threads that failed also count as finished, so the wait cannot hang on them.
      all_done.wait(lock, [&] { return finished == 21; });
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<int> distinct(slots.begin(), slots.end());
  EXPECT_EQ(distinct.size(), 21u);
  // A 0 slot would mean a failed acquire or query; none is allowed.
  EXPECT_EQ(distinct.count(0), 0u);
  EXPECT_EQ(*distinct.rbegin(), 21);
  EXPECT_EQ(pool.connection_count(), 21u);
  int index_of_21 = static_cast<int>(std::find(slots.begin(), slots.end(), 21) - slots.begin());
  // The grown connection's borrower waited at least 80% of 10 tries times 30 ms, i.e. 240 ms,
  // leaving slack for timers.
  EXPECT_GE(waited[index_of_21].count(), kTries * kIntervalMs * 8 / 10);
}

TEST_F(DataDbTest, AReleaseWakesAWaitingBorrower) {
  ConnectionPool pool;
  ASSERT_EQ(pool.pool_init(connection_text(), 1, 1), 1);
  // Up to 10 tries 500 ms apart. The releaser gives back the only slot after about 50 ms, well
  // within that.
  pool.set_acquire_wait(10, 500);
  DbConnection held;
  ASSERT_TRUE(pool.pool_acquire(held));
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pool.pool_release(held.pool_slot());
  });
  DbConnection waiting;
  EXPECT_TRUE(pool.pool_acquire(waiting));
  EXPECT_EQ(waiting.pool_slot(), 1);
  releaser.join();
}

TEST_F(DataDbTest, PoolCheckReopensAfterTheFileCameBack) {
  ConnectionPool pool;
  ASSERT_EQ(pool.pool_init(connection_text(), 2, 2), 2);
  pool.set_acquire_wait(1, 1);
  {
    DbConnection c;
    ASSERT_TRUE(pool.pool_acquire(c));
    JsonDocument record;
    record.SetInt("uid", 1);
    // In this fixture the first insert gets id 4.
    ASSERT_EQ(c.save_record("user", record), 4);
    pool.pool_release(c.pool_slot());
  }
  // Closes the fixture's own connection before the file is moved away.
  db_.close_connection();

  auto away = folder_.path() / "data.db.away";
  std::filesystem::rename(db_path_, away);
  // `pool_check` runs with the file missing. A connection can still be lent, but queries on it
  // fail.
  pool.pool_check();  // the file is gone: the connections cannot open again
  {
    DbConnection c;
    ASSERT_TRUE(pool.pool_acquire(c));
    EXPECT_FALSE(c.execute_sql("SELECT * FROM user"));
    pool.pool_release(c.pool_slot());
  }
  EXPECT_FALSE(std::filesystem::exists(db_path_));  // nothing was created in its place

  std::filesystem::rename(away, db_path_);
  pool.pool_check();
  // Each round takes both slots, so both reopened connections must see the row saved before the
  // file left.
  for (int i = 0; i < 2; ++i) {
    DbConnection a, b;
    ASSERT_TRUE(pool.pool_acquire(a));
    ASSERT_TRUE(pool.pool_acquire(b));
    JsonDocument rows(RootKind::array);
    EXPECT_EQ(a.query_rows("SELECT * FROM user", rows), 1) << a.last_error();
    EXPECT_EQ(b.query_rows("SELECT * FROM user", rows), 1) << b.last_error();
    pool.pool_release(a.pool_slot());
    pool.pool_release(b.pool_slot());
  }
}

TEST_F(DataDbTest, PoolCheckLeavesSoundConnectionsOpen) {
  ConnectionPool pool;
  ASSERT_EQ(pool.pool_init(connection_text(), 3, 3), 3);
  DbConnection c;
  ASSERT_TRUE(pool.pool_acquire(c));
  ASSERT_TRUE(c.begin_transaction());
  pool.pool_check();
  EXPECT_EQ(c.transaction_level(), 1);  // a lent connection is not re-opened under its borrower
  EXPECT_TRUE(c.commit_transaction());
  pool.pool_release(c.pool_slot());
  // After the release all three connections are free again.
  EXPECT_EQ(pool.free_count(), 3u);
  pool.pool_close();
  EXPECT_EQ(pool.connection_count(), 0u);
  // The DbConnection the test released earlier reports closed once the pool is closed.
  EXPECT_FALSE(c.is_open());
}

}  // namespace
}  // namespace lumora::db
