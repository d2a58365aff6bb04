/*
 * Opens a database file in a private folder, creates the tables, and gives tests direct SQL access
 * whose errors fail the test. The destructor closes the connection before the folder member is
 * destroyed.
 */
#include "support/test_db.hpp"

#include <gtest/gtest.h>

namespace pricing::testing {

TestDatabase::TestDatabase(std::chrono::milliseconds busyTimeout)
    : db_(std::make_shared<database::Database>((dir_.path() / "goods_pricing.db").string(), busyTimeout)) {
  auto st = database::createTables(*db_);
  EXPECT_TRUE(st) << (st ? "" : st.error().message());
}

TestDatabase::~TestDatabase() { (void)db_->close(); }

void TestDatabase::sql(const std::string& statement) {
  auto st = db_->execScript(statement);
  ASSERT_TRUE(st) << st.error().message();
}

int64_t TestDatabase::scalar(const std::string& query) {
  // A query with no row gives 0; a row whose first column yields no value gives -1.
  int64_t v = 0;
  auto st = db_->query(query, {}, [&](const database::Row& row) -> Status {
    v = row.int64(0).value_or(-1);
    return {};
  });
  EXPECT_TRUE(st) << (st ? "" : st.error().message());
  return v;
}

}  // namespace pricing::testing
