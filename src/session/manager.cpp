/*
 * Keeps this instance's open sessions in 16 shards, each a map guarded by its own reader-writer
 * lock and picked by hashing the session id. When a Redis URL is given and the server answers a
 * ping, session records and client-address mappings are also written there and read back when a
 * session is not in memory. A worker thread started by the constructor runs the idle cleanup and
 * the count log on their intervals until Close sets the stop flag.
 */
#include "session/manager.h"

#include <uuid/uuid.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "log/log.h"
#include "redis/url.h"
#include "session/store.h"

namespace tallow::session {
namespace {

std::string newUUID() {
  uuid_t u;
  uuid_generate_random(u);
  char text[37];
  uuid_unparse_lower(u, text);
  std::string id(text, 36);
  // uuid_generate_random always yields version 4; anything else means libuuid misbehaved.
  if (id[14] != '4') throw std::runtime_error("session: random UUID is not version 4");
  return id;
}

}  // namespace

Manager::Manager(const std::string& redisURL, const Clock& clock, ManagerOptions opts) : clock_(clock), opts_(opts) {
  if (!redisURL.empty()) {
    auto url = redis::ParseUrl(redisURL);
    if (!url) {
      log::warn("failed to parse redis URL for session manager, falling back to local sessions",
                {{"error", url.error()}});
    } else {
      auto client = std::make_unique<redis::Client>(*url);
      // rdb_ is set only after a successful ping, so HasRedis and every Redis-backed call see
      // either a reachable client or none.
      auto ping = client->Ping(redis::deadlineIn(redis::kPingTimeout));
      if (!ping) {
        log::warn("redis not available for session sharing, falling back to local sessions", {{"error", ping.error()}});
      } else {
        rdb_ = std::move(client);
        log::info("session manager connected to redis");
      }
    }
  }
  // The worker starts last, after opts_ and the shards are ready, since run reads them.
  worker_ = std::thread([this] { run(); });
}

Manager::~Manager() { Close(); }

void Manager::Close() {
  {
    std::lock_guard lk(stopMu_);
    // The flag under stopMu_ makes a second Close, including the one from the destructor, return
    // at once.
    if (stopped_) return;
    stopped_ = true;
  }
  stopCv_.notify_all();
  // The worker is joined before the Redis client is closed.
  if (worker_.joinable()) worker_.join();
  if (rdb_) rdb_->Close();
}

void Manager::run() {
  using steady = std::chrono::steady_clock;
  // Pass timing uses the steady clock, while Cleanup judges idleness with clock_.
  auto nextCleanup = steady::now() + opts_.CleanupInterval;
  auto nextCount = steady::now() + opts_.CountInterval;
  std::unique_lock lk(stopMu_);
  for (;;) {
    auto wake = std::min(nextCleanup, nextCount);
    // The predicate returns true only once stopped_ is set; a timeout or a spurious wake without
    // it falls through and checks the due times.
    if (stopCv_.wait_until(lk, wake, [this] { return stopped_; })) return;
    auto now = steady::now();
    // The lock is released during the passes so Close can set stopped_ without waiting for a pass
    // to finish.
    lk.unlock();
    if (now >= nextCleanup) {
      Cleanup();
      // Each task is rescheduled from the wake time, so a late wake does not cause a burst of
      // catch-up passes.
      nextCleanup = now + opts_.CleanupInterval;
    }
    if (now >= nextCount) {
      LogActiveCount();
      nextCount = now + opts_.CountInterval;
    }
    lk.lock();
  }
}

Manager::Shard& Manager::shardFor(std::string_view id) { return shards_[std::hash<std::string_view>{}(id) % kShards]; }

void Manager::put(const std::string& id, SessionPtr s) {
  SessionPtr replaced;
  auto& sh = shardFor(id);
  std::unique_lock lk(sh.mu);
  auto& slot = sh.map[id];
  // replaced is declared before the lock, so it is destroyed after the lock is released; if this
  // was the last reference, the old session is freed outside the shard lock.
  replaced = std::move(slot);  // released after the lock
  slot = std::move(s);
}

SessionPtr Manager::Create() {
  std::string id = newUUID();
  auto s = NewSession(id, clock_);
  put(id, s);
  return s;
}

SessionPtr Manager::Get(std::string_view sessionID) {
  auto& sh = shardFor(sessionID);
  SessionPtr s;
  {
    std::shared_lock lk(sh.mu);
    auto it = sh.map.find(std::string(sessionID));
    if (it == sh.map.end()) return nullptr;
    // Copying the pointer keeps the session alive after the shared lock is dropped; Touch then
    // needs no shard lock because it stores to an atomic.
    s = it->second;
  }
  s->Touch(clock_);
  return s;
}

void Manager::Delete(std::string_view sessionID) {
  SessionPtr removed;
  {
    auto& sh = shardFor(sessionID);
    std::unique_lock lk(sh.mu);
    auto it = sh.map.find(std::string(sessionID));
    if (it != sh.map.end()) {
      removed = std::move(it->second);
      sh.map.erase(it);
    }
  }
  // The Redis copy is deleted even when the id was not in this instance's map, so a session held
  // only by another instance is removed too; the result is ignored.
  if (rdb_) (void)rdb_->Del(sessionKey(sessionID), redis::deadlineIn(redis::kBackgroundTimeout));
}

void Manager::Cleanup() {
  const auto now = clock_.now();
  const auto limit = opts_.IdleLimit;
  for (auto& sh : shards_) {
    std::vector<SessionPtr> removed;  // freed after the lock
    // removed lives in the loop body, so it is destroyed after this shard's lock is released on
    // each iteration.
    std::unique_lock lk(sh.mu);
    for (auto it = sh.map.begin(); it != sh.map.end();) {
      // The comparison is strict: with IdleLimit 300 s, a session last touched exactly 300 s ago
      // stays and one touched 301 s ago is removed. A caller still holding the pointer keeps the
      // object, but it is no longer in the map.
      if (now - it->second->LastActivity() > limit) {
        removed.push_back(std::move(it->second));
        it = sh.map.erase(it);
      } else {
        ++it;
      }
    }
  }
}

std::size_t Manager::GetActiveCount() const {
  std::size_t n = 0;
  // Shards are locked one at a time, so the total is not a single snapshot of all shards.
  for (auto& sh : shards_) {
    std::shared_lock lk(sh.mu);
    n += sh.map.size();
  }
  return n;
}

void Manager::LogActiveCount() {
  auto n = GetActiveCount();
  if (n > 0) log::info("session count", {{"activeSessions", n}});
}

SessionPtr Manager::GetOrRestore(Deadline deadline, std::string_view sessionID) {
  if (auto s = Get(sessionID)) return s;
  if (!rdb_) return nullptr;
  auto raw = rdb_->Get(sessionKey(sessionID), deadline);
  // A Redis error and a missing key both give nullptr.
  if (!raw || !raw->has_value()) return nullptr;
  auto s = deserializeSession(**raw, clock_);
  if (!s) return nullptr;
  // The key names the session; a record that says otherwise must not hand out another id.
  s->SessionID = std::string(sessionID);
  // put replaces any entry another call stored for the same id in the meantime.
  put(s->SessionID, s);
  log::info("session restored from redis",
            {{"sessionId", s->SessionID}, {"serial", s->SerialNumber}, {"pendingRpcs", s->PendingRpcs.size()}});
  return s;
}

void Manager::Persist(Deadline deadline, SessionContext& sess) {
  if (!rdb_) return;
  std::string data = serializeSession(sess);
  // Empty text means encoding failed and was already logged by serializeSession.
  if (data.empty()) return;
  auto r = rdb_->SetEx(sessionKey(sess.SessionID), kSessionTTL, data, deadline);
  if (!r) log::warn("failed to persist session to redis", {{"sessionId", sess.SessionID}, {"error", r.error()}});
}

std::string Manager::FindByIP(Deadline deadline, std::string_view ip) {
  if (!rdb_) return {};
  auto r = rdb_->Get(ipKey(ip), deadline);
  // Errors and a missing mapping both return empty, unlogged.
  if (!r || !r->has_value()) return {};
  return std::move(**r);
}

void Manager::MapIP(Deadline deadline, std::string_view ip, std::string_view sessionID) {
  if (!rdb_) return;
  auto r = rdb_->SetEx(ipKey(ip), kSessionTTL, sessionID, deadline);
  if (!r) log::warn("failed to map IP to session", {{"ip", ip}, {"sessionId", sessionID}, {"error", r.error()}});
}

}  // namespace tallow::session
