/*
 * Decides whether a device's periodic inform settings need writing. If they do, it queues
 * SetParameterValues RPCs for them and, optionally, for connection-request credentials. Provision
 * reads the desired interval through a time-limited cache and asks NeedsInformProvisioning,
 * passing the reported interval, the time since the last inform and a stored-parameters probe. It
 * then queues three interval RPCs whose inform time is staggered by a hash of the serial. The
 * interval cache and the missing-password warning timestamp are shared across sessions and guarded
 * by separate mutexes, while the session queue is appended to under session.mu.
 */
#include "rpc/auto_provision.h"

#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "log/log.h"
#include "params/data_model.h"

namespace tallow::rpc {
namespace {

using namespace std::chrono;

constexpr char32_t kReplacement = 0xFFFD;

// One code point from the front of `s`, the way a UTF-8 decoder that never fails reads it:
// an invalid or truncated sequence yields U+FFFD and consumes one byte. Overlong forms,
// surrogates and values above U+10FFFF are invalid.
char32_t nextCodePoint(std::string_view s, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // accepted range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    // The narrowed second-byte ranges reject overlong forms (E0 80..9F), surrogates (ED A0..BF)
    // and values above U+10FFFF (F4 90..BF).
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // C0, C1, F5..FF and stray continuation bytes cannot start a sequence.
    ++i;
    return kReplacement;
  }
  if (i + static_cast<std::size_t>(len) > s.size()) {
    // A sequence cut off by the end of the text.
    ++i;
    return kReplacement;
  }
  const unsigned char b1 = byte(i + 1);
  // Only the lead byte is consumed on a bad continuation, so the following bytes are decoded
  // afresh: E2 41 gives U+FFFD, then 'A'.
  if (b1 < lo || b1 > hi) {
    ++i;
    return kReplacement;
  }
  // The lead byte's payload bits come first, then six bits per continuation byte: C3 A9 gives
  // (0x03<<6)|0x29 = 0xE9.
  char32_t cp = (len == 2) ? (b0 & 0x1F) : (len == 3) ? (b0 & 0x0F) : (b0 & 0x07);
  cp = (cp << 6) | (b1 & 0x3F);
  for (int k = 2; k < len; ++k) {
    const unsigned char b = byte(i + static_cast<std::size_t>(k));
    if (b < 0x80 || b > 0xBF) {
      ++i;
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i += static_cast<std::size_t>(len);
  return cp;
}

bool parseDecimal(std::string_view text, std::int64_t& out) {
  if (text.empty()) return false;
  std::string_view digits = text;
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    // from_chars would take "+-5" as -5.
    if (digits.empty() || digits.front() == '-') return false;
  }
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 10);
  // Overflow fails as well, so "99999999999999999999" is rejected rather than clamped.
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return false;
  out = v;
  return true;
}

// The integer part of desired × 2.5 × 1000, saturating instead of overflowing.
std::int64_t scheduleWindowMs(std::int64_t desired) {
  std::int64_t out = 0;
  // 2500 is 2.5 intervals expressed in milliseconds: desired 300 gives 750000.
  if (__builtin_mul_overflow(desired, std::int64_t{2500}, &out)) return std::numeric_limits<std::int64_t>::max();
  return out;
}

std::int64_t toMillis(Clock::time_point t) { return duration_cast<milliseconds>(t.time_since_epoch()).count(); }

nlohmann::json param(std::string name, std::string value, std::string_view type) {
  return nlohmann::json{{"name", std::move(name)}, {"value", std::move(value)}, {"type", type}};
}

session::PendingRpc setParameterValues(std::string id, nlohmann::json list) {
  session::PendingRpc rpc;
  rpc.ID = std::move(id);
  rpc.Method = "SetParameterValues";
  rpc.Args = nlohmann::json{{"parameterList", std::move(list)}, {"parameterKey", ""}};
  return rpc;
}

// A setting's value, or `fallback` when the read fails or the value is empty.
std::string settingOr(const SettingsSource& settings, std::string_view key, const std::string& fallback) {
  if (!settings) return fallback;
  auto v = settings(key);
  if (!v || v->empty()) return fallback;
  return std::move(*v);
}

}  // namespace

std::int32_t djb2(std::string_view text) {
  std::uint32_t h = 0;
  for (std::size_t i = 0; i < text.size();) {
    // h is multiplied by 31 and then increased by each decoded code point, wrapping modulo 2^32;
    // "AB" gives 65*31+66 = 2081. Each invalid byte adds 0xFFFD.
    h = h * 31u + static_cast<std::uint32_t>(nextCodePoint(text, i));
  }
  // Reinterpreted as signed, so large hashes come out negative.
  return static_cast<std::int32_t>(h);
}

std::int64_t parseIntOrZero(const std::optional<std::string>& text) {
  std::int64_t v = 0;
  // Absent text, non-numeric text and out-of-range numbers all give 0.
  if (!text || !parseDecimal(*text, v)) return 0;
  return v;
}

std::int64_t StaggerSeconds(std::string_view serial, std::int64_t desired) {
  const std::int32_t h = djb2(serial);
  // The absolute value in 32 bits: INT32_MIN has none and stays negative.
  const std::int32_t absH = h == std::numeric_limits<std::int32_t>::min() ? h : (h < 0 ? -h : h);
  // For serial "AB" and desired 300, the stagger is 2081 % 300 = 281 seconds.
  return static_cast<std::int64_t>(absH) % desired;
}

std::string FormatInformTime(Clock::time_point t) {
  // The sub-second part is dropped before the value is split into date and time of day.
  const auto secs = floor<seconds>(t);
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss hms{secs - day};
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

bool NeedsInformProvisioning(const std::optional<std::string>& currentInterval, std::int64_t desired,
                             std::int64_t sinceLastInformMs, const std::function<bool()>& hasStoredParameters) {
  // A device that does not report its interval but informed recently enough is taken to be
  // on schedule; the stored-parameters read is the expensive part, so it is asked last.
  if (!currentInterval && sinceLastInformMs > 0 && sinceLastInformMs < scheduleWindowMs(desired) &&
      hasStoredParameters && hasStoredParameters()) {
    return false;
  }
  // A reported interval decides on its own: "300" against 300 needs nothing, while an unparsable
  // one reads as 0 and differs from any non-zero desired value.
  if (currentInterval) return parseIntOrZero(currentInterval) != desired;
  // No reported interval, and no recent inform backed by stored parameters: provision.
  return true;
}

std::vector<session::PendingRpc> InformIntervalRpcs(std::string_view dataModel, std::int64_t desired,
                                                    std::string_view informTime, std::string_view sessionId) {
  // igd chooses the enable value written below: "1" as xsd:string for InternetGatewayDevice,
  // "true" as xsd:boolean otherwise.
  const bool igd = dataModel == params::kInternetGatewayDevice;
  const std::string prefix(params::ModelPrefix(dataModel));
  std::vector<session::PendingRpc> out;
  out.reserve(3);
  // Each parameter gets its own RPC, in the order enable, interval, time; the index in each ID
  // keeps the three IDs distinct within the session.
  out.push_back(setParameterValues(
      fmt::format("inform-prov-0-{}", sessionId),
      nlohmann::json::array({param(prefix + ".ManagementServer.PeriodicInformEnable", igd ? "1" : "true",
                                   igd ? "xsd:string" : "xsd:boolean")})));
  out.push_back(setParameterValues(fmt::format("inform-prov-1-{}", sessionId),
                                   nlohmann::json::array({param(prefix + ".ManagementServer.PeriodicInformInterval",
                                                                std::to_string(desired), "xsd:unsignedInt")})));
  out.push_back(setParameterValues(fmt::format("inform-prov-2-{}", sessionId),
                                   nlohmann::json::array({param(prefix + ".ManagementServer.PeriodicInformTime",
                                                                std::string(informTime), "xsd:dateTime")})));
  return out;
}

session::PendingRpc CredentialsRpc(std::string_view dataModel, std::string_view username, std::string_view password,
                                   std::string_view sessionId) {
  const std::string prefix(params::ModelPrefix(dataModel));
  // Both credentials go in a single RPC, password first.
  return setParameterValues(
      fmt::format("auto-provision-{}", sessionId),
      nlohmann::json::array({param(prefix + ".ManagementServer.ConnectionRequestPassword", std::string(password),
                                   "xsd:string"),
                             param(prefix + ".ManagementServer.ConnectionRequestUsername", std::string(username),
                                   "xsd:string")}));
}

AutoProvisioner::AutoProvisioner(const Clock& clock) : clock_(clock) {}

AutoProvisioner& AutoProvisioner::instance() {
  static AutoProvisioner p;
  return p;
}

std::int64_t AutoProvisioner::getCachedInformInterval(const SettingsSource& settings) {
  std::lock_guard lk(cacheMu);
  const auto now = clock_.now();
  // A clock that stepped backwards counts as expired, so a time correction cannot freeze the
  // cache until the wall clock catches up again.
  if (cachedInformIntervalAt && now >= *cachedInformIntervalAt && now - *cachedInformIntervalAt < kCacheTTL) {
    return cachedInformInterval;
  }
  if (settings) {
    auto v = settings("cwmp_inform_interval");
    std::int64_t n = 0;
    // A failed, empty, non-numeric or non-positive setting keeps the previous value. The timestamp
    // is still refreshed below, so the setting is not read again until kCacheTTL passes.
    if (v && !v->empty() && parseDecimal(*v, n) && n > 0) cachedInformInterval = n;
  }
  cachedInformIntervalAt = now;
  return cachedInformInterval;
}

void AutoProvisioner::warnMissingPassword(std::string_view serial) {
  const auto now = clock_.now();
  {
    std::lock_guard lk(warnMu_);
    // One timestamp serves all devices, so at most one warning is logged per
    // kMissingPasswordWarnEvery, whichever serial triggers it. A backwards clock step lets the
    // next warning through.
    if (lastMissingPasswordWarn_ && now >= *lastMissingPasswordWarn_ &&
        now - *lastMissingPasswordWarn_ < kMissingPasswordWarnEvery) {
      return;
    }
    lastMissingPasswordWarn_ = now;
  }
  log::warn(
      "connection-request credentials not provisioned: no password in setting \"cr_password\" or DESIRED_CR_PASSWORD",
      {{"serial", serial}});
}

bool AutoProvisioner::Provision(session::SessionContext& session, const InformProvisioningInput& in,
                                const SettingsSource& settings, const StoredParametersProbe& hasStoredParameters,
                                const config::Config& cfg) {
  const std::int64_t desired = getCachedInformInterval(settings);
  const auto now = clock_.now();
  // 0 means no previous inform, which NeedsInformProvisioning never treats as recent.
  const std::int64_t sinceLastInformMs = in.previousInformMs == 0 ? 0 : toMillis(now) - in.previousInformMs;

  auto stored = [&]() -> bool {
    if (!hasStoredParameters) return false;
    auto r = hasStoredParameters();
    // A failing probe is logged and counted as no stored parameters, so provisioning goes ahead.
    if (!r) {
      log::warn("failed to get device parameters", {{"serial", in.serialNumber}, {"error", r.error()}});
      return false;
    }
    return *r;
  };
  if (!NeedsInformProvisioning(in.currentInterval, desired, sinceLastInformMs, stored)) return false;

  // The inform time is now plus the serial's stagger, which spreads devices over one interval.
  const std::string informTime = FormatInformTime(now + seconds(StaggerSeconds(in.serialNumber, desired)));
  auto rpcs = InformIntervalRpcs(in.dataModel, desired, informTime, session.SessionID);
  for (auto& rpc : rpcs) {
    // session.mu is held only for each single push.
    std::lock_guard lk(session.mu);
    session.PendingRpcs.push_back(std::move(rpc));
  }

  auto enabled = settings ? settings("automation_provision_cr_credentials") : Result<std::string>{};
  // Credentials are queued only when the setting reads exactly "true"; a failed read skips them.
  if (enabled && *enabled == "true") {
    // Non-empty settings take precedence over the configured desired credentials; an empty or
    // unreadable setting falls back to them.
    const std::string user = settingOr(settings, "cr_username", cfg.DesiredCRUsername);
    const std::string password = settingOr(settings, "cr_password", cfg.DesiredCRPassword);
    if (password.empty()) {
      // Writing an empty password would open the device's connection request to anyone.
      warnMissingPassword(in.serialNumber);
    } else {
      auto rpc = CredentialsRpc(in.dataModel, user, password, session.SessionID);
      std::lock_guard lk(session.mu);
      session.PendingRpcs.push_back(std::move(rpc));
    }
  }

  log::info("Auto-provisioning inform interval + CR credentials",
            {{"serial", in.serialNumber},
             {"currentInterval", in.currentInterval ? std::string_view(*in.currentInterval) : std::string_view("<nil>")},
             {"desiredInterval", desired}});
  // True once the interval RPCs are queued, whether or not credentials were.
  return true;
}

}  // namespace tallow::rpc
