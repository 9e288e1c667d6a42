/*
 * Turns one Inform into a recorded device and a prepared session. A few known values are read from
 * the parameter list by exact name, trying the "Device." path before the "InternetGatewayDevice."
 * one, and the connection-request URL's host stands in for a missing WAN address. A single upsert
 * stores the device and its events and also returns the row's earlier timestamps, which become the
 * timing for data collection. Only that upsert can fail, and the session is untouched before it.
 * Afterwards the session is filled in two short lock holds, the device is announced, and the
 * provisioning, collection and bootstrap steps run before the InformResponse is built.
 */
#include "rpc/inform.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "db/device_repo.h"
#include "events/publisher.h"
#include "log/log.h"
#include "oui/lookup.h"
#include "params/data_model.h"
#include "rpc/inform_steps.h"
#include "soap/builder.h"

namespace tallow::rpc {
namespace {

// Codes are compared whole, number and space included.
constexpr std::string_view kBootstrap = "0 BOOTSTRAP";
constexpr std::string_view kDiagnosticsComplete = "8 DIAGNOSTICS COMPLETE";

// An absent time becomes 0, which InformTiming and DataCollectionDue read as "none known".
std::int64_t toMillis(const std::optional<std::chrono::system_clock::time_point>& t) {
  if (!t) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count();
}

nlohmann::json optionalText(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace

// Candidate order wins over list order: with both "Device.X" and "InternetGatewayDevice.X"
// present, the first candidate's value is returned even if the other comes first in the list.
// Names match exactly, and an empty value still counts as found.
std::optional<std::string> findParam(const std::vector<soap::ParameterValueStruct>& params,
                                     std::initializer_list<std::string_view> candidates) {
  for (std::string_view path : candidates) {
    for (const auto& p : params) {
      if (p.Name == path) return p.Value;
    }
  }
  return std::nullopt;
}

bool hasEventCode(const std::vector<soap::EventStruct>& events, std::string_view code) {
  return std::any_of(events.begin(), events.end(), [&](const soap::EventStruct& e) { return e.EventCode == code; });
}

std::optional<std::string> wanFromConnectionRequestURL(std::string_view url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return std::nullopt;
  std::string host = parsed->host_address();
  if (host.empty() || host == "0.0.0.0" || host == "127.0.0.1") return std::nullopt;
  return host;
}

std::string decideDataModel(std::string_view manufacturer, std::string_view oui,
                            const std::vector<soap::ParameterValueStruct>& params) {
  return std::string(params::ChooseDataModel(manufacturer, oui, params));
}

Result<std::string> HandleInform(session::SessionContext& sess, const soap::InformRequest& inform,
                                 const config::Config& cfg) {
  const auto& id = inform.DeviceId;
  // The code list is built only when info logging is on; the replace handler keeps dump from
  // throwing on codes that are not valid UTF-8.
  if (log::enabled(log::Level::Info)) {
    nlohmann::json codes = nlohmann::json::array();
    for (const auto& e : inform.Event) codes.push_back(e.EventCode);
    const std::string codesJson = codes.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    log::info("Inform received", {{"serial", id.SerialNumber},
                                  {"oui", id.OUI},
                                  {"events", log::Raw{codesJson}},
                                  {"paramCount", static_cast<std::int64_t>(inform.ParameterList.size())}});
  }

  const auto& pl = inform.ParameterList;
  auto softwareVersion =
      findParam(pl, {"Device.DeviceInfo.SoftwareVersion", "InternetGatewayDevice.DeviceInfo.SoftwareVersion"});
  auto crURL = findParam(pl, {"Device.ManagementServer.ConnectionRequestURL",
                              "InternetGatewayDevice.ManagementServer.ConnectionRequestURL"});
  auto wanIP = findParam(pl, {"Device.IP.Interface.1.IPv4Address.1.IPAddress",
                              "InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANPPPConnection.1.ExternalIPAddress"});
  auto pppoeUser = findParam(pl, {"Device.PPP.Interface.1.Username",
                                  "InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANPPPConnection.1.Username"});
  auto ssid24 = findParam(pl, {"Device.WiFi.SSID.1.SSID", "InternetGatewayDevice.LANDevice.1.WLANConfiguration.1.SSID"});
  auto ssid5 = findParam(pl, {"Device.WiFi.SSID.2.SSID", "InternetGatewayDevice.LANDevice.1.WLANConfiguration.2.SSID"});

  if ((!wanIP || *wanIP == "0.0.0.0") && crURL) {
    if (auto host = wanFromConnectionRequestURL(*crURL)) wanIP = std::move(host);
  }

  std::string manufacturer = id.Manufacturer;
  // This name, possibly from the OUI lookup, feeds the stored Manufacturer and the data-model
  // choice; data collection is given the raw DeviceId Manufacturer instead.
  if (manufacturer.empty() && !id.OUI.empty()) manufacturer = oui::LookupOUI(id.OUI);

  db::DeviceInformData data;
  data.SerialNumber = id.SerialNumber;
  data.OUI = id.OUI;
  // An empty name or the literal "Unknown" leaves Manufacturer unset in the upsert data.
  if (!manufacturer.empty() && manufacturer != "Unknown") data.Manufacturer = manufacturer;
  if (!id.ProductClass.empty()) data.ProductClass = id.ProductClass;
  // Both columns take the same SoftwareVersion value; the Inform has no separate firmware path
  // here.
  data.FirmwareVersion = softwareVersion;
  data.SoftwareVersion = softwareVersion;
  data.ConnectionRequestURL = crURL;
  data.WanIPAddress = wanIP;
  data.PPPoEUsername = pppoeUser;
  data.WifiSSID24GHz = ssid24;
  data.WifiSSID5GHz = ssid5;

  // One round trip records the Inform: the upsert, its events, and the row's times as they
  // were before this Inform (read by the same statement ahead of its write). Since the times
  // come from the upsert's statement, failing to read them fails the Inform with the upsert
  // instead of going on without them.
  std::vector<db::DeviceEvent> events;
  events.reserve(inform.Event.size());
  for (const auto& e : inform.Event) {
    // Each event is stored with source "inform" and its CommandKey in the detail JSON; the first
    // field is left default.
    events.push_back(db::DeviceEvent{{}, e.EventCode, "inform", nlohmann::json{{"commandKey", e.CommandKey}}});
  }
  auto recorded = db::UpsertFromInformWithPrevious(data, events);
  // The session has not been touched yet, so a failed upsert leaves it as it was.
  if (!recorded) return fail(wrap("upsert device from inform", recorded.error()));
  const db::Device* device = &recorded->Row;
  InformTiming timing;
  // With no earlier row both times are 0, which makes data collection due.
  timing.previousInformMs = toMillis(recorded->Previous.LastInformAt);
  timing.lastCollectionMs = toMillis(recorded->Previous.UpdatedAt);

  {
    // The record is built before the lock is taken to keep the hold short.
    nlohmann::json record = nlohmann::json::object();
    record["id"] = device->ID;
    record["serial_number"] = device->SerialNumber;
    record["oui"] = device->OUI;
    record["manufacturer"] = optionalText(device->Manufacturer);
    record["product_class"] = optionalText(device->ProductClass);
    record["status"] = device->Status;
    record["config_snapshot_at"] =
        device->ConfigSnapshotAt ? nlohmann::json(db::FormatTimestamp(*device->ConfigSnapshotAt)) : nlohmann::json(nullptr);

    // All fields are set in one hold so a reader under the lock sees them together; PPPoEUsername
    // is only overwritten when the Inform carried one.
    std::lock_guard lk(sess.mu);
    sess.DeviceID = device->ID;
    sess.SerialNumber = id.SerialNumber;
    sess.OUI = id.OUI;
    sess.State = "informed";
    sess.DeviceRecord = std::move(record);
    sess.HasSnapshot = device->ConfigSnapshotAt.has_value();
    if (pppoeUser) sess.PPPoEUsername = *pppoeUser;
  }

  // The device row was already written, so a failed event insert is only logged.
  if (recorded->EventsError) {
    log::warn("failed to insert inform events", {{"serial", id.SerialNumber}, {"error", *recorded->EventsError}});
  }

  // A device is announced as "device:created" only with a BOOTSTRAP event, so a first-seen device
  // without one is published as "device:updated"; the status sent is always "online".
  const bool bootstrap = hasEventCode(inform.Event, kBootstrap);
  events::PublishEvent(bootstrap ? "device:created" : "device:updated",
                       {{"deviceId", device->ID}, {"serialNumber", id.SerialNumber}, {"status", "online"}});

  const std::string model = decideDataModel(manufacturer, id.OUI, pl);
  log::info("Data model detected", {{"serial", id.SerialNumber}, {"dataModel", model}});
  {
    std::lock_guard lk(sess.mu);
    sess.DataModel = model;
  }

  // The input holds references to sess, inform and cfg, which outlive these calls; provisioning
  // runs before collection, so anything it queues comes ahead of the collection requests.
  InformStepInput in{sess, inform, cfg, model, device->ID, timing, pppoeUser.value_or(""), wanIP};
  queueAutoProvisioning(in);
  queueDataCollection(in);
  if (bootstrap) runBootstrapChecks(in);

  // Nothing is queued here; the event is only logged.
  if (hasEventCode(inform.Event, kDiagnosticsComplete)) {
    log::info("DIAGNOSTICS COMPLETE event received - results will be read by loadPendingTasks",
              {{"serial", id.SerialNumber}});
  }

  return soap::BuildInformResponse(sess.SessionID);
}

}  // namespace tallow::rpc
