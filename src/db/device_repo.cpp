/*
 * Stores and reads device rows and their events in PostgreSQL. Each Inform upserts the device by
 * serial number, either alone or in one statement that also captures the row's previous times and
 * inserts the Inform's events. Statements with fixed text are prepared per connection through
 * execPrepared. Statements whose parameter count varies are generated, and for counts up to eight
 * they are kept in static name and SQL tables so each count is prepared once; larger counts go
 * unprepared. Rows are decoded by column position, jsonb columns through nlohmann::json with the
 * to_json and from_json here, and every failure is wrapped with the operation's name.
 */
#include "db/device_repo.h"

#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "db/detail/json.h"
#include "db/detail/pg.h"

namespace tallow::db {

using detail::execParams;
using detail::execPrepared;
using detail::optText;
using detail::Statement;
using nlohmann::json;

namespace {

// On conflict, NULL fields of the Inform keep the stored values through COALESCE. oui, status and
// last_inform_at are always overwritten, while first_inform_at and parameters are set only on
// insert. A stored product class is kept unless it is NULL or one of 'Device2', 'IGD' or 'Device',
// in which case the Inform's class replaces it. $12 is the Inform time, used for both timestamps
// on insert, and $8 must be valid inet text or the whole statement fails.
const Statement kUpsertFromInform{"device_upsert_from_inform", R"SQL(
INSERT INTO devices (serial_number, oui, manufacturer, product_class, firmware_version,
                     software_version, connection_request_url, wan_ip_address, pppoe_username,
                     wifi_ssid_24ghz, wifi_ssid_5ghz, parameters, status, last_inform_at,
                     first_inform_at)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8::inet, $9, $10, $11, '{}'::jsonb, 'online', $12, $12)
ON CONFLICT (serial_number) DO UPDATE SET
  oui = EXCLUDED.oui,
  manufacturer = COALESCE(EXCLUDED.manufacturer, devices.manufacturer),
  product_class = CASE
    WHEN devices.product_class IS NOT NULL
         AND devices.product_class NOT IN ('Device2', 'IGD', 'Device') THEN devices.product_class
    ELSE COALESCE(EXCLUDED.product_class, devices.product_class)
  END,
  firmware_version = COALESCE(EXCLUDED.firmware_version, devices.firmware_version),
  software_version = COALESCE(EXCLUDED.software_version, devices.software_version),
  connection_request_url = COALESCE(EXCLUDED.connection_request_url, devices.connection_request_url),
  wan_ip_address = COALESCE(EXCLUDED.wan_ip_address, devices.wan_ip_address),
  pppoe_username = COALESCE(EXCLUDED.pppoe_username, devices.pppoe_username),
  wifi_ssid_24ghz = COALESCE(EXCLUDED.wifi_ssid_24ghz, devices.wifi_ssid_24ghz),
  wifi_ssid_5ghz = COALESCE(EXCLUDED.wifi_ssid_5ghz, devices.wifi_ssid_5ghz),
  status = 'online',
  last_inform_at = EXCLUDED.last_inform_at
RETURNING id, serial_number, oui, manufacturer, product_class, status, tags, pppoe_username,
          config_snapshot_at)SQL"};

// The upsert text without its RETURNING list, shared by both forms of the Inform statement.
std::string upsertBody() {
  std::string sql = kUpsertFromInform.sql;
  // The cut falls at the first "RETURNING", which is the clause itself, since no column or value
  // above contains that word.
  return sql.substr(0, sql.find("RETURNING"));
}

// Informs carry a handful of events; the Inform statement is prepared for up to this many.
constexpr std::size_t kPreparedInformEvents = 8;

const std::vector<std::string>& informStatementNames() {
  // Holds nine entries for 0 to 8 events, indexed by the event count. These static vectors never
  // change after construction, so the c_str pointers that Statement keeps stay valid.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (std::size_t n = 0; n <= kPreparedInformEvents; ++n) v.push_back(fmt::format("device_record_inform_{}", n));
    return v;
  }();
  return names;
}

const std::vector<std::string>& informStatementSQL() {
  static const std::vector<std::string> sql = [] {
    std::vector<std::string> v;
    for (std::size_t n = 0; n <= kPreparedInformEvents; ++n) v.push_back(UpsertFromInformWithPreviousSQL(n));
    return v;
  }();
  return sql;
}

const Statement kGetPreviousState{"device_get_previous_state",
                                  "SELECT last_inform_at, updated_at FROM devices WHERE serial_number = $1 LIMIT 1"};

const Statement kUpdateParameters{
    "device_update_parameters",
    "UPDATE devices SET parameters = COALESCE(parameters, '{}'::jsonb) || $2::jsonb, updated_at = NOW() "
    "WHERE id = $1"};

const Statement kGetDeviceParameters{"device_get_parameters", "SELECT parameters FROM devices WHERE id = $1"};

const Statement kGetDeviceMeta{"device_get_meta",
                               "SELECT manufacturer, product_class, model_name, oui FROM devices WHERE id = $1"};

const char* const kGetConfigSnapshot = "SELECT config_snapshot, config_snapshot_at FROM devices WHERE id = $1";
const char* const kUpdateConfigSnapshot =
    "UPDATE devices SET config_snapshot = $2::jsonb, config_snapshot_at = NOW() WHERE id = $1";

// Informs carry a handful of events; batches up to this size get a prepared statement each.
constexpr std::size_t kPreparedEventBatches = 8;

const std::vector<std::string>& eventBatchNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    // These entries start at one event, so a batch of n uses index n - 1.
    for (std::size_t n = 1; n <= kPreparedEventBatches; ++n) v.push_back(fmt::format("device_events_batch_{}", n));
    return v;
  }();
  return names;
}

const std::vector<std::string>& eventBatchSQL() {
  static const std::vector<std::string> sql = [] {
    std::vector<std::string> v;
    for (std::size_t n = 1; n <= kPreparedEventBatches; ++n) v.push_back(EventsBatchSQL(n));
    return v;
  }();
  return sql;
}

// A NULL array gives an empty list, and NULL elements become empty strings so positions are kept.
// depth counts open braces: "{a,b}" reaches 1 and passes, while "{{a},{b}}" reaches 2 and fails.
// Parser exceptions are returned as error values.
Result<std::vector<std::string>> readTextArray(const pqxx::field& f) {
  std::vector<std::string> out;
  if (f.is_null()) return out;
  try {
    auto parser = f.as_array();
    int depth = 0;
    for (;;) {
      auto [junct, value] = parser.get_next();
      using J = pqxx::array_parser::juncture;
      if (junct == J::done) break;
      if (junct == J::row_start) {
        if (++depth > 1) return fail("unsupported multi-dimensional tags array");
      } else if (junct == J::row_end) {
        --depth;
      } else if (junct == J::string_value) {
        out.push_back(std::move(value));
      } else if (junct == J::null_value) {
        out.emplace_back();
      }
    }
  } catch (const std::exception& e) {
    return fail(detail::errorText(e));
  }
  return out;
}

// Column positions follow the upsert's RETURNING list, from 0 (id) to 8 (config_snapshot_at). The
// combined Inform statement selects the same nine first, so both results decode here.
Result<Device> decodeDevice(const pqxx::row& r) {
  Device d;
  d.ID = detail::textOrEmpty(r[0]);
  d.SerialNumber = detail::textOrEmpty(r[1]);
  d.OUI = detail::textOrEmpty(r[2]);
  d.Manufacturer = optText(r[3]);
  d.ProductClass = optText(r[4]);
  d.Status = detail::textOrEmpty(r[5]);
  auto tags = readTextArray(r[6]);
  if (!tags) return fail(tags.error());
  d.Tags = std::move(*tags);
  d.PPPoEUsername = optText(r[7]);
  auto at = detail::optTime(r[8]);
  if (!at) return fail(at.error());
  d.ConfigSnapshotAt = *at;
  return d;
}

template <class Map>
Result<Map> decodeObjectMap(std::string_view text) {
  auto j = detail::parseJSON(text);
  if (!j) return fail(j.error());
  if (!j->is_object()) return fail(fmt::format("expected a JSON object, got {}", j->type_name()));
  Map out;
  try {
    for (auto& [k, v] : j->items()) {
      if (v.is_null()) {
        out[k] = {};
        continue;
      }
      out[k] = v.template get<typename Map::mapped_type>();
    }
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return out;
}

// A missing or null member reads as empty text. Any other non-string, such as "value": 5, throws
// with the member's name and its JSON type.
std::string requireString(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) throw std::runtime_error(fmt::format("member \"{}\" is {}, not a string", key, it->type_name()));
  return it->get<std::string>();
}

}  // namespace

// Writes the {"value", "type"} object that from_json below reads back.
void to_json(json& j, const ParamValue& p) { j = json{{"value", p.Value}, {"type", p.Type}}; }
void from_json(const json& j, ParamValue& p) {
  if (!j.is_object()) throw std::runtime_error(fmt::format("parameter is {}, not an object", j.type_name()));
  p.Value = requireString(j, "value");
  p.Type = requireString(j, "type");
}
void to_json(json& j, const SnapshotParam& p) {
  j = json{{"name", p.Name}, {"value", p.Value}, {"type", p.Type}};
}
void from_json(const json& j, SnapshotParam& p) {
  if (!j.is_object()) throw std::runtime_error(fmt::format("snapshot entry is {}, not an object", j.type_name()));
  p.Name = requireString(j, "name");
  p.Value = requireString(j, "value");
  p.Type = requireString(j, "type");
}

// Absent optionals are written as JSON null rather than left out, and the snapshot time is written
// in FormatTimestamp's text form.
void to_json(json& j, const Device& d) {
  auto opt = [](const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); };
  j = json{{"id", d.ID},
           {"serial_number", d.SerialNumber},
           {"oui", d.OUI},
           {"manufacturer", opt(d.Manufacturer)},
           {"product_class", opt(d.ProductClass)},
           {"status", d.Status},
           {"tags", d.Tags},
           {"pppoe_username", opt(d.PPPoEUsername)},
           {"config_snapshot_at", d.ConfigSnapshotAt ? json(FormatTimestamp(*d.ConfigSnapshotAt)) : json(nullptr)}};
}

const char* UpsertFromInformSQL() { return kUpsertFromInform.sql; }

// With events = 2, the parameters are $1 to $12 for the upsert, then ($13,$14,$15) and
// ($16,$17,$18) for each event's code, type and details. Callers therefore pass 12 + 3·events
// values in that order. The LEFT JOIN keeps the upserted row when prev is empty on a device's
// first Inform, and the last two columns then come back NULL.
std::string UpsertFromInformWithPreviousSQL(std::size_t events) {
  // Every part of one statement reads the same snapshot, taken before the upsert writes, so
  // prev holds the times of the Inform before this one. The events take the row's id from
  // the upsert; their VALUES list keeps the Inform's order as the plain batch insert does.
  std::string sql = "WITH prev AS (SELECT last_inform_at, updated_at FROM devices WHERE serial_number = $1), up AS (";
  sql += upsertBody();
  sql += "RETURNING id, serial_number, oui, manufacturer, product_class, status, tags, pppoe_username, "
         "config_snapshot_at)";
  if (events > 0) {
    sql += ", ev AS (INSERT INTO device_events (device_id, event_code, event_type, details) VALUES ";
    for (std::size_t i = 0; i < events; ++i) {
      if (i > 0) sql += ", ";
      sql += fmt::format("((SELECT id FROM up), ${}, ${}, ${})", 13 + 3 * i, 14 + 3 * i, 15 + 3 * i);
    }
    sql += ")";
  }
  sql += " SELECT up.id, up.serial_number, up.oui, up.manufacturer, up.product_class, up.status, up.tags, "
         "up.pppoe_username, up.config_snapshot_at, prev.last_inform_at, prev.updated_at "
         "FROM up LEFT JOIN prev ON true";
  return sql;
}

// Each row takes four parameters in the order device_id, code, type, details: n = 2 gives ($1, $2,
// $3, $4), ($5, $6, $7, $8). With n = 0 nothing follows VALUES, so callers pass at least one
// event.
std::string EventsBatchSQL(std::size_t n) {
  std::string sql = "INSERT INTO device_events (device_id, event_code, event_type, details) VALUES ";
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) sql += ", ";
    sql += fmt::format("(${}, ${}, ${}, ${})", 4 * i + 1, 4 * i + 2, 4 * i + 3, 4 * i + 4);
  }
  return sql;
}

Result<Device> UpsertFromInform(const DeviceInformData& d) {
  static constexpr const char* kPrefix = "upsert device from inform";
  // The Inform time comes from the system clock here, not from the database, and is sent as text.
  const std::string informTime = FormatTimestamp(std::chrono::system_clock::now());
  auto r = execPrepared(kUpsertFromInform, d.SerialNumber, d.OUI, d.Manufacturer, d.ProductClass, d.FirmwareVersion,
                        d.SoftwareVersion, d.ConnectionRequestURL, d.WanIPAddress, d.PPPoEUsername, d.WifiSSID24GHz,
                        d.WifiSSID5GHz, informTime);
  if (!r) return fail(wrap(kPrefix, r.error()));
  if (r->empty()) return fail(wrap(kPrefix, detail::kNoRows));
  auto dev = decodeDevice((*r)[0]);
  if (!dev) return fail(wrap(kPrefix, dev.error()));
  return dev;
}

namespace {

// Details that are not an object, null included, and details that fail to serialise are stored as
// {}.
std::string eventDetailsText(const DeviceEvent& e) {
  if (e.Details.is_object()) {
    if (auto t = detail::dumpJSON(e.Details)) return std::move(*t);
  }
  return "{}";
}

// A count up to kPreparedInformEvents uses the prepared statement for exactly that count. A larger
// count builds the text and sends it unprepared each time. args must already hold 12 + 3·events
// values.
Result<pqxx::result> runInformStatement(const std::vector<std::optional<std::string>>& args, std::size_t events) {
  if (events <= kPreparedInformEvents) {
    Statement st{informStatementNames()[events].c_str(), informStatementSQL()[events].c_str()};
    return execPrepared(st, pqxx::prepare::make_dynamic_params(args));
  }
  return execParams(UpsertFromInformWithPreviousSQL(events), pqxx::prepare::make_dynamic_params(args));
}

}  // namespace

Result<InformRecord> UpsertFromInformWithPrevious(const DeviceInformData& d, const std::vector<DeviceEvent>& events) {
  static constexpr const char* kPrefix = "upsert device from inform";
  const std::string informTime = FormatTimestamp(std::chrono::system_clock::now());
  // libpqxx 6 takes dynamic parameters of one type: optional text covers NULLs and values.
  std::vector<std::optional<std::string>> args{d.SerialNumber,  d.OUI,           d.Manufacturer,
                                               d.ProductClass,  d.FirmwareVersion, d.SoftwareVersion,
                                               d.ConnectionRequestURL, d.WanIPAddress, d.PPPoEUsername,
                                               d.WifiSSID24GHz, d.WifiSSID5GHz,  informTime};
  // Remembered so the event values can be cut off for the retry below.
  const std::size_t upsertArgs = args.size();
  // Each event appends its code, type and details after the twelve upsert values, the order that
  // $13 onward expects.
  for (const auto& e : events) {
    args.emplace_back(e.EventCode);
    args.emplace_back(e.EventType);
    args.emplace_back(eventDetailsText(e));
  }

  InformRecord out;
  auto r = runInformStatement(args, events.size());
  // True only when the combined statement succeeded, which for a non-empty events list means the
  // events went in with it. A failure with no events is not retried.
  const bool eventsStored = r.has_value();
  if (!r && !events.empty()) {
    // The statement failed as a whole, so nothing of it is stored, and its error does not
    // tell which part failed. The device row goes in alone, then the events on their own,
    // so that only a failing upsert fails the Inform and a failing event insert reports its
    // own error.
    args.resize(upsertArgs);
    // The retry runs the zero-event form, so the row still comes back with the previous times.
    r = runInformStatement(args, 0);
  }
  if (!r) return fail(wrap(kPrefix, r.error()));
  if (r->empty()) return fail(wrap(kPrefix, detail::kNoRows));
  const auto& row = (*r)[0];
  auto dev = decodeDevice(row);
  if (!dev) return fail(wrap(kPrefix, dev.error()));
  out.Row = std::move(*dev);
  // Columns 9 and 10 come from prev, and both are NULL for a device seen for the first time.
  auto last = detail::optTime(row[9]);
  if (!last) return fail(wrap(kPrefix, last.error()));
  auto upd = detail::optTime(row[10]);
  if (!upd) return fail(wrap(kPrefix, upd.error()));
  out.Previous.LastInformAt = *last;
  out.Previous.UpdatedAt = *upd;
  // Events are inserted separately only after the upsert has succeeded, now that the device id is
  // known. A failure here lands in EventsError and the Inform still succeeds.
  if (!eventsStored && !events.empty()) {
    std::vector<DeviceEvent> own(events);
    for (auto& e : own) e.DeviceID = out.Row.ID;
    if (auto ev = AddEventsBatch(own); !ev) out.EventsError = ev.error();
  }
  return out;
}

Result<PreviousState> GetPreviousState(const std::string& serialNumber) {
  static constexpr const char* kPrefix = "get previous state";
  auto r = execPrepared(kGetPreviousState, serialNumber);
  if (!r) return fail(wrap(kPrefix, r.error()));
  PreviousState st;
  // No row, meaning a device not yet known, returns a PreviousState with nothing set rather than
  // an error.
  if (r->empty()) return st;
  auto last = detail::optTime((*r)[0][0]);
  if (!last) return fail(wrap(kPrefix, last.error()));
  auto upd = detail::optTime((*r)[0][1]);
  if (!upd) return fail(wrap(kPrefix, upd.error()));
  st.LastInformAt = *last;
  st.UpdatedAt = *upd;
  return st;
}

Result<void> UpdateParameters(const std::string& deviceID, const ParamMap& params) {
  // The jsonb || merge replaces the top-level keys present in params and keeps all others. Sending
  // {"A"} to a row holding A and B updates A and leaves B. A NULL column starts from {}, and an id
  // with no row updates nothing yet still returns success.
  auto text = detail::dumpJSON(json(params));
  if (!text) return fail(wrap("marshal parameters", text.error()));
  auto r = execPrepared(kUpdateParameters, deviceID, *text);
  if (!r) return fail(wrap("update parameters", r.error()));
  return ok();
}

Result<void> AddEventsBatch(const std::vector<DeviceEvent>& events) {
  // Returning before any query also keeps n - 1 below from wrapping around.
  if (events.empty()) return ok();
  std::vector<std::string> args;
  args.reserve(events.size() * 4);
  for (const auto& e : events) {
    args.push_back(e.DeviceID);
    args.push_back(e.EventCode);
    args.push_back(e.EventType);
    args.push_back(eventDetailsText(e));
  }
  Result<pqxx::result> r;
  const std::size_t n = events.size();
  if (n <= kPreparedEventBatches) {
    Statement st{eventBatchNames()[n - 1].c_str(), eventBatchSQL()[n - 1].c_str()};
    r = execPrepared(st, pqxx::prepare::make_dynamic_params(args));
  } else {
    r = execParams(EventsBatchSQL(n), pqxx::prepare::make_dynamic_params(args));
  }
  if (!r) return fail(wrap("add events batch", r.error()));
  return ok();
}

Result<ConfigSnapshot> GetConfigSnapshot(const std::string& deviceID) {
  // Runs unprepared, as does the snapshot update below.
  auto r = execParams(kGetConfigSnapshot, deviceID);
  if (!r) return fail(wrap("get config snapshot", r.error()));
  ConfigSnapshot out;
  // No row gives an empty snapshot, while a row with a NULL snapshot still reports its time.
  if (r->empty()) return out;
  auto at = detail::optTime((*r)[0][1]);
  if (!at) return fail(wrap("get config snapshot", at.error()));
  out.At = *at;
  const auto& f = (*r)[0][0];
  if (f.is_null()) return out;
  auto m = decodeObjectMap<SnapshotMap>(std::string_view(f.c_str(), f.size()));
  if (!m) return fail(wrap("unmarshal config snapshot", m.error()));
  out.Params = std::move(*m);
  return out;
}

Result<void> UpdateConfigSnapshot(const std::string& deviceID, const SnapshotMap& snapshot) {
  auto text = detail::dumpJSON(json(snapshot));
  if (!text) return fail(wrap("marshal config snapshot", text.error()));
  auto r = execParams(kUpdateConfigSnapshot, deviceID, *text);
  if (!r) return fail(wrap("update config snapshot", r.error()));
  return ok();
}

Result<std::optional<ParamMap>> GetDeviceParameters(const std::string& deviceID) {
  auto r = execPrepared(kGetDeviceParameters, deviceID);
  if (!r) return fail(wrap("get device parameters", r.error()));
  // No row and a NULL column both give an empty optional, so a missing device looks the same as
  // one without parameters.
  if (r->empty() || (*r)[0][0].is_null()) return std::optional<ParamMap>{};
  const auto& f = (*r)[0][0];
  auto m = decodeObjectMap<ParamMap>(std::string_view(f.c_str(), f.size()));
  if (!m) return fail(wrap("unmarshal device parameters", m.error()));
  return std::optional<ParamMap>{std::move(*m)};
}

Result<std::optional<DeviceMeta>> GetDeviceMeta(const std::string& deviceID) {
  auto r = execPrepared(kGetDeviceMeta, deviceID);
  // The error passes through without this operation's name, unlike the other lookups here.
  if (!r) return fail(r.error());
  if (r->empty()) return std::optional<DeviceMeta>{};
  const auto& row = (*r)[0];
  // NULL columns read as empty strings, in the order manufacturer, product class, model name, oui.
  return std::optional<DeviceMeta>{DeviceMeta{detail::textOrEmpty(row[0]), detail::textOrEmpty(row[1]),
                                              detail::textOrEmpty(row[2]), detail::textOrEmpty(row[3])}};
}

}  // namespace tallow::db
