/*
 * Integration tests that start the event publisher against a live Redis server and check what a
 * second connection, subscribed to the publisher's channel, actually receives. SetUp opens that
 * subscriber from the test Redis URL and subscribes before any test publishes. TearDown closes the
 * default publisher so no test leaves one behind for the next. receive reads pub/sub replies until
 * one carries a test-unique token, which filters out messages from other runs sharing the server.
 */
#include <gtest/gtest.h>

#include "events/publisher.h"
#include "redis/client.h"
#include "redis/redis_test_support.h"
#include "redis/url.h"

namespace tallow::events {
namespace {

using namespace std::chrono_literals;
using tallow::testing::LogCapture;
using tallow::testing::redisUrl;
using tallow::testing::uniqueToken;

class EventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    url_ = redisUrl();
    ASSERT_FALSE(url_.empty());
    auto u = redis::ParseUrl(url_);
    ASSERT_TRUE(u);
    auto c = redis::Connection::Connect(*u, redis::deadlineIn(2s));
    ASSERT_TRUE(c) << c.error().message;
    sub_ = std::move(*c);
    // The subscription is made here, before the test calls PublishEvent, because Redis pub/sub
    // does not buffer for late subscribers and an event sent earlier would be lost.
    ASSERT_TRUE(sub_->Command({"SUBSCRIBE", std::string(kChannel)}, redis::deadlineIn(2s)));
  }
  // The result is discarded so a failing close cannot fail teardown; the call runs whether or not
  // the test installed a publisher.
  void TearDown() override { (void)CloseDefault(); }

  // The next message on the channel that carries `token`, or empty after the deadline.
  std::string receive(const std::string& token, std::chrono::milliseconds wait) {
    auto deadline = redis::deadlineIn(wait);
    for (;;) {
      // Every read shares the one deadline computed above, so the total wait stays bounded by
      // `wait` however many unrelated replies arrive; a failed read, including a timeout, ends the
      // search with an empty string.
      auto m = sub_->ReadReply(deadline);
      if (!m) return {};
      // A pub/sub message has three elements with the payload last; matching the token by
      // substring skips replies that lack it, such as another test's event.
      if (m->elements.size() == 3 && m->elements[2].str.find(token) != std::string::npos) return m->elements[2].str;
    }
  }

  std::string url_;
  std::unique_ptr<redis::Connection> sub_;
};

TEST_F(EventsTest, SubscriberReceivesTheExactEnvelope) {
  // A fixed clock at a whole second plus 123 ms makes the envelope's timestamp predictable, with a
  // three-digit fraction.
  ManualClock clock(Clock::time_point{std::chrono::seconds(1746354030)} + 123ms);
  LogCapture logs;
  ASSERT_TRUE(InitPublisher(url_, clock));
  auto info = logs.withMsg("event publisher connected to redis");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0]["level"], "INFO");

  // The unique serial keeps this event apart from any other publisher writing to the same channel.
  std::string serial = "SN-" + uniqueToken();
  PublishEvent("device:created", {{"serialNumber", serial}, {"status", "online"}, {"deviceId", "42"}});
  // The whole JSON string is compared, so key order (sorted data keys, then event, then timestamp)
  // and the formatted time are part of what is checked.
  EXPECT_EQ(receive(serial, 2s), R"({"data":{"deviceId":"42","serialNumber":")" + serial +
                                     R"(","status":"online"},"event":"device:created","timestamp":"2025-05-04T10:20:30.123Z"})");
  EXPECT_TRUE(logs.withMsg("failed to publish event").empty());
}

TEST_F(EventsTest, NothingIsPublishedAfterCloseDefault) {
  ASSERT_TRUE(InitPublisher(url_));
  ASSERT_TRUE(CloseDefault());
  std::string task = "task-" + uniqueToken();
  PublishEvent("task:completed", {{"taskId", task}, {"deviceId", "1"}});
  // 300 ms bounds the wait for a message that must never arrive; the empty string means nothing
  // matching was read before the deadline.
  EXPECT_EQ(receive(task, 300ms), "");
}

}  // namespace
}  // namespace tallow::events
