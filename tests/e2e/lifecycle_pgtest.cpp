// The real tallowd with PostgreSQL and Redis: both start lines, then a clean stop.
#include <signal.h>

#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace tallow::e2e {
namespace {

// Needs live PostgreSQL and Redis URLs from the test's environment; when either is unset or empty,
// ASSERT fails the test rather than skipping it.
TEST(StartWithServices, DatabaseAndRedisGiveTheirStartLines) {
  const char* dbURL = std::getenv("TALLOW_TEST_DATABASE_URL");
  const char* redisURL = std::getenv("TALLOW_TEST_REDIS_URL");
  ASSERT_TRUE(dbURL && *dbURL) << "TALLOW_TEST_DATABASE_URL is not set";
  ASSERT_TRUE(redisURL && *redisURL) << "TALLOW_TEST_REDIS_URL is not set";
  auto d = Daemon::startWithEnv({{"DATABASE_URL", dbURL}, {"REDIS_URL", redisURL}, {"DB_POOL_MAX", "3"}});
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->waitForPort()) << d->transcript();
  // A 0 ms wait only searches lines already collected, so the pool line must have been logged by
  // the time the port accepts.
  auto pool = d->waitForLog("database pool initialized", 0ms);
  ASSERT_TRUE(pool) << d->transcript();
  EXPECT_EQ((*pool)["pool_max"], 3);
  auto msgs = d->messages();
  // A count of zero shows that Redis was neither reported missing nor failed to start publishing.
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "REDIS_URL not set, event publishing disabled"), 0);
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "event publisher initialization failed, continuing without events"),
            0);
  d->signal(SIGTERM);
  EXPECT_EQ(d->waitExit(), 0) << d->transcript();
}

}  // namespace
}  // namespace tallow::e2e
