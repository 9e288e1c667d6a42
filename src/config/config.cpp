/*
 * Builds the process settings from environment variables, each read once, with a default for unset
 * or empty values. Integers go through a strict parser that needs the whole text to be a base-10
 * number. A bad integer logs a warning naming the key, the value and the default, then uses the
 * default. Load ends by logging the settings: URLs and the digest user name only as set or not,
 * and passwords not at all.
 */
#include "config/config.h"

#include <charconv>
#include <cstdlib>

#include "log/log.h"

namespace tallow::config {

bool parseInt64(std::string_view text, std::int64_t& out) {
  if (text.empty()) return false;
  std::string_view digits = text;
  // from_chars takes a leading '-' but not '+'.
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty() || digits.front() == '-' || digits.front() == '+') return false;
  }
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 10);
  // Trailing text fails the whole value, as in "12a". A number outside the 64-bit range also
  // fails, because from_chars then reports result_out_of_range.
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return false;
  out = v;
  return true;
}

std::string envStr(const char* key, std::string_view fallback) {
  const char* v = std::getenv(key);
  // An empty value counts as unset.
  if (v == nullptr || *v == '\0') return std::string(fallback);
  return std::string(v);
}

std::int64_t envInt(const char* key, std::int64_t fallback) {
  const char* v = std::getenv(key);
  if (v == nullptr || *v == '\0') return fallback;
  std::int64_t out = 0;
  if (!parseInt64(v, out)) {
    log::warn("invalid integer env var, using default", {{"key", key}, {"value", v}, {"default", fallback}});
    return fallback;
  }
  return out;
}

Config Load() {
  Config c;
  c.Port = envInt("CWMP_PORT", 7547);
  c.Host = envStr("CWMP_HOST", "");
  c.RedisURL = envStr("REDIS_URL", "");
  c.DatabaseURL = envStr("DATABASE_URL", "");
  c.DBPoolMax = envInt("DB_POOL_MAX", 8);
  c.MaxConcurrentSessions = envInt("MAX_CONCURRENT_SESSIONS", 150);
  c.DigestRealm = envStr("CWMP_DIGEST_REALM", "vellamo");
  c.DigestUsername = envStr("CWMP_DIGEST_USERNAME", "acs");
  c.DigestPassword = envStr("CWMP_DIGEST_PASSWORD", "");
  c.DataCollectionIntervalSec = envInt("DATA_COLLECTION_INTERVAL_SEC", 300);
  c.DesiredCRPassword = envStr("DESIRED_CR_PASSWORD", "");
  c.DesiredCRUsername = envStr("DESIRED_CR_USERNAME", "acs");
  c.SpeedtestIP = envStr("SPEEDTEST_IP", "");
  c.LogLevel = envStr("LOG_LEVEL", "info");

  log::info("config loaded", {{"port", c.Port},
                              {"host", c.Host},
                              {"redis_url_set", !c.RedisURL.empty()},
                              {"database_url_set", !c.DatabaseURL.empty()},
                              {"db_pool_max", c.DBPoolMax},
                              {"max_concurrent_sessions", c.MaxConcurrentSessions},
                              {"digest_realm", c.DigestRealm},
                              {"digest_username_set", !c.DigestUsername.empty()},
                              {"data_collection_interval_sec", c.DataCollectionIntervalSec},
                              {"speedtest_ip", c.SpeedtestIP},
                              {"log_level", c.LogLevel}});
  return c;
}

}  // namespace tallow::config
