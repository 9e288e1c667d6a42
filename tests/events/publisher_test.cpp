/*
 * Unit tests for the publisher that need no running Redis: timestamp formatting, envelope layout,
 * and how InitPublisher, PublishEvent and CloseDefault behave with no URL, an unparsable URL, a
 * closed port and a server that stops answering. The publisher is a module-wide default, so tests
 * call CloseDefault to avoid inheriting or leaking one. LogCapture records structured log lines,
 * letting each case check its return value and exactly what it logged.
 */
#include "events/publisher.h"

#include <gtest/gtest.h>

#include "redis/redis_test_support.h"

namespace tallow::events {
namespace {

using namespace std::chrono;
using tallow::testing::LogCapture;

struct TsCase {
  const char* name;
  Clock::time_point at;
  const char* want;
};

class FormatTimestampTest : public ::testing::TestWithParam<TsCase> {};

// Each case pins one rule: UTC with a Z suffix, a fraction trimmed of trailing zeros, no fraction
// at all on a whole second, and up to nine digits for nanoseconds.
TEST_P(FormatTimestampTest, IsUtcRfc3339WithTrimmedFraction) { EXPECT_EQ(formatTimestamp(GetParam().at), GetParam().want); }

const Clock::time_point kBase{seconds(1746354030)};  // 2025-05-04T10:20:30Z

// The trailing lambda names each instantiation after the case's name field, so a failure reads as
// Cases/FormatTimestampTest.Millis.
INSTANTIATE_TEST_SUITE_P(
    Cases, FormatTimestampTest,
    ::testing::Values(TsCase{"WholeSecond", kBase, "2025-05-04T10:20:30Z"},
                      TsCase{"Millis", kBase + milliseconds(123), "2025-05-04T10:20:30.123Z"},
                      TsCase{"TrailingZerosDropped", kBase + milliseconds(500), "2025-05-04T10:20:30.5Z"},
                      TsCase{"Nanos", kBase + nanoseconds(1), "2025-05-04T10:20:30.000000001Z"},
                      TsCase{"AllNineDigits", kBase + nanoseconds(987654321), "2025-05-04T10:20:30.987654321Z"},
                      TsCase{"Epoch", Clock::time_point{}, "1970-01-01T00:00:00Z"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BuildEnvelope, DataEventTimestampInThatOrderWithSortedData) {
  nlohmann::json data{{"serialNumber", "SN1"}, {"deviceId", "42"}, {"status", "online"}};
  // The data keys are given unsorted and come out sorted, and the top-level keys appear as data,
  // event, timestamp.
  EXPECT_EQ(buildEnvelope("device:created", data, kBase + milliseconds(123)),
            R"({"data":{"deviceId":"42","serialNumber":"SN1","status":"online"},"event":"device:created",)"
            R"("timestamp":"2025-05-04T10:20:30.123Z"})");
}

TEST(Publisher, WithoutDefaultPublisherEventsAreSilentlyDropped) {
  // Clearing any default first makes the drop deterministic regardless of test order.
  ASSERT_TRUE(CloseDefault());
  LogCapture logs;
  PublishEvent("task:completed", {{"taskId", "1"}, {"deviceId", "2"}});
  // A second close with nothing open still reports success.
  EXPECT_TRUE(CloseDefault());
  EXPECT_TRUE(logs.lines().empty());
}

TEST(InitPublisher, EmptyUrlDisablesEventsWithAWarn) {
  LogCapture logs;
  // An empty URL is not an error: the call succeeds, logs one WARN and leaves publishing off.
  EXPECT_TRUE(InitPublisher(""));
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "WARN");
  EXPECT_EQ(lines[0]["msg"], "no redis URL configured, event publishing disabled");
}

TEST(InitPublisher, UnparsableUrlReturnsTheParseErrorUnwrapped) {
  LogCapture logs;
  // The scheme is rejected before any connection attempt, so nothing is logged and the parser's
  // own error comes back unchanged.
  auto r = InitPublisher("http://:pw@cache");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "redis: invalid URL scheme \"http\": expected redis://");
  EXPECT_TRUE(logs.lines().empty());
}

TEST(InitPublisher, RedisDownReturnsThePingErrorAndLeavesEventsOff) {
  LogCapture logs;
  // closedPort gives a port with no listener, so the connection fails at dial time.
  auto r = InitPublisher("redis://127.0.0.1:" + std::to_string(tallow::testing::closedPort()) + "/0");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("redis: dial 127.0.0.1:")) << r.error().message;
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["msg"], "redis not available for event publishing");
  EXPECT_EQ(lines[0]["error"], r.error().message);
  // With no publisher installed the event is dropped without a log line, so the count stays at
  // one.
  PublishEvent("device:updated", {{"deviceId", "1"}});
  EXPECT_EQ(logs.lines().size(), 1u);
}

TEST(Publisher, RedisGoneLaterCostsAWarnPerEvent) {
  tallow::testing::StallingRedis server(1);
  ManualClock clock;
  ASSERT_TRUE(InitPublisher(server.url(), clock));
  LogCapture logs;
  // Init succeeded against this server, but the publish fails with an i/o timeout, which costs
  // exactly one WARN naming the event.
  PublishEvent("task:failed", {{"taskId", "t"}, {"deviceId", "d"}});
  auto lines = logs.withMsg("failed to publish event");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "WARN");
  EXPECT_EQ(lines[0]["event"], "task:failed");
  EXPECT_EQ(lines[0]["error"], "redis: i/o timeout");
  // Closing still succeeds after a failed publish.
  EXPECT_TRUE(CloseDefault());
}

}  // namespace
}  // namespace tallow::events
