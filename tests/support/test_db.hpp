#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "database/db.hpp"
#include "support/temp_dir.hpp"

namespace pricing::testing {

// A fresh database with the schema in a folder of its own, closed at the end of the test.
class TestDatabase {
 public:
  explicit TestDatabase(std::chrono::milliseconds busyTimeout = database::kBusyTimeout);
  ~TestDatabase();
  database::Database& db() { return *db_; }
  std::string path() const { return (dir_.path() / "goods_pricing.db").string(); }
  // Runs SQL directly (for rows that only an outside write can make); fails the test on error.
  void sql(const std::string& statement);
  int64_t scalar(const std::string& query);

 private:
  TempDir dir_;
  std::shared_ptr<database::Database> db_;
};

}  // namespace pricing::testing
