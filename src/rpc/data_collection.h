#pragma once
// Data-collection requests: at an Inform of a device that is due, queue the GetParameterValues
// requests whose answers the collectors turn into the device's WAN, WiFi, client, optical,
// IPv6 and load picture. Which names are asked depends on the data model, the vendor, the
// product class and whether the unit is a mesh unit behind another router.
//
// The Inform handler calls, after auto-provisioning:
//
//   if (rpc::DataCollectionDue(eventCodes, timing.lastCollectionMs, timing.previousInformMs,
//                              cfg.DataCollectionIntervalSec, nowMs))
//     rpc::QueueDataCollection(sess, {model, id.ProductClass, id.Manufacturer, wanIP});
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "session/context.h"

namespace tallow::rpc {

struct DataCollectionInput {
  std::string dataModel;                 // "Device" / "InternetGatewayDevice"
  std::string productClass;              // DeviceId ProductClass
  std::string manufacturer;              // DeviceId Manufacturer as sent (not the OUI lookup)
  std::optional<std::string> wanAddress;  // after the connection-request URL fallback
};

// Due when the Inform carries "0 BOOTSTRAP" or "6 CONNECTION REQUEST", when more than
// intervalSec seconds passed since the last collection (always, when lastCollectionMs is 0),
// or when no earlier Inform is known (previousInformMs 0).
bool DataCollectionDue(std::span<const std::string> eventCodes, std::int64_t lastCollectionMs,
                       std::int64_t previousInformMs, std::int64_t intervalSec, std::int64_t nowMs);

// Milliseconds since the Unix epoch of `clock`'s now.
std::int64_t NowMillis(const Clock& clock = SystemClock::instance());

// A unit whose WAN address starts with "192.": it sits behind another router, so it has no
// WAN or optical link of its own and its clients are asked per access point.
bool IsMeshUnit(const std::optional<std::string>& wanAddress);

// The requests in queue order, ids "<prefix>-<sessionId>".
std::vector<session::PendingRpc> DataCollectionRequests(const DataCollectionInput& in, std::string_view sessionId);

// Appends DataCollectionRequests(in, session.SessionID) to the session's queue in one hold of
// its lock. Makes no storage call.
void QueueDataCollection(session::SessionContext& session, const DataCollectionInput& in);

}  // namespace tallow::rpc
