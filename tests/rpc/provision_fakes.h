#pragma once
// Test doubles for the Inform-time steps: operator settings from a map, and a log capture.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "log/log.h"
#include "rpc/auto_provision.h"
#include "session/context.h"

namespace tallow::testing {

// Settings as the repository gives them: a missing key reads as the empty text. Records every
// read, and whether the session lock was held during it (storage calls must never run under it).
struct FakeSettings {
  std::map<std::string, Result<std::string>> values;
  std::map<std::string, int> reads;
  session::SessionContext* session = nullptr;
  bool calledUnderSessionLock = false;

  rpc::SettingsSource source() {
    return [this](std::string_view key) -> Result<std::string> {
      ++reads[std::string(key)];
      if (session != nullptr) {
        if (session->mu.try_lock()) {
          session->mu.unlock();
        } else {
          calledUnderSessionLock = true;
        }
      }
      auto it = values.find(std::string(key));
      if (it == values.end()) return std::string();
      return it->second;
    };
  }
};

// Captures the JSON log lines written while it lives.
class LogCapture {
 public:
  LogCapture() {
    log::setupLogging("debug");
    log::setSinkForTesting([this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.push_back(nlohmann::json::parse(line));
    });
  }
  ~LogCapture() {
    log::setSinkForTesting(nullptr);
    log::resetForTesting();
  }
  std::vector<nlohmann::json> withMsg(std::string_view msg) const {
    std::lock_guard lk(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& l : lines_) {
      if (l.value("msg", "") == msg) out.push_back(l);
    }
    return out;
  }
  std::vector<nlohmann::json> atLevel(std::string_view level) const {
    std::lock_guard lk(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& l : lines_) {
      if (l.value("level", "") == level) out.push_back(l);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<nlohmann::json> lines_;
};

inline std::vector<std::string> queuedIds(session::SessionContext& s) {
  std::lock_guard lk(s.mu);
  std::vector<std::string> ids;
  for (const auto& r : s.PendingRpcs) ids.push_back(r.ID);
  return ids;
}

}  // namespace tallow::testing
