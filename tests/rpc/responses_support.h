#pragma once
// Test support for the task-handling tests: captured log lines, and (for *_pgtest) a device
// of its own per test with helpers to put tasks and batches in and read them back.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "log/log.h"

namespace tallow::testing {

// 36 characters, lower-case hex in groups of 8-4-4-4-12, version 4, RFC 4122 variant.
inline bool isUuidV4(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return s[14] == '4' && (s[19] == '8' || s[19] == '9' || s[19] == 'a' || s[19] == 'b');
}

// Captures every log line as parsed JSON while alive.
class LogCapture {
 public:
  LogCapture() {
    log::setupLogging("debug");
    log::setSinkForTesting([this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.push_back(nlohmann::ordered_json::parse(line));
    });
  }
  ~LogCapture() {
    log::setSinkForTesting(nullptr);
    log::resetForTesting();
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<nlohmann::ordered_json> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // The messages in order.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& l : lines()) out.push_back(l.value("msg", ""));
    return out;
  }
  // The first line with this message, or nullopt.
  std::optional<nlohmann::ordered_json> find(std::string_view msg) const {
    for (const auto& l : lines()) {
      if (l.value("msg", "") == msg) return l;
    }
    return std::nullopt;
  }
  // The attribute keys of a line, in order, without time/level/msg.
  static std::vector<std::string> attrKeys(const nlohmann::ordered_json& line) {
    std::vector<std::string> keys;
    for (auto it = line.begin(); it != line.end(); ++it) {
      if (it.key() != "time" && it.key() != "level" && it.key() != "msg") keys.push_back(it.key());
    }
    return keys;
  }

 private:
  mutable std::mutex mu_;
  std::vector<nlohmann::ordered_json> lines_;
};

}  // namespace tallow::testing
