/*
 * Decides when a device's data collection is due and builds the GetParameterValues requests for
 * it. DataCollectionDue looks at the Inform's event codes and the elapsed time.
 * DataCollectionRequests chooses parameter lists by data model, product class, mesh status and
 * manufacturer, and ends each request id with the session id. QueueDataCollection builds that list
 * outside the session lock and appends it under session.mu.
 */
#include "rpc/data_collection.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "params/data_model.h"

namespace tallow::rpc {
namespace {

// Compared as whole strings against each event code.
constexpr std::string_view kBootstrap = "0 BOOTSTRAP";
constexpr std::string_view kConnectionRequest = "6 CONNECTION REQUEST";

// Args become {"parameterNames": [...]}, one JSON string per name, in the given order.
session::PendingRpc getParameterValues(std::string id, params::ParamList names) {
  session::PendingRpc rpc;
  rpc.ID = std::move(id);
  rpc.Method = "GetParameterValues";
  auto list = nlohmann::json::array();
  for (std::string_view n : names) list.push_back(n);
  rpc.Args = nlohmann::json{{"parameterNames", std::move(list)}};
  return rpc;
}

// Case-insensitive substring test: each byte is lowercased and compared with the lowercase needle,
// so "HUAWEI Tech" matches. An empty manufacturer gives false.
bool containsHuawei(std::string_view manufacturer) {
  constexpr std::string_view needle = "huawei";
  auto it = std::search(manufacturer.begin(), manufacturer.end(), needle.begin(), needle.end(),
                        [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
  return it != manufacturer.end();
}

}  // namespace

// Due on BOOTSTRAP or CONNECTION REQUEST, or when either timestamp is 0. Otherwise due only when
// strictly more than the interval has passed. Example: interval 300, last 1,000,000, now 1,300,000
// gives since 300000, which is not greater than 300000, so false; one millisecond later gives
// true.
bool DataCollectionDue(std::span<const std::string> eventCodes, std::int64_t lastCollectionMs,
                       std::int64_t previousInformMs, std::int64_t intervalSec, std::int64_t nowMs) {
  for (const auto& code : eventCodes) {
    if (code == kBootstrap || code == kConnectionRequest) return true;
  }
  if (lastCollectionMs == 0 || previousInformMs == 0) return true;
  std::int64_t intervalMs = 0;
  // On overflow the interval saturates instead of wrapping, so a huge interval is never reached by
  // elapsed time.
  if (__builtin_mul_overflow(intervalSec, std::int64_t{1000}, &intervalMs)) {
    intervalMs = intervalSec < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  std::int64_t since = 0;
  // The difference overflows only when the signs differ. A negative last time saturates to max,
  // which makes collection due; a positive one saturates to min, which does not.
  if (__builtin_sub_overflow(nowMs, lastCollectionMs, &since)) {
    since = lastCollectionMs < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return since > intervalMs;
}

std::int64_t NowMillis(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
}

// Any WAN address starting "192." counts as a mesh unit; an absent address does not.
bool IsMeshUnit(const std::optional<std::string>& wanAddress) {
  return wanAddress && wanAddress->starts_with("192.");
}

std::vector<session::PendingRpc> DataCollectionRequests(const DataCollectionInput& in, std::string_view sessionId) {
  const bool igd = in.dataModel == params::kInternetGatewayDevice;
  const bool mesh = IsMeshUnit(in.wanAddress);
  const params::DetailParams& detail = params::GetDetailParameters(in.dataModel);
  const params::DetailParams& tr098 = params::GetDetailParameters(params::kInternetGatewayDevice);
  const auto id = [&](std::string_view prefix) { return fmt::format("{}-{}", prefix, sessionId); };

  std::vector<session::PendingRpc> out;
  // A product class containing "EX1" gets the light WiFi list instead of the model's full one.
  const bool light = in.productClass.find("EX1") != std::string::npos;
  out.push_back(getParameterValues(id("wifi"), light ? params::ParamList(params::lightWifiParams) : detail.Wifi));
  out.push_back(getParameterValues(id("devinfo"), params::GetDeviceInfoParameters(in.dataModel)));
  if (!mesh) {
    out.push_back(getParameterValues(id("wan"), detail.Wan));
    if (!igd) {
      // A unit detected as TR-181 that in fact speaks TR-098 still reports its WAN and WiFi.
      out.push_back(getParameterValues(id("wan-igd-fallback"), tr098.Wan));
      out.push_back(getParameterValues(id("wifi-igd-fallback"), tr098.Wifi));
    }
    if (!detail.WanOptional.empty()) out.push_back(getParameterValues(id("wan-opt"), detail.WanOptional));
  }
  if (mesh) {
    // Mesh units get two fixed TR-181 AccessPoint subtrees whatever their data model, and no WAN,
    // fallback, optical or IPv6 requests.
    static constexpr std::string_view kAP1[] = {"Device.WiFi.AccessPoint.1.AssociatedDevice."};
    static constexpr std::string_view kAP2[] = {"Device.WiFi.AccessPoint.2.AssociatedDevice."};
    out.push_back(getParameterValues(id("wifi-clients-24"), kAP1));
    out.push_back(getParameterValues(id("wifi-clients-5"), kAP2));
  } else {
    for (const std::string_view& entry : detail.WifiClients) {
      // One request per entry, holding just that entry; the entry text goes into the id.
      out.push_back(getParameterValues(fmt::format("wifi-clients-{}-{}", entry, sessionId), {&entry, 1}));
    }
  }
  if (!mesh && igd) out.push_back(getParameterValues(id("igd-pon"), params::IGDOpticalParameters));
  if (!mesh && !detail.IPv6.empty()) out.push_back(getParameterValues(id("ipv6"), detail.IPv6));
  // Huawei vendor parameters are asked only of TR-098 devices, mesh units included.
  if (igd && containsHuawei(in.manufacturer)) {
    out.push_back(getParameterValues(id("huawei-vendor"), params::HuaweiVendorParameters));
  }
  return out;
}

void QueueDataCollection(session::SessionContext& session, const DataCollectionInput& in) {
  auto rpcs = DataCollectionRequests(in, session.SessionID);
  // Only the appends run under the lock, and they keep the built order.
  std::lock_guard lk(session.mu);
  for (auto& rpc : rpcs) session.PendingRpcs.push_back(std::move(rpc));
}

}  // namespace tallow::rpc
