/*
 * Unit tests for Manager with an empty Redis URL, so every session lives only in its in-memory
 * map. A ManualClock drives time, which makes idle expiry and activity timestamps exact. Callers
 * keep the session handles they got from Create, and Delete and Cleanup drop only the map's entry.
 * Other tests check that the background cleanup and count tasks run on their own after
 * construction and stop at Close, that an unusable Redis at start-up falls back to local sessions
 * with one warning, and that concurrent use loses nothing.
 */
#include "session/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "redis/redis_test_support.h"

namespace tallow::session {
namespace {

using namespace std::chrono_literals;
using tallow::testing::LogCapture;

// A queued RPC with only the common fields set.
PendingRpc rpc(std::string id, std::string method, nlohmann::json args = nlohmann::json::object(), std::string task = {}) {
  PendingRpc r;
  r.ID = std::move(id);
  r.Method = std::move(method);
  r.Args = std::move(args);
  r.TaskID = std::move(task);
  return r;
}

// Background tasks far in the future unless a test wants them.
ManagerOptions quiet() {
  ManagerOptions o;
  o.CleanupInterval = 1h;
  o.CountInterval = 1h;
  return o;
}

TEST(Manager, CreateGivesFreshV4SessionInTheMap) {
  ManualClock clock;
  Manager m("", clock, quiet());
  auto a = m.Create();
  auto b = m.Create();
  ASSERT_TRUE(a && b);
  // Version-4 UUID layout: the version digit is 4 and the variant digit is one of 8, 9, a or b.
  EXPECT_THAT(a->SessionID, ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_NE(a->SessionID, b->SessionID);
  EXPECT_EQ(a->State, "new");
  EXPECT_TRUE(a->PendingRpcs.empty());
  EXPECT_FALSE(a->LastSentRpc.has_value());
  EXPECT_EQ(a->RpcCount, 0);
  EXPECT_EQ(a->CreatedAt, clock.now());
  EXPECT_EQ(a->LastActivity(), clock.now());
  EXPECT_EQ(m.GetActiveCount(), 2u);
  EXPECT_EQ(m.Get(a->SessionID), a);
}

// After 42 s, a miss changes nothing. A hit moves LastActivity to now and leaves CreatedAt at now
// − 42 s.
TEST(Manager, GetTouchesAndUnknownIdChangesNothing) {
  ManualClock clock;
  Manager m("", clock, quiet());
  auto s = m.Create();
  clock.advance(42s);
  EXPECT_EQ(m.Get("no-such-session"), nullptr);
  EXPECT_EQ(s->LastActivity(), s->CreatedAt);
  EXPECT_EQ(m.GetActiveCount(), 1u);
  ASSERT_EQ(m.Get(s->SessionID), s);
  EXPECT_EQ(s->LastActivity(), clock.now());
  EXPECT_EQ(s->CreatedAt, clock.now() - 42s);
}

// The caller's handle still reads the queued RPC after Delete, and deleting an unknown id is
// harmless.
TEST(Manager, DeleteRemovesOnlyThatSessionAndHoldersKeepTheirRecord) {
  Manager m("", SystemClock::instance(), quiet());
  auto a = m.Create();
  auto b = m.Create();
  a->PendingRpcs.push_back(rpc("id1", "Reboot"));
  m.Delete(a->SessionID);
  m.Delete("never-existed");
  EXPECT_EQ(m.Get(a->SessionID), nullptr);
  EXPECT_EQ(m.Get(b->SessionID), b);
  EXPECT_EQ(a->PendingRpcs.size(), 1u);
}

// Idle 300 s is kept and 301 s is dropped, so only idleness strictly above 300 s expires. fresh is
// touched by Get after the advance and always survives.
TEST(Manager, CleanupDropsOnlySessionsIdleStrictlyLongerThan300s) {
  struct Case {
    std::chrono::seconds idle;
    bool kept;
  };
  for (const auto& c : {Case{299s, true}, Case{300s, true}, Case{301s, false}}) {
    ManualClock clock;
    Manager m("", clock, quiet());
    auto s = m.Create();
    auto fresh = m.Create();
    clock.advance(c.idle);
    ASSERT_TRUE(m.Get(fresh->SessionID));
    m.Cleanup();
    EXPECT_EQ(m.Get(s->SessionID) != nullptr, c.kept) << c.idle.count() << " s";
    EXPECT_TRUE(m.Get(fresh->SessionID));
  }
}

// With no sessions LogActiveCount writes nothing, and with three it writes one INFO line carrying
// the count.
TEST(Manager, CountLineOnlyWithOpenSessions) {
  LogCapture logs;
  Manager m("", SystemClock::instance(), quiet());
  m.LogActiveCount();
  EXPECT_TRUE(logs.lines().empty());
  for (int i = 0; i < 3; ++i) m.Create();
  m.LogActiveCount();
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "INFO");
  EXPECT_EQ(lines[0]["msg"], "session count");
  EXPECT_EQ(lines[0]["activeSessions"], 3);
}

// idle sits untouched for 301 s and must go, while live is touched at the new time and stays.
// Polling allows up to about 2000 × 1 ms for both tasks to run. After Close another 301 s would
// expire live, so a count still at 1 shows cleanup has stopped.
TEST(Manager, BackgroundTasksRunOnTheirIntervalsAndStopAtClose) {
  LogCapture logs;
  ManualClock clock;
  ManagerOptions o;
  o.CleanupInterval = 5ms;
  o.CountInterval = 5ms;
  Manager m("", clock, o);
  auto idle = m.Create();
  auto live = m.Create();
  clock.advance(301s);
  live->Touch(clock);
  for (int i = 0; i < 2000 && (m.GetActiveCount() != 1 || logs.withMsg("session count").empty()); ++i)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(m.GetActiveCount(), 1u);
  ASSERT_FALSE(logs.withMsg("session count").empty());

  m.Close();
  auto before = logs.lines().size();
  clock.advance(301s);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(m.GetActiveCount(), 1u) << "cleanup ran after Close";
  EXPECT_EQ(logs.lines().size(), before) << "count line after Close";
}

// With no Redis, Persist, MapIP and FindByIP do nothing and log nothing, while GetOrRestore still
// finds sessions already in memory.
TEST(Manager, WithoutRedisSharingIsANoOpAndSilent) {
  LogCapture logs;
  Manager m("", SystemClock::instance(), quiet());
  EXPECT_FALSE(m.HasRedis());
  auto s = m.Create();
  m.Persist(redis::deadlineIn(1s), *s);
  m.MapIP(redis::deadlineIn(1s), "10.0.0.1", s->SessionID);
  EXPECT_EQ(m.FindByIP(redis::deadlineIn(1s), "10.0.0.1"), "");
  EXPECT_EQ(m.GetOrRestore(redis::deadlineIn(1s), "unknown"), nullptr);
  EXPECT_EQ(m.GetOrRestore(redis::deadlineIn(1s), s->SessionID), s);
  m.Delete(s->SessionID);
  EXPECT_TRUE(logs.lines().empty());
}

// Two start-up failures are covered: a refused connection on a closed port, and a URL with a
// non-redis scheme. Each yields exactly one WARN with a non-empty error, after which the manager
// serves local sessions only.
TEST(Manager, UnusableRedisAtStartFallsBackToLocalSessions) {
  struct Case {
    std::string url;
    const char* msg;
  };
  const Case cases[] = {
      {"redis://127.0.0.1:" + std::to_string(tallow::testing::closedPort()) + "/0",
       "redis not available for session sharing, falling back to local sessions"},
      {"http://cache:6379", "failed to parse redis URL for session manager, falling back to local sessions"},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    Manager m(c.url, SystemClock::instance(), quiet());
    EXPECT_FALSE(m.HasRedis());
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u) << c.url;
    EXPECT_EQ(lines[0]["level"], "WARN");
    EXPECT_EQ(lines[0]["msg"], c.msg);
    EXPECT_FALSE(lines[0]["error"].get<std::string>().empty());
    auto s = m.Create();
    EXPECT_EQ(m.GetOrRestore(redis::deadlineIn(1s), s->SessionID), s);
    m.Persist(redis::deadlineIn(1s), *s);
    EXPECT_EQ(m.FindByIP(redis::deadlineIn(1s), "10.0.0.1"), "");
  }
}

// Four threads each create 500 sessions and delete the odd-indexed ones, leaving 4 × 250 = 1000.
// The manual clock never advances, so the concurrent Cleanup can expire nothing, which keeps the
// final count exact.
TEST(Manager, ConcurrentCreateGetDeleteAndCleanup) {
  ManualClock clock;
  Manager m("", clock, quiet());
  std::vector<std::thread> ts;
  std::atomic<int> lost{0};
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        auto s = m.Create();
        if (m.Get(s->SessionID) != s) ++lost;
        if (i % 2) m.Delete(s->SessionID);
      }
    });
  }
  ts.emplace_back([&] {
    for (int i = 0; i < 200; ++i) {
      m.Cleanup();
      (void)m.GetActiveCount();
    }
  });
  for (auto& th : ts) th.join();
  EXPECT_EQ(lost.load(), 0);
  EXPECT_EQ(m.GetActiveCount(), 4u * 250u);
}

}  // namespace
}  // namespace tallow::session
