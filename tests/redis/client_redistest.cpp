/*
 * Integration tests of the Redis Client against the server named by TALLOW_TEST_REDIS_URL and
 * against a local StallingRedis that stops answering. They cover binary-safe string commands,
 * server errors, database selection, AUTH failures, a shared bounded pool under eight threads,
 * refused and stalled connections, deadlines, Close, and pub/sub through a raw Connection. Keys
 * carry uniqueToken() so that runs sharing one server do not see each other's data.
 */
#include "redis/client.h"

#include <gtest/gtest.h>

#include <thread>

#include "redis/redis_test_support.h"
#include "redis/url.h"

namespace tallow::redis {
namespace {

using namespace std::chrono_literals;
using tallow::testing::redisUrl;
using tallow::testing::uniqueToken;

// A URL that does not parse records a test failure and yields a default Url, so the test goes on
// and fails at its first command instead of aborting here.
Url testUrl() {
  auto u = ParseUrl(redisUrl());
  EXPECT_TRUE(u) << (u ? "" : u.error().message);
  return u ? *u : Url{};
}

// The value holds CR LF, a RESP array header, format directives and an embedded NUL, so any
// quoting, truncation or printf-style expansion on the way to the server breaks the equality
// check.
TEST(RedisClient, StringCommandsRoundTripBinarySafe) {
  Client c(testUrl());
  std::string key = "test:redis:" + uniqueToken();
  // Spaces, CR LF, a NUL and a format directive: arguments must travel as they are.
  const std::string value = std::string("a b\r\n*3\r\n%s %b") + '\0' + "end";
  ASSERT_TRUE(c.Ping(deadlineIn(2s)));

  // Get returns a Result holding an optional: the outer value must succeed, and the inner one is
  // empty for a missing key rather than an error.
  auto missing = c.Get(key, deadlineIn(2s));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  ASSERT_TRUE(c.SetEx(key, 300s, value, deadlineIn(2s)));
  auto got = c.Get(key, deadlineIn(2s));
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(**got, value);

  // TTL goes through the raw Command path and comes back as an integer reply; the range 295 to 300
  // allows a few seconds to pass between SetEx and this call.
  auto ttl = c.Command({"TTL", key}, deadlineIn(2s));
  ASSERT_TRUE(ttl);
  EXPECT_GT(ttl->integer, 295);
  EXPECT_LE(ttl->integer, 300);

  // Del reports how many keys it removed: 1 the first time, 0 once the key is gone. value_or(-1)
  // makes a failed call fail both checks.
  EXPECT_EQ(c.Del(key, deadlineIn(2s)).value_or(-1), 1);
  EXPECT_EQ(c.Del(key, deadlineIn(2s)).value_or(-1), 0);
}

TEST(RedisClient, ServerErrorKeepsConnectionUsable) {
  // With a pool of one, the Ping has to use the same connection that carried the error reply, so
  // it shows that an error reply does not close that connection.
  Client c(testUrl(), 1);
  auto bad = c.Command({"NOSUCHCOMMAND", "x"}, deadlineIn(2s));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("ERR unknown command")) << bad.error().message;
  EXPECT_TRUE(c.Ping(deadlineIn(2s)));
}

TEST(RedisClient, SelectsTheDatabaseOfTheUrl) {
  Url a = testUrl(), b = testUrl();
  // The second client gets a database number different from the URL's: 2 if the URL already
  // selects 3, otherwise 3.
  b.DB = a.DB == 3 ? 2 : 3;
  Client ca(a), cb(b);
  std::string key = "test:redis:db:" + uniqueToken();
  ASSERT_TRUE(ca.SetEx(key, 30s, "x", deadlineIn(2s)));
  auto other = cb.Get(key, deadlineIn(2s));
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->has_value());
  (void)ca.Del(key, deadlineIn(2s));
}

TEST(RedisClient, AuthFailureNeverShowsThePassword) {
  Url u = testUrl();
  // The test server is expected to reject this password. The error must carry the AUTH prefix but
  // never the password text.
  u.Password = "s3cret-pass";
  Client c(u);
  auto r = c.Ping(deadlineIn(2s));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("redis: AUTH: ")) << r.error().message;
  EXPECT_EQ(r.error().message.find("s3cret-pass"), std::string::npos) << r.error().message;
}

TEST(RedisClient, ConcurrentCallersShareABoundedPool) {
  // Eight threads each make 100 SetEx/Get/Del rounds through a pool of three connections. Every
  // key and value is unique per thread and iteration, so any reply delivered to the wrong caller
  // shows up as a mismatch.
  Client c(testUrl(), 3);
  std::string prefix = "test:redis:pool:" + uniqueToken() + ":";
  std::atomic<int> failures{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        std::string k = prefix + std::to_string(t) + ":" + std::to_string(i);
        std::string v = std::to_string(t * 1000 + i);
        if (!c.SetEx(k, 30s, v, deadlineIn(5s))) ++failures;
        auto g = c.Get(k, deadlineIn(5s));
        if (!g || !g->has_value() || **g != v) ++failures;
        (void)c.Del(k, deadlineIn(5s));
      }
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(RedisClient, RefusedConnectionFailsFast) {
  // closedPort() returns a loopback port that had been bound and then released, so the dial is
  // refused right away. The refusal must come back well inside the 3 s deadline: under 2 s.
  Client c(Url{"127.0.0.1", tallow::testing::closedPort(), "", "", 0});
  auto start = std::chrono::steady_clock::now();
  auto r = c.Ping(deadlineIn(3s));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("redis: dial 127.0.0.1:")) << r.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(RedisClient, StalledServerCostsTheDeadlineAndTheConnectionIsReplaced) {
  // The fake server answers only one command, the Ping below. The Get that follows gets no reply
  // and has to end on its 200 ms deadline, from at least 190 ms to under 1.5 s, still on the first
  // accepted connection.
  tallow::testing::StallingRedis server(1);
  Client c(*ParseUrl(server.url()), 1);
  ASSERT_TRUE(c.Ping(deadlineIn(2s)));

  auto start = std::chrono::steady_clock::now();
  auto r = c.Get("k", deadlineIn(200ms));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "redis: i/o timeout");
  EXPECT_GE(took, 190ms);
  EXPECT_LT(took, 1500ms);
  EXPECT_EQ(server.accepted(), 1);

  // The timed-out connection may hold a late reply: it is dropped and the next call dials.
  (void)c.Get("k", deadlineIn(100ms));
  // A second accepted connection shows that the client discarded the timed-out connection instead
  // of putting it back into the pool.
  EXPECT_EQ(server.accepted(), 2);
}

TEST(RedisClient, PastDeadlineFailsWithoutDialling) {
  tallow::testing::StallingRedis server(0);
  Client c(*ParseUrl(server.url()));
  // A deadline that has already passed must fail before any connection is opened, which accepted()
  // == 0 confirms.
  auto r = c.Ping(std::chrono::steady_clock::now() - 1ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(server.accepted(), 0);
}

TEST(RedisClient, ClosedClientRefusesCalls) {
  Client c(testUrl());
  ASSERT_TRUE(c.Ping(deadlineIn(2s)));
  // After Close every call fails with a fixed message, including on a client whose connection had
  // already been opened.
  c.Close();
  auto r = c.Ping(deadlineIn(2s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "redis: client is closed");
}

TEST(RedisConnection, SubscriberReceivesPublishedMessage) {
  auto sub = Connection::Connect(testUrl(), deadlineIn(2s));
  ASSERT_TRUE(sub);
  std::string channel = "test:chan:" + uniqueToken();
  // The subscribing connection is used directly, because after SUBSCRIBE it only receives pushed
  // messages. Publish returns the number of receivers, which is 1 here. The pushed message is a
  // three-element array: kind, channel, payload.
  auto ack = (*sub)->Command({"SUBSCRIBE", channel}, deadlineIn(2s));
  ASSERT_TRUE(ack);
  Client c(testUrl());
  EXPECT_EQ(c.Publish(channel, "hello", deadlineIn(2s)).value_or(-1), 1);
  auto msg = (*sub)->ReadReply(deadlineIn(2s));
  ASSERT_TRUE(msg);
  ASSERT_EQ(msg->elements.size(), 3u);
  EXPECT_EQ(msg->elements[0].str, "message");
  EXPECT_EQ(msg->elements[2].str, "hello");
}

}  // namespace
}  // namespace tallow::redis
