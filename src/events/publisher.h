#pragma once
// Device and task events, published as JSON on the Redis channel "acs:events".
// Fire-and-forget: no failure reaches the caller.
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/error.h"
#include "redis/client.h"

namespace tallow::events {

inline constexpr std::string_view kChannel = "acs:events";

class Publisher {
 public:
  explicit Publisher(std::unique_ptr<redis::Client> rdb, const Clock& clock = SystemClock::instance());
  // Publishes {"data":…,"event":…,"timestamp":…} with a deadline of 2 s; failures are logged.
  void Publish(std::string_view event, const nlohmann::json& data);
  Result<void> Close();

 private:
  std::unique_ptr<redis::Client> rdb_;
  const Clock& clock_;
};

// Sets the default publisher. An empty URL disables events (WARN, no error); an unparsable
// URL or a Redis that does not answer PING within 3 s is returned as the error.
Result<void> InitPublisher(const std::string& redisURL, const Clock& clock = SystemClock::instance());
// Publishes through the default publisher; does nothing without one.
void PublishEvent(std::string_view event, const nlohmann::json& data);
// Closes and drops the default publisher, if any.
Result<void> CloseDefault();

// The envelope text; data members come out in sorted key order.
std::string buildEnvelope(std::string_view event, const nlohmann::json& data, Clock::time_point at);
// UTC RFC 3339 with up to nine fractional digits, trailing zeros (and an empty fraction) dropped.
std::string formatTimestamp(Clock::time_point t);

}  // namespace tallow::events
