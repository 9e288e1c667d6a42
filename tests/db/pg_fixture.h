#pragma once
// Fixture for tests that need PostgreSQL: reads TALLOW_TEST_DATABASE_URL (a missing URL
// fails the test), applies db/schema.sql, empties every table and opens the process pool.
// Test processes may run side by side against one database, so each test holds an
// advisory lock from set-up to tear-down.
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <pqxx/pqxx>

#include "db/pool.h"

namespace tallow::testing {

inline std::string testDatabaseURL() {
  const char* url = std::getenv("TALLOW_TEST_DATABASE_URL");
  return url ? std::string(url) : std::string();
}

inline std::string readSchema() {
  std::ifstream in(std::string(TALLOW_SOURCE_DIR) + "/db/schema.sql");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void applySchema(pqxx::connection& c) {
  pqxx::nontransaction tx(c);
  tx.exec("SET client_min_messages = warning");
  tx.exec(readSchema());
}

class PgTest : public ::testing::Test {
 protected:
  // Any constant shared by all database test processes.
  static constexpr long long kLockKey = 0x7a11'0d6b;

  void SetUp() override {
    url_ = testDatabaseURL();
    ASSERT_FALSE(url_.empty()) << "TALLOW_TEST_DATABASE_URL is not set";
    admin_ = std::make_unique<pqxx::connection>(url_);
    {
      pqxx::nontransaction tx(*admin_);
      tx.exec("SELECT pg_advisory_lock(" + std::to_string(kLockKey) + ")");
      tx.exec("SET TimeZone = 'UTC'");
    }
    applySchema(*admin_);
    {
      pqxx::nontransaction tx(*admin_);
      auto tables = tx.exec(
          "SELECT string_agg(quote_ident(tablename), ', ') FROM pg_tables WHERE schemaname = 'public'");
      if (!tables[0][0].is_null()) tx.exec("TRUNCATE " + tables[0][0].as<std::string>() + " CASCADE");
    }
    db::ResetPoolForTesting();
    if (openPool_) {
      auto r = db::InitPool(url_, 4);
      ASSERT_TRUE(r.has_value()) << r.error().message;
    }
  }

  void TearDown() override {
    db::ResetPoolForTesting();
    admin_.reset();  // closing the session releases the advisory lock
  }

  // Runs SQL on the test's own connection (outside the pool), for set-up and checks.
  pqxx::result sql(const std::string& q) {
    pqxx::nontransaction tx(*admin_);
    return tx.exec(q);
  }
  template <class... Args>
  pqxx::result sqlp(const std::string& q, Args&&... args) {
    pqxx::nontransaction tx(*admin_);
    return tx.exec_params(q, std::forward<Args>(args)...);
  }

  std::string url_;
  bool openPool_ = true;
  std::unique_ptr<pqxx::connection> admin_;
};

}  // namespace tallow::testing
