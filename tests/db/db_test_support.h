#pragma once
// A temporary folder holding a fresh data.db, removed afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>

#include "db/data_file.h"
#include "db/db_connection.h"

namespace lumora::db {

// Failures show a statement as the text SQLite received.
inline void PrintTo(const SqlText& sql, std::ostream* out) {
  *out << '"' << sql.utf8() << '"';
}

}  // namespace lumora::db

namespace lumora::db::testing {

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "lumora-db-XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    if (made) path_ = made;
  }
  ~TempFolder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Runs calls on the calling thread and ends the test program when one of
// them has not returned within the limit: a hang (a statement loop, a lock
// never given back) shows as the named call instead of a stuck run.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::milliseconds limit = std::chrono::seconds(1))
      : limit_(limit), thread_([this] { watch(); }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  template <typename Call>
  auto run(std::string_view what, Call&& call) {
    arm(what);
    struct Disarm {
      Watchdog* dog;
      ~Disarm() { dog->disarm(); }
    } disarm{this};
    return call();
  }

 private:
  void arm(std::string_view what) {
    {
      std::lock_guard lock(mutex_);
      what_ = std::string(what);
      deadline_ = std::chrono::steady_clock::now() + limit_;
      armed_ = true;
    }
    changed_.notify_all();
  }
  void disarm() {
    std::lock_guard lock(mutex_);
    armed_ = false;
  }
  void watch() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
      if (!armed_) {
        changed_.wait(lock);
        continue;
      }
      auto deadline = deadline_;
      if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && armed_ &&
          deadline_ == deadline) {
        std::fprintf(stderr, "watchdog: still running after %lld ms: %s\n",
                     static_cast<long long>(limit_.count()), what_.c_str());
        std::fflush(stderr);
        std::abort();
      }
    }
  }

  std::chrono::milliseconds limit_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string what_;
  std::chrono::steady_clock::time_point deadline_{};
  bool armed_ = false;
  bool stop_ = false;
  std::thread thread_;
};

// A fresh data.db in its own folder, and one connection open on it.
class DataDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder_.path().empty());
    db_path_ = (folder_.path() / "data.db").string();
    ASSERT_TRUE(ensure_data_db(db_path_));
    ASSERT_TRUE(db_.open_sqlite(db_path_)) << db_.last_error();
  }

  std::string connection_text() const { return sqlite_connection_text(db_path_); }

  TempFolder folder_;
  std::string db_path_;
  DbConnection db_;
};

}  // namespace lumora::db::testing
