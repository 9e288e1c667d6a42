/*
 * Integration tests for the session manager against a live Redis found through redisUrl(). A
 * second, raw client reads stored values and TTLs directly, so what Manager wrote can be checked
 * without going through Manager. Several Manager instances share one Redis: a session persisted by
 * one is restored by another, Delete from any instance removes the stored record, and the IP
 * mapping lives under its own key. uniqueToken keeps keys from colliding between runs, and most
 * tests delete what they wrote. A stalling server shows how persistence and lookups behave once
 * Redis stops answering after start-up.
 */
#include <gtest/gtest.h>

#include "redis/client.h"
#include "redis/redis_test_support.h"
#include "redis/url.h"
#include "session/manager.h"
#include "session/store.h"

namespace tallow::session {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tallow::testing::LogCapture;
using tallow::testing::redisUrl;
using tallow::testing::uniqueToken;

// A queued RPC with only the common fields set.
PendingRpc rpc(std::string id, std::string method, nlohmann::json args = nlohmann::json::object(), std::string task = {}) {
  // Every other PendingRpc member keeps its default-constructed value.
  PendingRpc r;
  r.ID = std::move(id);
  r.Method = std::move(method);
  r.Args = std::move(args);
  r.TaskID = std::move(task);
  return r;
}

// One-hour intervals keep background cleanup and count logging out of the test, so log captures
// hold only the lines the test provokes.
ManagerOptions quiet() {
  ManagerOptions o;
  o.CleanupInterval = 1h;
  o.CountInterval = 1h;
  return o;
}

class SessionStoreTest : public ::testing::Test {
 protected:
  // A fatal assertion in SetUp stops the test before its body runs, so a missing or unparsable URL
  // fails each test here.
  void SetUp() override {
    url_ = redisUrl();
    ASSERT_FALSE(url_.empty());
    auto u = redis::ParseUrl(url_);
    ASSERT_TRUE(u);
    raw_ = std::make_unique<redis::Client>(*u);
  }
  std::optional<std::string> get(const std::string& key) { return raw_->Get(key, redis::deadlineIn(2s)).value(); }
  // Reads the remaining lifetime in seconds from the integer reply of a raw TTL command, with a 2
  // s deadline like the other helpers.
  long long ttl(const std::string& key) { return raw_->Command({"TTL", key}, redis::deadlineIn(2s))->integer; }
  Deadline soon() { return redis::deadlineIn(2s); }

  std::string url_;
  std::unique_ptr<redis::Client> raw_;
};

TEST_F(SessionStoreTest, ConnectsAndSaysSo) {
  LogCapture logs;
  Manager m(url_, SystemClock::instance(), quiet());
  EXPECT_TRUE(m.HasRedis());
  auto lines = logs.withMsg("session manager connected to redis");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "INFO");
}

// a runs on the system clock and b on a manual clock. Because the restored CreatedAt equals b's
// clock, creation time is set at restore and not carried over from a.
TEST_F(SessionStoreTest, SessionPersistedByOneInstanceIsRestoredByAnother) {
  Manager a(url_, SystemClock::instance(), quiet());
  auto s = a.Create();
  s->SerialNumber = "SN-" + uniqueToken();
  s->DeviceID = "17";
  s->State = "processing";
  s->RpcCount = 3;
  s->PendingRpcs.push_back(rpc("t1", "Download", json{{"fileSize", 2048}, {"url", "http://fw/a"}}, "task-1"));
  s->PendingRpcs.push_back(rpc("t2", "Reboot", json::object(), "task-2"));
  // Positional order here is ID, Method, Args, TaskID, IsDiagnosticResult, IsDiagnosticTrigger,
  // DiagnosticType, as the checks below confirm.
  s->LastSentRpc = PendingRpc{"t0", "GetParameterValues", json{{"names", {"Device.DeviceInfo."}}}, "task-0", true,
                              false, "ping"};
  a.Persist(soon(), *s);

  LogCapture logs;
  ManualClock clock;
  Manager b(url_, clock, quiet());
  auto r = b.GetOrRestore(soon(), s->SessionID);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->SessionID, s->SessionID);
  EXPECT_EQ(r->State, "processing");
  EXPECT_EQ(r->RpcCount, 3);
  ASSERT_EQ(r->PendingRpcs.size(), 2u);
  EXPECT_EQ(r->PendingRpcs[0].Method, "Download");
  EXPECT_EQ(r->PendingRpcs[0].Args["fileSize"], 2048);
  EXPECT_EQ(r->PendingRpcs[1].TaskID, "task-2");
  ASSERT_TRUE(r->LastSentRpc);
  EXPECT_EQ(r->LastSentRpc->TaskID, "task-0");
  EXPECT_TRUE(r->LastSentRpc->IsDiagnosticResult);
  EXPECT_EQ(r->LastSentRpc->DiagnosticType, "ping");
  EXPECT_EQ(r->CreatedAt, clock.now());

  auto lines = logs.withMsg("session restored from redis");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["sessionId"], s->SessionID);
  EXPECT_EQ(lines[0]["serial"], s->SerialNumber);
  EXPECT_EQ(lines[0]["pendingRpcs"], 2);

  // It re-entered b's map: the next lookup is local and returns the same record.
  EXPECT_EQ(b.GetActiveCount(), 1u);
  // The same pointer comes back and the restore line is still logged only once, so the second
  // lookup did not read Redis again.
  EXPECT_EQ(b.GetOrRestore(soon(), s->SessionID), r);
  EXPECT_EQ(logs.withMsg("session restored from redis").size(), 1u);
  a.Delete(s->SessionID);
}

// Member names are read through ordered_json, so the stored order itself is checked. DeviceRecord
// was set, yet it is not among the eight names.
TEST_F(SessionStoreTest, StoredRecordMemberByMember) {
  Manager m(url_, SystemClock::instance(), quiet());
  auto s = m.Create();
  s->DeviceRecord = json{{"id", 1}};
  m.Persist(soon(), *s);
  auto raw = get(sessionKey(s->SessionID));
  ASSERT_TRUE(raw);
  auto rec = nlohmann::ordered_json::parse(*raw);
  std::vector<std::string> names;
  for (auto& [k, v] : rec.items()) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"sessionId", "deviceId", "serialNumber", "oui", "state", "pendingRpcs",
                                              "lastSentRpc", "rpcCount"}));
  EXPECT_EQ(rec["sessionId"], s->SessionID);
  EXPECT_EQ(rec["state"], "new");
  EXPECT_EQ(rec["pendingRpcs"], nlohmann::ordered_json::array());
  EXPECT_TRUE(rec["lastSentRpc"].is_null());
  EXPECT_EQ(rec["rpcCount"], 0);
  EXPECT_EQ(*raw, serializeSession(*s));
  m.Delete(s->SessionID);
}

// Both keys are written with a 300 s expiry. Requiring more than 295 allows time to pass between
// the write and the TTL read.
TEST_F(SessionStoreTest, BothKeysLive300Seconds) {
  Manager m(url_, SystemClock::instance(), quiet());
  auto s = m.Create();
  std::string ip = "198.51.100." + uniqueToken();
  m.Persist(soon(), *s);
  m.MapIP(soon(), ip, s->SessionID);
  for (const auto& key : {sessionKey(s->SessionID), ipKey(ip)}) {
    auto t = ttl(key);
    EXPECT_GT(t, 295) << key;
    EXPECT_LE(t, 300) << key;
  }
  m.Delete(s->SessionID);
}

TEST_F(SessionStoreTest, FindByIPAfterMapIP) {
  Manager m(url_, SystemClock::instance(), quiet());
  // A bracketed IPv6 literal is used as the key text just as given, and it misses before any
  // mapping exists.
  std::string ip = "[2001:db8::" + uniqueToken() + "]";
  EXPECT_EQ(m.FindByIP(soon(), ip), "");
  auto s = m.Create();
  m.MapIP(soon(), ip, s->SessionID);
  EXPECT_EQ(m.FindByIP(soon(), ip), s->SessionID);
  EXPECT_EQ(get(ipKey(ip)).value_or(""), s->SessionID);
}

// b never held the session, yet its Delete clears the stored record. a's in-memory entry stays,
// because b's Delete reaches only b's map and Redis.
TEST_F(SessionStoreTest, DeleteRemovesTheStoredRecordEvenWhenNotLocal) {
  Manager a(url_, SystemClock::instance(), quiet());
  Manager b(url_, SystemClock::instance(), quiet());
  auto s = a.Create();
  a.Persist(soon(), *s);
  ASSERT_TRUE(get(sessionKey(s->SessionID)));
  b.Delete(s->SessionID);
  EXPECT_FALSE(get(sessionKey(s->SessionID)));
  EXPECT_EQ(a.Get(s->SessionID), s);
}

// Unparsable text is written directly with a short expiry. The result is a null, nothing enters
// the map, and exactly one WARN is logged.
TEST_F(SessionStoreTest, UndecodableRecordIsAWarnAndAMiss) {
  Manager m(url_, SystemClock::instance(), quiet());
  std::string id = "bad-" + uniqueToken();
  ASSERT_TRUE(raw_->SetEx(sessionKey(id), 30s, "{not json", soon()));
  LogCapture logs;
  EXPECT_EQ(m.GetOrRestore(soon(), id), nullptr);
  EXPECT_EQ(m.GetActiveCount(), 0u);
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "WARN");
  EXPECT_EQ(lines[0]["msg"], "failed to deserialize session from redis");
  (void)raw_->Del(sessionKey(id), soon());
}

TEST_F(SessionStoreTest, MissingRecordIsASilentMiss) {
  Manager m(url_, SystemClock::instance(), quiet());
  LogCapture logs;
  EXPECT_EQ(m.GetOrRestore(soon(), "gone-" + uniqueToken()), nullptr);
  EXPECT_TRUE(logs.lines().empty());
}

// The start-up PING succeeds, so HasRedis stays true. Later calls stall until their own deadline,
// which bounds how long each one takes. That is why Persist with 200 ms finishes well under 1.5 s
// and logs the client's timeout error.
TEST(SessionStoreOutage, RedisGoneLaterCostsTheDeadlineAndAWarn) {
  tallow::testing::StallingRedis server(1);  // answers the start-up PING only
  Manager m(server.url(), SystemClock::instance(), quiet());
  ASSERT_TRUE(m.HasRedis());
  auto s = m.Create();
  LogCapture logs;

  auto start = std::chrono::steady_clock::now();
  m.Persist(redis::deadlineIn(200ms), *s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  auto warn = logs.withMsg("failed to persist session to redis");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["level"], "WARN");
  EXPECT_EQ(warn[0]["sessionId"], s->SessionID);
  EXPECT_EQ(warn[0]["error"], "redis: i/o timeout");

  m.MapIP(redis::deadlineIn(100ms), "192.0.2.1", s->SessionID);
  auto mapWarn = logs.withMsg("failed to map IP to session");
  ASSERT_EQ(mapWarn.size(), 1u);
  EXPECT_EQ(mapWarn[0]["ip"], "192.0.2.1");
  EXPECT_EQ(mapWarn[0]["sessionId"], s->SessionID);

  // Lookups fall back to memory silently.
  auto before = logs.lines().size();
  EXPECT_EQ(m.FindByIP(redis::deadlineIn(100ms), "192.0.2.1"), "");
  EXPECT_EQ(m.GetOrRestore(redis::deadlineIn(100ms), "elsewhere"), nullptr);
  EXPECT_EQ(m.GetOrRestore(redis::deadlineIn(100ms), s->SessionID), s);
  EXPECT_EQ(logs.lines().size(), before);
}

}  // namespace
}  // namespace tallow::session
