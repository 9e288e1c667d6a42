#pragma once
// The devices table as Inform handling and the session exchange see it: the upsert at each
// Inform, previous timestamps, stored parameter values, configuration snapshots, identifying
// metadata, and the Inform events.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "db/time.h"

namespace tallow::db {

// What one Inform contributes to the device row; absent fields are written as NULL and
// keep the stored value.
struct DeviceInformData {
  std::string SerialNumber;
  std::string OUI;
  std::optional<std::string> Manufacturer;
  std::optional<std::string> ProductClass;
  std::optional<std::string> FirmwareVersion;
  std::optional<std::string> SoftwareVersion;
  std::optional<std::string> ConnectionRequestURL;
  std::optional<std::string> WanIPAddress;
  std::optional<std::string> PPPoEUsername;
  std::optional<std::string> WifiSSID24GHz;
  std::optional<std::string> WifiSSID5GHz;
};

// The row as the upsert returns it.
struct Device {
  std::string ID;
  std::string SerialNumber;
  std::string OUI;
  std::optional<std::string> Manufacturer;
  std::optional<std::string> ProductClass;
  std::string Status;
  std::vector<std::string> Tags;
  std::optional<std::string> PPPoEUsername;
  std::optional<Time> ConfigSnapshotAt;
};

struct DeviceEvent {
  std::string DeviceID;
  std::string EventCode;
  std::string EventType;
  nlohmann::json Details = nlohmann::json::object();
};

// Identifying columns; a NULL column reads as empty text.
struct DeviceMeta {
  std::string Manufacturer;
  std::string ProductClass;
  std::string ModelName;
  std::string OUI;
  bool operator==(const DeviceMeta&) const = default;
};

// One stored parameter: {"value": ..., "type": ...}.
struct ParamValue {
  std::string Value;
  std::string Type;
  bool operator==(const ParamValue&) const = default;
};

// One entry of a configuration snapshot: {"name": ..., "value": ..., "type": ...}.
struct SnapshotParam {
  std::string Name;
  std::string Value;
  std::string Type;
  bool operator==(const SnapshotParam&) const = default;
};

using ParamMap = std::map<std::string, ParamValue>;
using SnapshotMap = std::map<std::string, SnapshotParam>;

struct PreviousState {
  std::optional<Time> LastInformAt;
  std::optional<Time> UpdatedAt;
};

struct ConfigSnapshot {
  std::optional<SnapshotMap> Params;  // absent when the device has none stored
  std::optional<Time> At;
};

// JSON forms. Device uses the column names; times are RFC 3339 text, absent values null.
void to_json(nlohmann::json& j, const Device& d);
void to_json(nlohmann::json& j, const ParamValue& p);
void from_json(const nlohmann::json& j, ParamValue& p);
void to_json(nlohmann::json& j, const SnapshotParam& p);
void from_json(const nlohmann::json& j, SnapshotParam& p);

// Inserts or updates the device of an Inform (conflict on serial_number). The WAN address
// goes through an inet cast: an address PostgreSQL cannot read fails the whole upsert.
// Error: "upsert device from inform: ...".
Result<Device> UpsertFromInform(const DeviceInformData& d);

// What one Inform leaves in the store, from a single statement: the row as the upsert
// returns it, the row's last_inform_at and updated_at as they were before this Inform (both
// absent for a new serial), and the outcome of storing the Inform's events.
struct InformRecord {
  Device Row;
  PreviousState Previous;
  // Set when the events could not be stored ("add events batch: ..."); the device row is
  // stored all the same.
  std::optional<Error> EventsError;
};

// UpsertFromInform, the previous times and AddEventsBatch in one round trip. The events'
// DeviceID is ignored: they take the upserted row's id. When that statement fails, the
// upsert runs alone and then the events on their own, so a failing event insert never costs
// the Inform its device row and reports its own error; only a failing upsert is an error.
// Every failure of the upsert statement, a failed read of the previous times included, is
// "upsert device from inform: ...".
Result<InformRecord> UpsertFromInformWithPrevious(const DeviceInformData& d,
                                                  const std::vector<DeviceEvent>& events = {});

// last_inform_at and updated_at by serial; no row gives two absent times.
// Error: "get previous state: ...".
Result<PreviousState> GetPreviousState(const std::string& serialNumber);

// Merges the values into the stored parameters (the given members replace whole) and
// stamps updated_at. An unknown id is no error. Errors: "marshal parameters: ...",
// "update parameters: ...".
Result<void> UpdateParameters(const std::string& deviceID, const ParamMap& params);

// Inserts all events in one statement; an empty list touches nothing.
// Error: "add events batch: ...".
Result<void> AddEventsBatch(const std::vector<DeviceEvent>& events);

// No row: neither map nor time. Errors: "get config snapshot: ...",
// "unmarshal config snapshot: ...".
Result<ConfigSnapshot> GetConfigSnapshot(const std::string& deviceID);

// Replaces the snapshot and stamps config_snapshot_at. Errors: "marshal config snapshot: ...",
// "update config snapshot: ...".
Result<void> UpdateConfigSnapshot(const std::string& deviceID, const SnapshotMap& snapshot);

// No row or NULL: absent. Errors: "get device parameters: ...", "unmarshal device parameters: ...".
Result<std::optional<ParamMap>> GetDeviceParameters(const std::string& deviceID);

// No row: absent. Errors are the driver's own text, without a prefix.
Result<std::optional<DeviceMeta>> GetDeviceMeta(const std::string& deviceID);

// The text of the statement AddEventsBatch runs for n events (n > 0).
std::string EventsBatchSQL(std::size_t n);

// The text of the statement UpsertFromInform runs (benchmarks replay it elsewhere).
const char* UpsertFromInformSQL();

// The text of the statement UpsertFromInformWithPrevious runs for n events (n >= 0).
std::string UpsertFromInformWithPreviousSQL(std::size_t events);

}  // namespace tallow::db
