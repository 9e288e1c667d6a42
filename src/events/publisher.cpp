/*
 * Publishes events to Redis as JSON envelopes through one process-wide Publisher. InitPublisher
 * parses the URL and pings, and only then stores the publisher. PublishEvent loads it on each call
 * and does nothing before init or after CloseDefault, which swaps it out so later events are
 * dropped. Errors from building or publishing are logged, never returned.
 */
#include "events/publisher.h"

#include <fmt/format.h>

#include <atomic>
#include <ctime>
#include <exception>

#include "log/log.h"
#include "redis/url.h"

namespace tallow::events {
namespace {

// Set once at start-up and only read afterwards; atomic so a late event racing the
// shutdown's CloseDefault sees either the publisher or nothing.
std::atomic<std::shared_ptr<Publisher>>& defaultPublisher() {
  static std::atomic<std::shared_ptr<Publisher>> p;
  return p;
}

}  // namespace

std::string formatTimestamp(Clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
  long frac = static_cast<long>(ns % 1'000'000'000);
  // Integer division rounds toward zero, so before the epoch the remainder is negative. Borrowing
  // a second keeps frac in 0..999999999: -0.5 s becomes secs -1, frac 500000000.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // frac is nonzero, so a non-zero digit always stops the trimming loop.
    std::string digits = fmt::format("{:09}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  out += 'Z';
  return out;
}

std::string buildEnvelope(std::string_view event, const nlohmann::json& data, Clock::time_point at) {
  // ordered_json keeps insertion order, so the envelope's own keys come out as data, event,
  // timestamp.
  nlohmann::ordered_json env;
  env["data"] = data;
  env["event"] = event;
  env["timestamp"] = formatTimestamp(at);
  // Invalid UTF-8 from a CPE becomes U+FFFD instead of losing the event.
  return env.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Publisher::Publisher(std::unique_ptr<redis::Client> rdb, const Clock& clock) : rdb_(std::move(rdb)), clock_(clock) {}

void Publisher::Publish(std::string_view event, const nlohmann::json& data) {
  std::string msg;
  try {
    // Any exception from building the envelope drops the event with a warning instead of reaching
    // the caller.
    msg = buildEnvelope(event, data, clock_.now());
  } catch (const std::exception& e) {
    log::warn("failed to marshal event", {{"event", event}, {"error", e.what()}});
    return;
  }
  auto r = rdb_->Publish(kChannel, msg, redis::deadlineIn(redis::kPublishTimeout));
  if (!r) log::warn("failed to publish event", {{"event", event}, {"error", r.error()}});
}

Result<void> Publisher::Close() {
  rdb_->Close();
  return ok();
}

Result<void> InitPublisher(const std::string& redisURL, const Clock& clock) {
  if (redisURL.empty()) {
    log::warn("no redis URL configured, event publishing disabled");
    return ok();
  }
  auto url = redis::ParseUrl(redisURL);
  if (!url) return std::unexpected(url.error());
  auto client = std::make_unique<redis::Client>(*url);
  auto ping = client->Ping(redis::deadlineIn(redis::kPingTimeout));
  if (!ping) {
    log::warn("redis not available for event publishing", {{"error", ping.error()}});
    // A failed ping leaves no default publisher installed, so PublishEvent stays a no-op.
    return std::unexpected(ping.error());
  }
  defaultPublisher().store(std::make_shared<Publisher>(std::move(client), clock));
  log::info("event publisher connected to redis");
  return ok();
}

void PublishEvent(std::string_view event, const nlohmann::json& data) {
  // The local shared_ptr copy keeps the Publisher alive for this call even if CloseDefault swaps
  // it out meanwhile.
  if (auto p = defaultPublisher().load()) p->Publish(event, data);
}

Result<void> CloseDefault() {
  // exchange ensures only one caller closes a given publisher.
  if (auto p = defaultPublisher().exchange(nullptr)) return p->Close();
  return ok();
}

}  // namespace tallow::events
