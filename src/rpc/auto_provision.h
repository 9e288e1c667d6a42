#pragma once
// Inform-time auto-provisioning: steer every device to the operator's periodic inform
// interval, at a moment of the interval derived from its serial number so that a fleet does
// not inform in bursts, and optionally to the operator's connection-request credentials.
//
// The Inform handler calls AutoProvisioner::instance().Provision(...) once per Inform, after
// the data model is known; the requests are appended to the session's queue under its lock.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "config/config.h"
#include "session/context.h"

namespace tallow::rpc {

// Reads one operator setting by key: the value, the empty text when the row is missing, or
// an error. The Inform handler binds the settings repository; tests bind a map.
using SettingsSource = std::function<Result<std::string>(std::string_view key)>;

// Whether the device has stored parameters (its `parameters` column is not empty). Called
// at most once per decision, and only when the answer can change the decision.
using StoredParametersProbe = std::function<Result<bool>()>;

struct InformProvisioningInput {
  std::string dataModel;                       // "Device" / "InternetGatewayDevice"
  std::string serialNumber;                    // DeviceId SerialNumber
  std::optional<std::string> currentInterval;  // the Inform's PeriodicInformInterval, if it carried one
  std::int64_t previousInformMs = 0;           // last_inform_at before this Inform, 0 when none
};

// h = h*31 + code point over the serial's Unicode code points (invalid UTF-8 bytes count as
// U+FFFD), in 32-bit signed arithmetic that wraps.
std::int32_t djb2(std::string_view text);

// The whole text as a decimal integer with an optional sign; 0 when absent, not a number or
// out of the 64-bit range.
std::int64_t parseIntOrZero(const std::optional<std::string>& text);

// Seconds after now at which the device should inform: |djb2(serial)| % desired, with the
// remainder keeping the dividend's sign (only djb2 == INT32_MIN gives a negative offset).
std::int64_t StaggerSeconds(std::string_view serial, std::int64_t desired);

// UTC "YYYY-MM-DDTHH:MM:SSZ", fractions of a second dropped.
std::string FormatInformTime(Clock::time_point t);

// The decision. sinceLastInformMs is now minus the previous Inform time, or 0 when there
// was none. hasStoredParameters is asked only when the other conditions leave it deciding.
bool NeedsInformProvisioning(const std::optional<std::string>& currentInterval, std::int64_t desired,
                             std::int64_t sinceLastInformMs, const std::function<bool()>& hasStoredParameters);

// The three periodic-inform writes, ids "inform-prov-<i>-<sessionId>".
std::vector<session::PendingRpc> InformIntervalRpcs(std::string_view dataModel, std::int64_t desired,
                                                    std::string_view informTime, std::string_view sessionId);

// The connection-request credentials write, id "auto-provision-<sessionId>": password first,
// then user name.
session::PendingRpc CredentialsRpc(std::string_view dataModel, std::string_view username, std::string_view password,
                                   std::string_view sessionId);

class AutoProvisioner {
 public:
  static constexpr std::int64_t kDefaultInformInterval = 300;
  static constexpr std::chrono::seconds kCacheTTL{30};
  static constexpr std::chrono::seconds kMissingPasswordWarnEvery{60};

  explicit AutoProvisioner(const Clock& clock = SystemClock::instance());

  // The process-wide instance (system clock), whose interval cache all Informs share.
  static AutoProvisioner& instance();

  // The desired interval in seconds, always positive. Reads "cwmp_inform_interval" at most
  // once per 30 seconds; the read happens under the cache mutex so that concurrent Informs
  // wait for it instead of all reading. A read error or a value that is not a positive
  // integer keeps the previous interval (300 at start).
  std::int64_t getCachedInformInterval(const SettingsSource& settings);

  // Decides and, when needed, appends the three interval writes and, when the setting
  // "automation_provision_cr_credentials" is exactly "true" and a password is known, the
  // credentials write to the session's queue (under its lock; no storage call is made under
  // it). Returns true when it queued.
  bool Provision(session::SessionContext& session, const InformProvisioningInput& in, const SettingsSource& settings,
                 const StoredParametersProbe& hasStoredParameters, const config::Config& cfg);

 private:
  void warnMissingPassword(std::string_view serial);

  const Clock& clock_;

  std::mutex cacheMu;
  std::int64_t cachedInformInterval = kDefaultInformInterval;
  std::optional<Clock::time_point> cachedInformIntervalAt;

  std::mutex warnMu_;
  std::optional<Clock::time_point> lastMissingPasswordWarn_;
};

}  // namespace tallow::rpc
