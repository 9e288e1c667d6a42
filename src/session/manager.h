#pragma once
// The sessions open in this instance, and their shared copies in Redis.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "common/clock.h"
#include "redis/client.h"
#include "session/context.h"

namespace tallow::session {

// Storage calls of a request end at the request's deadline; background work passes
// redis::deadlineIn(redis::kBackgroundTimeout).
using redis::Deadline;

struct ManagerOptions {
  std::chrono::milliseconds CleanupInterval{std::chrono::seconds(30)};
  std::chrono::milliseconds CountInterval{std::chrono::seconds(60)};
  // A session idle strictly longer than this is dropped by Cleanup.
  std::chrono::seconds IdleLimit{300};
};

class Manager {
 public:
  // Connects to Redis when `redisURL` is not empty (local sessions only if that fails) and
  // starts the cleanup and count tasks. `clock` must outlive the manager.
  explicit Manager(const std::string& redisURL, const Clock& clock = SystemClock::instance(),
                   ManagerOptions opts = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // A new session with a random UUID id, already in the map.
  SessionPtr Create();
  // The session and touches it, or nullptr.
  SessionPtr Get(std::string_view sessionID);
  // From memory, else restored from Redis into the map, else nullptr.
  SessionPtr GetOrRestore(Deadline deadline, std::string_view sessionID);
  // Writes the session to Redis for 300 s. Failures are logged, never returned.
  void Persist(Deadline deadline, SessionContext& sess);
  // The session id mapped to the client address, or empty.
  std::string FindByIP(Deadline deadline, std::string_view ip);
  void MapIP(Deadline deadline, std::string_view ip, std::string_view sessionID);
  // Drops the session from the map and its Redis copy (bounded by the background deadline).
  void Delete(std::string_view sessionID);
  // One idle pass: removes sessions last looked up more than IdleLimit ago.
  void Cleanup();
  // One pass of the count task: logs "session count" when any session is open.
  void LogActiveCount();
  std::size_t GetActiveCount() const;
  // Stops both background tasks (waiting for them) and closes the Redis client. Idempotent.
  void Close();

  bool HasRedis() const { return rdb_ != nullptr; }

 private:
  static constexpr std::size_t kShards = 16;
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, SessionPtr> map;
  };
  Shard& shardFor(std::string_view id);
  void put(const std::string& id, SessionPtr s);
  void run();

  const Clock& clock_;
  const ManagerOptions opts_;
  std::array<Shard, kShards> shards_;
  std::unique_ptr<redis::Client> rdb_;

  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopped_ = false;
  std::thread worker_;
};

}  // namespace tallow::session
