#pragma once
// The state of one open CWMP session between the CPE's POSTs, and the RPCs queued for it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/clock.h"

namespace tallow::session {

// "Device" (TR-181) or "InternetGatewayDevice" (TR-098); empty until known.
using DataModel = std::string;
inline constexpr const char* kDataModelDevice = "Device";
inline constexpr const char* kDataModelIGD = "InternetGatewayDevice";

// "new", "informed", "processing", "done".
using SessionState = std::string;

struct ParameterUpdate {
  std::string Value;
  std::string Type;
  bool operator==(const ParameterUpdate&) const = default;
};

struct ParameterValueStruct {
  std::string Name;
  std::string Value;
  std::string Type;
  bool operator==(const ParameterValueStruct&) const = default;
};

// One queued RPC. Args is a JSON object: the queue travels through Redis as JSON and task
// payloads come from JSON, so every reader of an argument accepts the JSON forms.
struct PendingRpc {
  std::string ID;
  std::string Method;
  nlohmann::json Args = nlohmann::json::object();
  std::string TaskID;
  bool IsDiagnosticResult = false;
  bool IsDiagnosticTrigger = false;
  std::string DiagnosticType;
};

struct SessionContext {
  using time_point = Clock::time_point;

  std::mutex mu;
  // Held by the exchange for the whole of one POST: a CPE that posts again before it has its
  // answer waits for it instead of working on the same queue at the same time.
  std::mutex exchangeMu;
  std::string SessionID;
  std::string DeviceID;
  std::string SerialNumber;
  std::string OUI;
  ::tallow::session::DataModel DataModel;  // qualified: the member name hides the type
  SessionState State = "new";
  std::deque<PendingRpc> PendingRpcs;
  std::optional<PendingRpc> LastSentRpc;
  std::int64_t RpcCount = 0;
  time_point CreatedAt{};
  // Written by lookups without the lock, read by the cleanup pass.
  std::atomic<time_point::rep> LastActivityRep{0};
  nlohmann::json DeviceRecord = nlohmann::json::object();
  std::map<std::string, ParameterUpdate> PendingParameterUpdates;
  bool HasSnapshot = false;
  std::string PPPoEUsername;

  void Lock() { mu.lock(); }
  void Unlock() { mu.unlock(); }
  void Touch(const Clock& clock = SystemClock::instance()) {
    LastActivityRep.store(clock.now().time_since_epoch().count(), std::memory_order_relaxed);
  }
  time_point LastActivity() const {
    return time_point{time_point::duration{LastActivityRep.load(std::memory_order_relaxed)}};
  }
  void SetLastActivity(time_point t) { LastActivityRep.store(t.time_since_epoch().count(), std::memory_order_relaxed); }
};

using SessionPtr = std::shared_ptr<SessionContext>;

// A fresh record: state "new", empty queue, CreatedAt and LastActivity = now.
inline SessionPtr NewSession(std::string sessionID, const Clock& clock = SystemClock::instance()) {
  auto s = std::make_shared<SessionContext>();
  s->SessionID = std::move(sessionID);
  s->CreatedAt = clock.now();
  s->SetLastActivity(s->CreatedAt);
  return s;
}

}  // namespace tallow::session
