#pragma once
// Settings read once from the environment at start; read-only afterwards.
#include <cstdint>
#include <string>
#include <string_view>

namespace tallow::config {

struct Config {
  std::int64_t Port = 7547;
  std::string Host;
  std::string RedisURL;
  std::string DatabaseURL;
  std::int64_t DBPoolMax = 8;
  std::int64_t MaxConcurrentSessions = 150;
  std::string DigestRealm = "vellamo";
  std::string DigestUsername = "acs";
  std::string DigestPassword;
  std::int64_t DataCollectionIntervalSec = 300;
  std::string DesiredCRPassword;
  std::string DesiredCRUsername = "acs";
  std::string SpeedtestIP;
  std::string LogLevel = "info";

  // Authentication is off only for the exact user name "DISABLED".
  bool authEnabled() const { return DigestUsername != "DISABLED"; }
};

// Reads every variable (bad integers fall back to their default with a WARN line) and logs
// "config loaded". Never fails.
Config Load();

// The variable's value, or `fallback` when it is unset or empty.
std::string envStr(const char* key, std::string_view fallback);
// The variable as a base-10 signed 64-bit integer with an optional sign, or `fallback`.
std::int64_t envInt(const char* key, std::int64_t fallback);

// Parses a whole text as a base-10 signed 64-bit integer with an optional leading sign.
bool parseInt64(std::string_view text, std::int64_t& out);

}  // namespace tallow::config
