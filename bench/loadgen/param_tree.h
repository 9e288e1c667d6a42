#pragma once
// The parameter tree of a simulated CPE.
//
// A TreeTemplate is the immutable tree of one device model (read once, shared by the whole
// fleet); a DeviceTree is one CPE's view of it: the template plus the values the ACS wrote,
// the objects it added or deleted, and a few identity values (serial number, addresses, SSIDs)
// that differ from CPE to CPE. Keeping the per-CPE part to the changes lets a fleet of tens of
// thousands of CPEs share one copy of a thousand-parameter tree.
//
// Names follow the CWMP conventions: object names end in "." ("InternetGatewayDevice.LANDevice.1."),
// parameter names do not; a path ending in "." (or the empty path) is a partial path.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"

namespace tallow::loadgen {

// Values that are made different for every CPE when the tree is read.
enum class ValueKind : std::uint8_t {
  Plain,
  SerialNumber,
  OUI,
  ConnectionRequestURL,
  ConnectionRequestUsername,
  WanAddress,
  WanMac,
  UpTime,
  Ssid24,
  Ssid5,
  PppUsername,
};

struct ParamEntry {
  std::string Name;  // objects end in "."
  std::string Value;
  std::string Type;  // "xsd:string" when the source gave none
  bool Writable = false;
  bool Object = false;
  ValueKind Kind = ValueKind::Plain;
};

class TreeTemplate {
 public:
  TreeTemplate() = default;
  // The name index points into the entries, so a template moves but is never copied.
  TreeTemplate(TreeTemplate&&) = default;
  TreeTemplate& operator=(TreeTemplate&&) = default;
  TreeTemplate(const TreeTemplate&) = delete;
  TreeTemplate& operator=(const TreeTemplate&) = delete;

  // Reads a device export with the columns Parameter,Object,Writable,Value,Value type (quoted
  // fields may hold commas). Rows outside `root` (the DeviceID.* identity rows) are skipped.
  static Result<TreeTemplate> LoadCsv(const std::string& path, std::string_view root);
  static Result<TreeTemplate> ParseCsv(std::string_view text, std::string_view root);
  // A small TR-181 gateway.
  static TreeTemplate Tr181Gateway();

  // Adds the entries and every missing ancestor object, then sorts. Names of objects may be
  // given with or without the trailing ".".
  static TreeTemplate FromEntries(std::vector<ParamEntry> entries, std::string root);

  const std::string& Root() const { return root_; }
  // The DeviceID.* rows of an export (Manufacturer, OUI, ProductClass, SerialNumber).
  const std::map<std::string, std::string>& DeviceId() const { return deviceId_; }
  const std::vector<ParamEntry>& Entries() const { return entries_; }
  const ParamEntry* Find(std::string_view name) const;
  // Index range [first, last) of the entries whose names start with prefix.
  std::pair<std::size_t, std::size_t> PrefixRange(std::string_view prefix) const;

 private:
  std::string root_;
  std::map<std::string, std::string> deviceId_;
  std::vector<ParamEntry> entries_;  // sorted by name
  std::unordered_map<std::string_view, std::size_t> index_;
};

// Per-CPE values that replace the template's where ValueKind says so.
struct DeviceIdentity {
  std::string SerialNumber;
  std::string OUI;
  std::string WanAddress;
  std::string WanMac;
  std::int64_t UpTimeBase = 0;  // seconds, added to the time since the generator started
  std::uint32_t Index = 0;
};

// A CWMP fault as the CPE reports it. For SetParameterValues the per-parameter faults are
// listed in ParameterFaults (name, code, text).
struct CpeFault {
  int Code = 0;
  std::string Text;
  struct ParameterFault {
    std::string Name;
    int Code = 0;
    std::string Text;
  };
  std::vector<ParameterFault> ParameterFaults;
};

template <typename T>
struct CpeResult {
  std::optional<T> Value;
  CpeFault Fault;
  bool Ok() const { return Value.has_value(); }
};

struct ParamValue {
  std::string Name;
  std::string Value;
  std::string Type;
  bool operator==(const ParamValue&) const = default;
};

struct ParamInfo {
  std::string Name;
  bool Writable = false;
  bool operator==(const ParamInfo&) const = default;
};

struct SetRequest {
  std::string Name;
  std::string Value;
  std::string Type;
};

class DeviceTree {
 public:
  DeviceTree(const TreeTemplate* tmpl, DeviceIdentity id);

  const DeviceIdentity& Identity() const { return id_; }
  const TreeTemplate& Template() const { return *tmpl_; }

  // Current value of one parameter (not an object); nullopt when absent.
  std::optional<ParamValue> Get(std::string_view name) const;

  // GetParameterValues: exact names, and partial paths that expand to every parameter below
  // them in name order. Any unknown name, or an exact name of an object, faults the whole
  // request with 9005.
  CpeResult<std::vector<ParamValue>> GetValues(const std::vector<std::string>& names) const;

  // GetParameterNames. With nextLevel the direct children of the object; without it the
  // object itself and everything below. A parameter path with nextLevel faults 9003.
  CpeResult<std::vector<ParamInfo>> GetNames(std::string_view path, bool nextLevel) const;

  // SetParameterValues: all or nothing. Unknown names fault 9005, read-only ones 9008, both
  // reported per parameter under an overall 9003.
  CpeResult<int> SetValues(const std::vector<SetRequest>& params);

  // AddObject on a table ("X.Y."): the new instance number. The new instance is a copy of the
  // table's first template instance with its template values.
  CpeResult<std::uint32_t> AddObject(std::string_view objectName);
  CpeResult<int> DeleteObject(std::string_view objectName);

  // Drops everything the ACS changed.
  void FactoryReset();

  // Sets a value without the writability check (the device changing its own state).
  void Override(std::string_view name, std::string value);

 private:
  struct Change {
    std::string Value;
    std::string Type;
    bool Writable = false;
    bool Object = false;
    bool Deleted = false;
  };

  bool exists(std::string_view name, bool* isObject, bool* writable) const;
  std::string personalised(const ParamEntry& e) const;
  // Calls fn(name, value, type, writable, object) for every live entry below prefix, in name
  // order, template and changes merged.
  template <typename Fn>
  void forEachUnder(std::string_view prefix, Fn&& fn) const;

  const TreeTemplate* tmpl_;
  DeviceIdentity id_;
  std::map<std::string, Change, std::less<>> changes_;
};

// Seconds since the generator started, for UpTime values.
std::int64_t SecondsSinceStart();

}  // namespace tallow::loadgen
