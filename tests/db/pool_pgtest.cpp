/*
 * Tests the process-wide connection pool against a live PostgreSQL, with the fixture's pool
 * opening turned off so each test opens its own through InitPool or Pool::Open. Backends are
 * killed over the fixture's separate admin connection. This checks that dead idle connections are
 * replaced, that a connection lost mid-lease fails only that call, and that a statement cut off
 * mid-run returns an error. Other tests cover one-time initialisation, URL and size parsing, the
 * acquire timeout, closing with waiters, and applying the schema again.
 */
#include "db/pool.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/detail/pg.h"
#include "db/pg_fixture.h"

// libpqxx 6.4 drops the client library's result when the connection dies while a statement
// runs (it fails to read the connection's encoding before taking ownership), a few KiB per
// lost connection. Only the test that kills a backend mid-statement reaches that path.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpq.so.5\n"; }

namespace tallow::db {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class PoolTest : public testing::PgTest {
 protected:
  // SetUp reads openPool_, so it is cleared in the constructor, which runs before SetUp.
  PoolTest() { openPool_ = false; }

  // Asks the server for the backend's process id, which identifies the physical connection across
  // leases.
  static int backendPid(Pool::Lease& lease) {
    pqxx::nontransaction tx(lease.connection().conn);
    return tx.exec("SELECT pg_backend_pid()")[0][0].as<int>();
  }
  void terminate(int pid) {
    // The timeout makes the call wait until the backend is gone.
    sql("SELECT pg_terminate_backend(" + std::to_string(pid) + ", 5000)");
  }
  // Runs a prepared SELECT 1 through the shared execution path. It reaches the pool as
  // repositories do, so it throws when no pool is open.
  static Result<int> selectOne() {
    static const detail::Statement kOne{"test_select_one", "SELECT 1"};
    auto r = detail::execPrepared(kOne);
    if (!r) return fail(r.error());
    return (*r)[0][0].as<int>();
  }
};

TEST_F(PoolTest, GetPoolWithoutPoolThrowsTheFixedText) {
  try {
    GetPool();
    FAIL() << "GetPool returned without an open pool";
  } catch (const PoolNotInitialized& e) {
    EXPECT_STREQ(e.what(), "db: pool not initialized, call InitPool first");
  }
  // Repositories reach the pool the same way, so they raise the same failure.
  EXPECT_THROW((void)selectOne(), PoolNotInitialized);
}

TEST_F(PoolTest, SecondInitKeepsTheFirstPool) {
  ASSERT_TRUE(InitPool(url_, 3).has_value());
  // The second call reports success yet keeps the first pool, as its maximum of 3 shows.
  auto again = InitPool("postgres://nobody@127.0.0.1:1/none?sslmode=disable", 9);
  EXPECT_TRUE(again.has_value());
  EXPECT_EQ(GetPool()->Stats().MaxConns, 3u);
  auto one = selectOne();
  ASSERT_TRUE(one.has_value()) << one.error().message;
  EXPECT_EQ(*one, 1);
}

TEST_F(PoolTest, UnreachableDatabaseLeavesNoPoolAndInitRunsOnlyOnce) {
  // Port 1 with a connect timeout makes the connection fail fast. A failed init leaves no pool and
  // still counts as the one run.
  auto r = InitPool("postgres://postgres@127.0.0.1:1/none?sslmode=disable&connect_timeout=2", 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message, StartsWith("ping database: connect: "));
  EXPECT_THROW(GetPool(), PoolNotInitialized);
  // The first outcome stands: a later call does nothing, even with a good URL.
  EXPECT_TRUE(InitPool(url_, 0).has_value());
  EXPECT_THROW(GetPool(), PoolNotInitialized);
}

TEST_F(PoolTest, MalformedURLsFailParsing) {
  struct Case {
    std::string url;
    std::string error;
  } cases[] = {
      {"postgres://h/db?no_such_option=1", "parse database URL: invalid URI query parameter: \"no_such_option\""},
      {"postgres://h/db?pool_max_conns=many", "parse database URL: invalid pool_max_conns \"many\""},
      {"postgres://h/db?pool_max_conns=0", "parse database URL: invalid pool_max_conns \"0\""},
      {"host=h bogus=1", "parse database URL: invalid connection option \"bogus\""},
      {"postgres://h:port/db", "parse database URL: invalid port \"port\""},
      {"host=a,b port=5432,70000", "parse database URL: invalid port \"70000\""},
  };
  for (const auto& c : cases) {
    auto r = Pool::Open(c.url);
    ASSERT_FALSE(r.has_value()) << c.url;
    EXPECT_EQ(r.error().message, c.error) << c.url;
  }
}

TEST_F(PoolTest, SizeLimitsFollowOptionsThenURLThenCores) {
  // hardware_concurrency may return 0, hence the floor of 1.
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  // Adds query parameters correctly whether or not the test URL already has a query.
  const std::string sep = url_.find('?') == std::string::npos ? "?" : "&";
  // The cases trace the rules. With no option and nothing in the URL, the maximum is the larger of
  // 4 and the core count. pool_max_conns=7 in the URL gives 7, and an explicit option of 3
  // overrides the URL. The minimum is 2 in each case except a maximum of 1, where it is 1.
  struct Case {
    std::string url;
    std::size_t option;
    std::size_t max;
    std::size_t min;
  } cases[] = {
      {url_, 0, std::max<std::size_t>(4, cores), 2},
      {url_ + sep + "pool_max_conns=7", 0, 7, 2},
      {url_ + sep + "pool_max_conns=7", 3, 3, 2},
      {url_, 1, 1, 1},
  };
  for (const auto& c : cases) {
    PoolOptions o;
    o.MaxConns = c.option;
    auto p = Pool::Open(c.url, o);
    ASSERT_TRUE(p.has_value()) << c.url << ": " << p.error().message;
    auto st = (*p)->Stats();
    EXPECT_EQ(st.MaxConns, c.max) << c.url;
    EXPECT_EQ(st.MinConns, c.min) << c.url;
    EXPECT_EQ(st.Total, c.min) << "the minimum is opened at start: " << c.url;
    EXPECT_EQ(st.Idle, c.min) << c.url;
  }
  // A non-positive DB_POOL_MAX leaves the default maximum.
  ASSERT_TRUE(InitPool(url_, -5).has_value());
  EXPECT_EQ(GetPool()->Stats().MaxConns, std::max<std::size_t>(4, cores));
}

TEST_F(PoolTest, TerminatedIdleConnectionsAreReplacedBeforeUse) {
  ASSERT_TRUE(InitPool(url_, 2).has_value());
  std::vector<int> pids;
  {
    // Holding both leases at once forces two distinct connections, so two different pids are
    // recorded.
    auto a = GetPool()->Acquire();
    auto b = GetPool()->Acquire();
    ASSERT_TRUE(a && b);
    pids = {backendPid(*a), backendPid(*b)};
  }
  for (int pid : pids) terminate(pid);
  // Both idle connections are dead; the next calls get fresh ones and succeed.
  for (int i = 0; i < 3; ++i) {
    auto one = selectOne();
    ASSERT_TRUE(one.has_value()) << one.error().message;
  }
  auto lease = GetPool()->Acquire();
  ASSERT_TRUE(lease.has_value());
  // A backend pid not in the killed list shows the dead connections were dropped, not reused.
  EXPECT_THAT(pids, ::testing::Not(::testing::Contains(backendPid(*lease))));
}

TEST_F(PoolTest, ConnectionLostDuringUseFailsThatCallOnlyAndIsNotHandedOutAgain) {
  ASSERT_TRUE(InitPool(url_, 1).has_value());
  int killed = 0;
  {
    auto lease = GetPool()->Acquire();
    ASSERT_TRUE(lease.has_value());
    killed = backendPid(*lease);
    terminate(killed);
    bool threw = false;
    try {
      pqxx::nontransaction tx(lease->connection().conn);
      tx.exec("SELECT 1");
    } catch (const pqxx::broken_connection&) {
      threw = true;
      // markBroken keeps the connection from going back to the pool on release, so the total falls
      // to 0 once the lease ends.
      lease->markBroken();
    }
    EXPECT_TRUE(threw);
  }
  EXPECT_EQ(GetPool()->Stats().Total, 0u);
  auto one = selectOne();
  ASSERT_TRUE(one.has_value()) << one.error().message;
  auto lease = GetPool()->Acquire();
  ASSERT_TRUE(lease.has_value());
  EXPECT_NE(backendPid(*lease), killed);
}

TEST_F(PoolTest, StatementOnAConnectionKilledMidLeaseReturnsAnErrorAndTheNextCallWorks) {
  ASSERT_TRUE(InitPool(url_, 1).has_value());
  int pid = 0;
  {
    auto lease = GetPool()->Acquire();
    pid = backendPid(*lease);
  }
  // Kill the backend while the statement runs: the call fails, it does not hang.
  std::thread killer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    terminate(pid);
  });
  // This runs on the pool's only connection, whose pid was recorded above. The killer's 200 ms
  // delay lets the sleep start first.
  auto slow = detail::execParams("SELECT pg_sleep(10)");
  killer.join();
  ASSERT_FALSE(slow.has_value());
  EXPECT_THAT(slow.error().message, StartsWith("connection to the database lost: "));
  auto one = selectOne();
  ASSERT_TRUE(one.has_value()) << one.error().message;
}

TEST_F(PoolTest, ManyConcurrentCallersShareTheMaximumWithoutErrors) {
  ASSERT_TRUE(InitPool(url_, 3).has_value());
  std::atomic<int> failures{0};
  std::atomic<std::size_t> peak{0};
  std::vector<std::thread> threads;
  // 200 threads share a maximum of 3 and wait for leases. The compare-exchange loop keeps the
  // largest total any thread saw, even under concurrent updates.
  for (int t = 0; t < 200; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto r = selectOne();
        if (!r) failures++;
        auto total = GetPool()->Stats().Total;
        std::size_t prev = peak.load();
        while (total > prev && !peak.compare_exchange_weak(prev, total)) {
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(peak.load(), 3u);
}

TEST_F(PoolTest, AcquireGivesUpAfterItsTimeoutWhenEveryConnectionIsLeased) {
  PoolOptions o;
  o.MaxConns = 1;
  o.AcquireTimeout = std::chrono::milliseconds(100);
  auto p = Pool::Open(url_, o);
  ASSERT_TRUE(p.has_value());
  auto held = (*p)->Acquire();
  ASSERT_TRUE(held.has_value());
  auto second = (*p)->Acquire();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message, "acquire connection: no free connection within 100 ms (all 1 in use)");
  // A waiter is woken as soon as a connection comes back.
  std::thread giver([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Assigning over the Result destroys the lease it held, which returns the connection and wakes
    // the waiter.
    held = fail("returned");
  });
  o.AcquireTimeout = std::chrono::seconds(5);
  auto third = (*p)->Acquire();
  giver.join();
  EXPECT_TRUE(third.has_value());
}

TEST_F(PoolTest, CloseWakesWaitersAndLateReturnsAreDropped) {
  ASSERT_TRUE(InitPool(url_, 1).has_value());
  auto pool = GetPool();
  auto held = pool->Acquire();
  ASSERT_TRUE(held.has_value());
  std::thread waiter([&] {
    auto r = pool->Acquire();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "acquire connection: pool closed");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Close wakes the blocked waiter with "pool closed" and removes the global pool, while the local
  // handle still reaches the pool object.
  Close();
  waiter.join();
  EXPECT_THROW(GetPool(), PoolNotInitialized);
  // A lease returned after close is dropped, not kept idle, so the total reaches 0.
  held = fail("returned");
  EXPECT_EQ(pool->Stats().Total, 0u);
}

TEST_F(PoolTest, SchemaAppliesTwiceWithoutError) {
  // The fixture applied it once already.
  EXPECT_NO_THROW(testing::applySchema(*admin_));
  EXPECT_NO_THROW(testing::applySchema(*admin_));
  auto r = sql(
      "SELECT (SELECT count(*) FROM pg_tables WHERE schemaname = 'public'),"
      " (SELECT string_agg(e.enumlabel, ',' ORDER BY e.enumsortorder) FROM pg_enum e"
      "  JOIN pg_type t ON t.oid = e.enumtypid WHERE t.typname = 'task_status'),"
      " (SELECT count(*) FROM pg_trigger t JOIN pg_class c ON c.oid = t.tgrelid"
      "  WHERE c.relname = 'devices' AND NOT t.tgisinternal)");
  // Applying the schema twice more must leave exactly what one application creates: 11 public
  // tables, the four task_status labels in order, and no non-internal trigger on devices.
  EXPECT_EQ(r[0][0].as<int>(), 11);
  EXPECT_EQ(r[0][1].as<std::string>(), "pending,in_progress,completed,failed");
  EXPECT_EQ(r[0][2].as<int>(), 0);
  // Ids come from the database.
  auto id = sql("INSERT INTO devices (serial_number) VALUES ('S') RETURNING id::text");
  // The INSERT gives only the serial, so the 36-character hyphenated UUID comes from the column's
  // default.
  EXPECT_EQ(id[0][0].as<std::string>().size(), 36u);
}

}  // namespace
}  // namespace tallow::db
