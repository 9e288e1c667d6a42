/*
 * Builds the parameter trees the simulated devices answer from. A TreeTemplate is one sorted list
 * of ParamEntry rows with a name index; it comes from a CSV export through ParseCsv or from the
 * built-in TR-181 rows, and FromEntries fills in every ancestor object. Each DeviceTree points at
 * a shared template and keeps only its own edits in changes_. Reads merge the template rows and
 * those edits in name order, and fill in the values that depend on identity (serial, addresses,
 * SSIDs, uptime) from the device's DeviceIdentity at the moment they are read. SetValues,
 * AddObject, DeleteObject and Override write only to changes_, and FactoryReset drops them all,
 * which returns the device to its template.
 */
#include "param_tree.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

namespace tallow::loadgen {
namespace {

// True only for a non-empty run of ASCII digits: "12" gives true, while "" and "1a" give false.
// Instance segments and table detection depend on this.
bool isNumber(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Last segment of an object name ("A.B.3." gives "3") or of a parameter name.
std::string_view lastSegment(std::string_view name) {
  // The trailing dot is removed first so that an object name yields its own last component. "A.B"
  // gives "B", and a name with no dot such as "A" is returned whole.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  auto dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

ValueKind classify(std::string_view n) {
  auto ends = [&](std::string_view s) { return n.ends_with(s); };
  if (ends(".DeviceInfo.SerialNumber")) return ValueKind::SerialNumber;
  if (ends(".DeviceInfo.ManufacturerOUI")) return ValueKind::OUI;
  if (ends(".ManagementServer.ConnectionRequestURL")) return ValueKind::ConnectionRequestURL;
  if (ends(".ManagementServer.ConnectionRequestUsername") || ends(".ManagementServer.Username"))
    return ValueKind::ConnectionRequestUsername;
  if (ends("WANConnectionDevice.1.WANIPConnection.1.ExternalIPAddress") ||
      ends("WANConnectionDevice.1.WANPPPConnection.1.ExternalIPAddress") ||
      n == "Device.IP.Interface.1.IPv4Address.1.IPAddress")
    return ValueKind::WanAddress;
  if (ends("WANConnectionDevice.1.WANIPConnection.1.MACAddress") || n == "Device.Ethernet.Interface.1.MACAddress")
    return ValueKind::WanMac;
  if (ends(".DeviceInfo.UpTime")) return ValueKind::UpTime;
  if (ends("LANDevice.1.WLANConfiguration.1.SSID") || n == "Device.WiFi.SSID.1.SSID") return ValueKind::Ssid24;
  if (ends("LANDevice.1.WLANConfiguration.2.SSID") || n == "Device.WiFi.SSID.2.SSID") return ValueKind::Ssid5;
  if (ends("WANConnectionDevice.1.WANPPPConnection.1.Username") || n == "Device.PPP.Interface.1.Username")
    return ValueKind::PppUsername;
  return ValueKind::Plain;
}

// One CSV record; quoted fields may hold commas, line breaks and doubled quotes.
bool readCsvRecord(std::string_view text, std::size_t& pos, std::vector<std::string>& out) {
  // Returns false only when pos is already at the end. A final line without a newline is still
  // returned, and a blank line comes back as one empty field.
  out.clear();
  if (pos >= text.size()) return false;
  std::string field;
  bool quoted = false;
  while (pos < text.size()) {
    char c = text[pos++];
    if (quoted) {
      if (c == '"') {
        if (pos < text.size() && text[pos] == '"') {
          field += '"';
          ++pos;
        } else {
          quoted = false;
        }
      } else {
        field += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      out.push_back(std::move(field));
      field.clear();
    } else if (c == '\n') {
      break;
    } else if (c != '\r') {
      field += c;
    }
  }
  out.push_back(std::move(field));
  return true;
}

// Taken during static initialisation, so UpTime values grow with the time the process has been
// running, not with the time the session has been running.
const auto kStart = std::chrono::steady_clock::now();

}  // namespace

// Whole seconds since kStart, truncated. 2.9 s gives 2.
std::int64_t SecondsSinceStart() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - kStart).count();
}

// The whole file is read in binary mode so that carriage returns reach readCsvRecord, which drops
// them. Open and parse failures are both reported with the path.
Result<TreeTemplate> TreeTemplate::LoadCsv(const std::string& path, std::string_view root) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(fmt::format("read tree template {}: cannot open", path));
  std::stringstream ss;
  ss << in.rdbuf();
  auto t = ParseCsv(ss.str(), root);
  if (!t) return std::unexpected(wrap(fmt::format("read tree template {}", path), t.error()));
  return t;
}

Result<TreeTemplate> TreeTemplate::ParseCsv(std::string_view text, std::string_view root) {
  std::size_t pos = 0;
  std::vector<std::string> rec;
  // The header must have at least five fields and begin with Parameter. The later fields are not
  // checked by name, only by count.
  if (!readCsvRecord(text, pos, rec) || rec.size() < 5 || rec[0] != "Parameter")
    return fail("missing header Parameter,Object,Writable,Value,Value type");
  std::vector<ParamEntry> entries;
  std::map<std::string, std::string> deviceId;
  std::string rootDot = std::string(root) + ".";
  while (readCsvRecord(text, pos, rec)) {
    // Blank lines, which readCsvRecord returns as a single empty field, are skipped rather than
    // treated as short records.
    if (rec.size() == 1 && rec[0].empty()) continue;
    if (rec.size() < 5) return fail(fmt::format("record {} has {} fields", entries.size() + 2, rec.size()));
    // DeviceID rows are kept under the rest of their name ("DeviceID.OUI" is stored as "OUI"),
    // even though they lie outside the root and are then skipped as entries.
    if (rec[0].starts_with("DeviceID.")) deviceId[rec[0].substr(9)] = rec[3];
    // Keeps the root itself and names under "root.". With root InternetGatewayDevice, a name like
    // InternetGatewayDeviceX.Y is dropped.
    if (rec[0] != root && !rec[0].starts_with(rootDot)) continue;
    ParamEntry e;
    e.Name = rec[0];
    // Only the exact text "true" sets a flag, so "True" or "1" count as false. An empty type
    // becomes xsd:string.
    e.Object = rec[1] == "true";
    e.Writable = rec[2] == "true";
    e.Value = rec[3];
    e.Type = rec[4].empty() ? "xsd:string" : rec[4];
    entries.push_back(std::move(e));
  }
  if (entries.empty()) return fail(fmt::format("no parameters under {}", root));
  TreeTemplate t = FromEntries(std::move(entries), std::string(root));
  t.deviceId_ = std::move(deviceId);
  return t;
}

TreeTemplate TreeTemplate::FromEntries(std::vector<ParamEntry> entries, std::string root) {
  TreeTemplate t;
  t.root_ = std::move(root);
  std::set<std::string> objects;
  for (auto& e : entries) {
    // Objects get a trailing dot and an empty value so that names and sorting match the ancestors
    // built below. Kind is classified for leaves only.
    if (e.Object && !e.Name.ends_with('.')) e.Name += '.';
    if (e.Object) {
      e.Value.clear();
      objects.insert(e.Name);
    }
    e.Kind = e.Object ? ValueKind::Plain : classify(e.Name);
  }
  // Every ancestor of every entry is an object; tables (objects whose children are instance
  // numbers) accept AddObject.
  std::vector<ParamEntry> missing;
  for (const auto& e : entries) {
    std::string_view n = e.Name;
    if (n.ends_with('.')) n.remove_suffix(1);
    // Each pass strips one segment. For "A.B.3.C" it adds "A.B.3." (child C, not writable), then
    // "A.B." (child 3, writable, so it is a table that accepts AddObject), then "A." (child B).
    // The insert result skips objects that are already known.
    for (auto dot = n.rfind('.'); dot != std::string_view::npos; dot = n.rfind('.')) {
      std::string_view child = n.substr(dot + 1);
      n = n.substr(0, dot);
      std::string obj = std::string(n) + ".";
      if (objects.insert(obj).second) {
        ParamEntry o;
        o.Name = obj;
        o.Type = "xsd:string";
        o.Object = true;
        o.Writable = isNumber(child);
        missing.push_back(std::move(o));
      }
    }
  }
  for (auto& m : missing) entries.push_back(std::move(m));
  // Sorting by name makes every subtree a contiguous run, which PrefixRange and forEachUnder rely
  // on. std::unique then keeps one entry per name.
  std::sort(entries.begin(), entries.end(), [](const ParamEntry& a, const ParamEntry& b) { return a.Name < b.Name; });
  entries.erase(std::unique(entries.begin(), entries.end(),
                            [](const ParamEntry& a, const ParamEntry& b) { return a.Name == b.Name; }),
                entries.end());
  t.entries_ = std::move(entries);
  // The index maps each name to its position in the sorted entries_, so Find is one lookup.
  for (std::size_t i = 0; i < t.entries_.size(); ++i) t.index_.emplace(t.entries_[i].Name, i);
  return t;
}

TreeTemplate TreeTemplate::Tr181Gateway() {
  struct Row {
    const char* name;
    const char* value;
    const char* type;
    bool writable;
  };
  static const Row rows[] = {
      {"Device.DeviceInfo.Manufacturer", "Tallow Test Networks", "xsd:string", false},
      {"Device.DeviceInfo.ManufacturerOUI", "A0B53C", "xsd:string", false},
      {"Device.DeviceInfo.ModelName", "TG-181", "xsd:string", false},
      {"Device.DeviceInfo.ProductClass", "TG-181", "xsd:string", false},
      {"Device.DeviceInfo.SerialNumber", "0", "xsd:string", false},
      {"Device.DeviceInfo.HardwareVersion", "2.0", "xsd:string", false},
      {"Device.DeviceInfo.SoftwareVersion", "3.4.1-build77", "xsd:string", false},
      {"Device.DeviceInfo.ProvisioningCode", "", "xsd:string", true},
      {"Device.DeviceInfo.UpTime", "86400", "xsd:unsignedInt", false},
      {"Device.DeviceInfo.MemoryStatus.Total", "262144", "xsd:unsignedInt", false},
      {"Device.DeviceInfo.MemoryStatus.Free", "131072", "xsd:unsignedInt", false},
      {"Device.DeviceInfo.ProcessStatus.CPUUsage", "7", "xsd:unsignedInt", false},
      {"Device.ManagementServer.URL", "http://acs.example.net:7547/", "xsd:string", true},
      {"Device.ManagementServer.Username", "", "xsd:string", true},
      {"Device.ManagementServer.Password", "", "xsd:string", true},
      {"Device.ManagementServer.PeriodicInformEnable", "true", "xsd:boolean", true},
      {"Device.ManagementServer.PeriodicInformInterval", "300", "xsd:unsignedInt", true},
      {"Device.ManagementServer.PeriodicInformTime", "0001-01-01T00:00:00Z", "xsd:dateTime", true},
      {"Device.ManagementServer.ParameterKey", "", "xsd:string", false},
      {"Device.ManagementServer.ConnectionRequestURL", "", "xsd:string", false},
      {"Device.ManagementServer.ConnectionRequestUsername", "", "xsd:string", true},
      {"Device.ManagementServer.ConnectionRequestPassword", "", "xsd:string", true},
      {"Device.Ethernet.Interface.1.Enable", "true", "xsd:boolean", true},
      {"Device.Ethernet.Interface.1.Status", "Up", "xsd:string", false},
      {"Device.Ethernet.Interface.1.MACAddress", "", "xsd:string", false},
      {"Device.Ethernet.Interface.1.MaxBitRate", "1000", "xsd:int", true},
      {"Device.Ethernet.Interface.1.Stats.BytesSent", "182733811", "xsd:unsignedLong", false},
      {"Device.Ethernet.Interface.1.Stats.BytesReceived", "2873329101", "xsd:unsignedLong", false},
      {"Device.PPP.Interface.1.Enable", "true", "xsd:boolean", true},
      {"Device.PPP.Interface.1.Status", "Up", "xsd:string", false},
      {"Device.PPP.Interface.1.ConnectionStatus", "Connected", "xsd:string", false},
      {"Device.PPP.Interface.1.Username", "", "xsd:string", true},
      {"Device.PPP.Interface.1.Password", "", "xsd:string", true},
      {"Device.PPP.Interface.1.LastConnectionError", "ERROR_NONE", "xsd:string", false},
      {"Device.PPP.Interface.1.Stats.BytesSent", "182733811", "xsd:unsignedLong", false},
      {"Device.PPP.Interface.1.Stats.BytesReceived", "2873329101", "xsd:unsignedLong", false},
      {"Device.PPP.Interface.1.IPCP.LocalIPAddress", "", "xsd:string", false},
      {"Device.PPP.Interface.1.IPCP.DNSServers", "1.1.1.1,9.9.9.9", "xsd:string", false},
      {"Device.IP.Interface.1.Enable", "true", "xsd:boolean", true},
      {"Device.IP.Interface.1.Status", "Up", "xsd:string", false},
      {"Device.IP.Interface.1.IPv4Address.1.IPAddress", "", "xsd:string", true},
      {"Device.IP.Interface.1.IPv4Address.1.SubnetMask", "255.255.255.255", "xsd:string", true},
      {"Device.IP.Interface.1.IPv6Address.1.IPAddress", "2001:db8:1::1", "xsd:string", true},
      {"Device.IP.Interface.1.IPv6Address.1.Origin", "AutoConfigured", "xsd:string", false},
      {"Device.DHCPv6.Client.1.Enable", "true", "xsd:boolean", true},
      {"Device.DHCPv6.Client.1.Status", "Enabled", "xsd:string", false},
      {"Device.Routing.Router.1.IPv4Forwarding.1.GatewayIPAddress", "100.64.0.1", "xsd:string", true},
      {"Device.Routing.Router.1.IPv4Forwarding.1.Interface", "Device.IP.Interface.1", "xsd:string", true},
      {"Device.DNS.Client.Server.1.DNSServer", "1.1.1.1", "xsd:string", true},
      {"Device.DNS.Client.Server.2.DNSServer", "9.9.9.9", "xsd:string", true},
      {"Device.DHCPv4.Server.Pool.1.Enable", "true", "xsd:boolean", true},
      {"Device.DHCPv4.Server.Pool.1.MinAddress", "192.168.1.2", "xsd:string", true},
      {"Device.DHCPv4.Server.Pool.1.MaxAddress", "192.168.1.254", "xsd:string", true},
      {"Device.Hosts.HostNumberOfEntries", "2", "xsd:unsignedInt", false},
      {"Device.Hosts.Host.1.PhysAddress", "3c:22:fb:10:20:30", "xsd:string", false},
      {"Device.Hosts.Host.1.IPAddress", "192.168.1.23", "xsd:string", false},
      {"Device.Hosts.Host.1.HostName", "laptop", "xsd:string", false},
      {"Device.Hosts.Host.1.Active", "true", "xsd:boolean", false},
      {"Device.Hosts.Host.1.Layer1Interface", "Device.WiFi.SSID.1", "xsd:string", false},
      {"Device.Hosts.Host.2.PhysAddress", "a4:83:e7:44:55:66", "xsd:string", false},
      {"Device.Hosts.Host.2.IPAddress", "192.168.1.24", "xsd:string", false},
      {"Device.Hosts.Host.2.HostName", "phone", "xsd:string", false},
      {"Device.Hosts.Host.2.Active", "true", "xsd:boolean", false},
      {"Device.Hosts.Host.2.Layer1Interface", "Device.WiFi.SSID.2", "xsd:string", false},
      {"Device.WiFi.Radio.1.Enable", "true", "xsd:boolean", true},
      {"Device.WiFi.Radio.1.OperatingFrequencyBand", "2.4GHz", "xsd:string", false},
      {"Device.WiFi.Radio.1.Channel", "6", "xsd:unsignedInt", true},
      {"Device.WiFi.Radio.1.OperatingChannelBandwidth", "20MHz", "xsd:string", true},
      {"Device.WiFi.Radio.1.TransmitPower", "100", "xsd:int", true},
      {"Device.WiFi.Radio.2.Enable", "true", "xsd:boolean", true},
      {"Device.WiFi.Radio.2.OperatingFrequencyBand", "5GHz", "xsd:string", false},
      {"Device.WiFi.Radio.2.Channel", "36", "xsd:unsignedInt", true},
      {"Device.WiFi.Radio.2.OperatingChannelBandwidth", "80MHz", "xsd:string", true},
      {"Device.WiFi.Radio.2.TransmitPower", "100", "xsd:int", true},
      {"Device.WiFi.SSID.1.Enable", "true", "xsd:boolean", true},
      {"Device.WiFi.SSID.1.SSID", "", "xsd:string", true},
      {"Device.WiFi.SSID.1.LowerLayers", "Device.WiFi.Radio.1", "xsd:string", true},
      {"Device.WiFi.SSID.2.Enable", "true", "xsd:boolean", true},
      {"Device.WiFi.SSID.2.SSID", "", "xsd:string", true},
      {"Device.WiFi.SSID.2.LowerLayers", "Device.WiFi.Radio.2", "xsd:string", true},
      {"Device.WiFi.AccessPoint.1.Enable", "true", "xsd:boolean", true},
      {"Device.WiFi.AccessPoint.1.SSIDReference", "Device.WiFi.SSID.1", "xsd:string", true},
      {"Device.WiFi.AccessPoint.1.Security.ModeEnabled", "WPA2-Personal", "xsd:string", true},
      {"Device.WiFi.AccessPoint.1.Security.KeyPassphrase", "", "xsd:string", true},
      {"Device.WiFi.AccessPoint.1.AssociatedDeviceNumberOfEntries", "1", "xsd:unsignedInt", false},
      {"Device.WiFi.AccessPoint.1.AssociatedDevice.1.MACAddress", "3c:22:fb:10:20:30", "xsd:string", false},
      {"Device.WiFi.AccessPoint.1.AssociatedDevice.1.SignalStrength", "-58", "xsd:int", false},
      {"Device.WiFi.AccessPoint.1.AssociatedDevice.1.LastDataDownlinkRate", "144000", "xsd:unsignedInt", false},
      {"Device.WiFi.AccessPoint.2.Enable", "true", "xsd:boolean", true},
      {"Device.WiFi.AccessPoint.2.SSIDReference", "Device.WiFi.SSID.2", "xsd:string", true},
      {"Device.WiFi.AccessPoint.2.Security.ModeEnabled", "WPA2-Personal", "xsd:string", true},
      {"Device.WiFi.AccessPoint.2.Security.KeyPassphrase", "", "xsd:string", true},
      {"Device.WiFi.AccessPoint.2.AssociatedDeviceNumberOfEntries", "1", "xsd:unsignedInt", false},
      {"Device.WiFi.AccessPoint.2.AssociatedDevice.1.MACAddress", "a4:83:e7:44:55:66", "xsd:string", false},
      {"Device.WiFi.AccessPoint.2.AssociatedDevice.1.SignalStrength", "-63", "xsd:int", false},
      {"Device.WiFi.AccessPoint.2.AssociatedDevice.1.LastDataDownlinkRate", "866000", "xsd:unsignedInt", false},
      {"Device.IP.Diagnostics.IPPing.DiagnosticsState", "None", "xsd:string", true},
      {"Device.IP.Diagnostics.IPPing.Host", "", "xsd:string", true},
      {"Device.IP.Diagnostics.IPPing.NumberOfRepetitions", "4", "xsd:unsignedInt", true},
      {"Device.IP.Diagnostics.IPPing.SuccessCount", "0", "xsd:unsignedInt", false},
      {"Device.IP.Diagnostics.IPPing.AverageResponseTime", "0", "xsd:unsignedInt", false},
  };
  std::vector<ParamEntry> entries;
  // Fields follow ParamEntry's order: name, value, type, writable, then Object false and Kind
  // Plain. FromEntries classifies the leaves and adds every object row.
  for (const auto& r : rows) entries.push_back(ParamEntry{r.name, r.value, r.type, r.writable, false, ValueKind::Plain});
  return FromEntries(std::move(entries), "Device");
}

// Returns nullptr for an unknown name. The pointer stays valid as long as the template is not
// modified.
const ParamEntry* TreeTemplate::Find(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &entries_[it->second];
}

std::pair<std::size_t, std::size_t> TreeTemplate::PrefixRange(std::string_view prefix) const {
  // lower_bound finds the first name not less than the prefix. Because entries_ is sorted, every
  // name that starts with the prefix follows it as one run, so partition_point finds the end.
  // "Device.WiFi." covers that object and all its descendants, and an empty prefix covers the
  // whole vector.
  auto first = std::lower_bound(entries_.begin(), entries_.end(), prefix,
                                [](const ParamEntry& e, std::string_view p) { return e.Name < p; });
  auto last = std::partition_point(first, entries_.end(),
                                   [&](const ParamEntry& e) { return std::string_view(e.Name).starts_with(prefix); });
  return {static_cast<std::size_t>(first - entries_.begin()), static_cast<std::size_t>(last - entries_.begin())};
}

// Only the pointer is kept, so the template must outlive every DeviceTree built on it.
DeviceTree::DeviceTree(const TreeTemplate* tmpl, DeviceIdentity id) : tmpl_(tmpl), id_(std::move(id)) {}

// Values are computed on each read, not stored. For serial ABC1234567 the 2.4 GHz SSID is
// home-234567 and the 5 GHz SSID is home-234567-5G. A serial of six characters or fewer is used
// whole.
std::string DeviceTree::personalised(const ParamEntry& e) const {
  const auto& s = id_.SerialNumber;
  switch (e.Kind) {
    case ValueKind::Plain:
      return e.Value;
    case ValueKind::SerialNumber:
      return s;
    case ValueKind::OUI:
      return id_.OUI;
    case ValueKind::ConnectionRequestURL:
      // The connection request URL joins the WAN address, port 7547 and the serial. The user name
      // joins the OUI and the serial with a dash.
      return fmt::format("http://{}:7547/{}", id_.WanAddress, s);
    case ValueKind::ConnectionRequestUsername:
      return fmt::format("{}-{}", id_.OUI, s);
    case ValueKind::WanAddress:
      return id_.WanAddress;
    case ValueKind::WanMac:
      return id_.WanMac;
    case ValueKind::UpTime:
      return std::to_string(id_.UpTimeBase + SecondsSinceStart());
    case ValueKind::Ssid24:
      return fmt::format("home-{}", s.size() > 6 ? s.substr(s.size() - 6) : s);
    case ValueKind::Ssid5:
      return fmt::format("home-{}-5G", s.size() > 6 ? s.substr(s.size() - 6) : s);
    case ValueKind::PppUsername:
      // Index is zero-padded to seven digits, so 42 gives 0000042.
      return fmt::format("sub{:07d}@isp.example", id_.Index);
  }
  // Reached only for a Kind value outside the cases above.
  return e.Value;
}

template <typename Fn>
void DeviceTree::forEachUnder(std::string_view prefix, Fn&& fn) const {
  // Two sorted sequences are merged in name order: the template run for the prefix and the run of
  // changes_ that start with the prefix. The callback receives the name, value, type, writable
  // flag and object flag of each visible entry exactly once.
  auto [ti, tend] = tmpl_->PrefixRange(prefix);
  const auto& te = tmpl_->Entries();
  auto ci = changes_.lower_bound(prefix);
  auto cend = ci;
  while (cend != changes_.end() && std::string_view(cend->first).starts_with(prefix)) ++cend;
  while (ti < tend || ci != cend) {
    // On equal names the change is taken and the template row is skipped. A template Host.1.X with
    // a change to Host.1.X is reported once, with the changed value.
    bool takeChange = ti == tend || (ci != cend && ci->first <= te[ti].Name);
    if (takeChange) {
      if (ti < tend && ci->first == te[ti].Name) ++ti;  // the change replaces the template entry
      const Change& c = ci->second;
      // A Deleted change hides its template row and produces no callback. Template objects are
      // reported with an empty value.
      if (!c.Deleted) fn(std::string_view(ci->first), c.Value, c.Type, c.Writable, c.Object);
      ++ci;
    } else {
      const ParamEntry& e = te[ti++];
      fn(std::string_view(e.Name), e.Object ? std::string() : personalised(e), e.Type, e.Writable, e.Object);
    }
  }
}

// A change, including a deletion marker, overrides the template for that name. The out-pointers
// are optional and are written only when the name exists.
bool DeviceTree::exists(std::string_view name, bool* isObject, bool* writable) const {
  if (auto it = changes_.find(name); it != changes_.end()) {
    if (it->second.Deleted) return false;
    if (isObject) *isObject = it->second.Object;
    if (writable) *writable = it->second.Writable;
    return true;
  }
  const ParamEntry* e = tmpl_->Find(name);
  if (!e) return false;
  if (isObject) *isObject = e->Object;
  if (writable) *writable = e->Writable;
  return true;
}

std::optional<ParamValue> DeviceTree::Get(std::string_view name) const {
  if (auto it = changes_.find(name); it != changes_.end()) {
    // Objects and deleted names have no value, so they read as absent just like unknown names.
    if (it->second.Deleted || it->second.Object) return std::nullopt;
    return ParamValue{it->first, it->second.Value, it->second.Type};
  }
  const ParamEntry* e = tmpl_->Find(name);
  if (!e || e->Object) return std::nullopt;
  return ParamValue{e->Name, personalised(*e), e->Type};
}

CpeResult<std::vector<ParamValue>> DeviceTree::GetValues(const std::vector<std::string>& names) const {
  CpeResult<std::vector<ParamValue>> r;
  std::vector<ParamValue> out;
  for (const auto& n : names) {
    // An empty name means the whole tree. A name ending in a dot must exist as an object, and only
    // the leaves under it are collected.
    if (n.empty() || n.back() == '.') {
      bool obj = false;
      if (!n.empty() && (!exists(n, &obj, nullptr) || !obj)) {
        r.Fault = {9005, "Invalid parameter name", {}};
        return r;
      }
      forEachUnder(n, [&](std::string_view name, const std::string& v, const std::string& t, bool, bool object) {
        if (!object) out.push_back(ParamValue{std::string(name), v, t});
      });
      continue;
    }
    auto v = Get(n);
    if (!v) {
      // A single unknown name aborts the whole call with 9005 and discards the values gathered so
      // far.
      r.Fault = {9005, "Invalid parameter name", {}};
      return r;
    }
    out.push_back(std::move(*v));
  }
  r.Value = std::move(out);
  return r;
}

CpeResult<std::vector<ParamInfo>> DeviceTree::GetNames(std::string_view path, bool nextLevel) const {
  CpeResult<std::vector<ParamInfo>> r;
  std::vector<ParamInfo> out;
  if (path.empty()) {
    std::string root = tmpl_->Root() + ".";
    if (nextLevel) {
      // An empty path with nextLevel reports only the root object, such as Device., and marks it
      // as not writable.
      out.push_back({root, false});
      r.Value = std::move(out);
      return r;
    }
    path = {};
  } else {
    bool obj = false, writable = false;
    // The trailing dot must match the kind: "Device.WiFi" without a dot fails with 9005 even
    // though the object exists.
    if (!exists(path, &obj, &writable) || obj != path.ends_with('.')) {
      r.Fault = {9005, "Invalid parameter name", {}};
      return r;
    }
    if (!obj) {
      // A leaf asked for its next level is 9003. Without nextLevel it reports just itself.
      if (nextLevel) {
        r.Fault = {9003, "Invalid arguments", {}};
        return r;
      }
      out.push_back({std::string(path), writable});
      r.Value = std::move(out);
      return r;
    }
  }
  forEachUnder(path, [&](std::string_view name, const std::string&, const std::string&, bool writable, bool object) {
    if (nextLevel) {
      // Direct children are leaves with no further dot, or objects whose only dot is the trailing
      // one. Under "Device.WiFi.", "Device.WiFi.Radio." qualifies but "Device.WiFi.Radio.1." does
      // not. Without nextLevel the object itself is included.
      if (name.size() == path.size()) return;  // the object itself
      std::string_view rest = name.substr(path.size());
      auto dot = rest.find('.');
      bool direct = dot == std::string_view::npos || (object && dot == rest.size() - 1);
      if (!direct) return;
    }
    out.push_back({std::string(name), writable});
  });
  r.Value = std::move(out);
  return r;
}

CpeResult<int> DeviceTree::SetValues(const std::vector<SetRequest>& params) {
  CpeResult<int> r;
  // Every parameter is checked before anything is written, so one bad name leaves the tree
  // unchanged. Each fault is listed per parameter under the overall 9003.
  for (const auto& p : params) {
    bool obj = false, writable = false;
    if (!exists(p.Name, &obj, &writable) || obj) {
      r.Fault.ParameterFaults.push_back({p.Name, 9005, "Invalid parameter name"});
    } else if (!writable) {
      r.Fault.ParameterFaults.push_back({p.Name, 9008, "Attempt to set a non-writable parameter"});
    }
  }
  if (!r.Fault.ParameterFaults.empty()) {
    r.Fault.Code = 9003;
    r.Fault.Text = "Invalid arguments";
    return r;
  }
  // A request without a type takes the template's type, or xsd:string for names the template
  // lacks. Repeated names end with the last value, because insert_or_assign overwrites.
  for (const auto& p : params) {
    std::string type = p.Type;
    if (type.empty()) {
      const ParamEntry* e = tmpl_->Find(p.Name);
      type = e ? e->Type : "xsd:string";
    }
    changes_.insert_or_assign(p.Name, Change{p.Value, std::move(type), true, false, false});
  }
  r.Value = 0;
  return r;
}

// Writes without any checks. A known name keeps its template writability and type; an unknown name
// becomes a read-only xsd:string leaf.
void DeviceTree::Override(std::string_view name, std::string value) {
  bool writable = false;
  std::string type = "xsd:string";
  if (const ParamEntry* e = tmpl_->Find(name)) {
    writable = e->Writable;
    type = e->Type;
  }
  changes_.insert_or_assign(std::string(name), Change{std::move(value), std::move(type), writable, false, false});
}

CpeResult<std::uint32_t> DeviceTree::AddObject(std::string_view objectName) {
  CpeResult<std::uint32_t> r;
  bool obj = false, writable = false;
  // Only a table qualifies: a name that ends in a dot, exists as an object, and whose last segment
  // is not an instance number. "Device.Hosts.Host." qualifies, but "Device.Hosts.Host.1." does
  // not.
  if (!objectName.ends_with('.') || !exists(objectName, &obj, &writable) || !obj || isNumber(lastSegment(objectName))) {
    r.Fault = {9005, "Invalid parameter name", {}};
    return r;
  }
  // Instance numbers are never reused, so deleted instances count too.
  std::uint32_t maxInstance = 0;
  auto noteInstance = [&](std::string_view name) {
    std::string_view rest = name.substr(objectName.size());
    auto dot = rest.find('.');
    if (dot == std::string_view::npos) return;
    std::string_view seg = rest.substr(0, dot);
    // At most nine digits are read, so std::stoul stays within uint32 range (up to 999999999).
    // Segments only two levels down are counted, since only the first segment after the table name
    // is read.
    if (isNumber(seg) && seg.size() < 10) maxInstance = std::max<std::uint32_t>(maxInstance, std::stoul(std::string(seg)));
  };
  auto [ti, tend] = tmpl_->PrefixRange(objectName);
  std::string firstInstance;
  for (auto i = ti; i < tend; ++i) {
    const auto& e = tmpl_->Entries()[i];
    noteInstance(e.Name);
    std::string_view rest = std::string_view(e.Name).substr(objectName.size());
    // The first numbered instance in sorted order becomes the model for new instances. For Host.1.
    // and Host.2. it is Host.1.
    if (firstInstance.empty() && e.Object && rest.find('.') == rest.size() - 1 && isNumber(rest.substr(0, rest.size() - 1)))
      firstInstance = e.Name;
  }
  // Deletion markers stay in changes_ and are counted here too, which is why a deleted number is
  // not handed out again.
  for (auto it = changes_.lower_bound(objectName); it != changes_.end() && std::string_view(it->first).starts_with(objectName); ++it)
    noteInstance(it->first);
  // A read-only table is accepted only if it already has instances. Tables created by FromEntries
  // are writable whenever their child segment is numeric.
  if (!writable && maxInstance == 0) {
    r.Fault = {9005, "Invalid parameter name", {}};
    return r;
  }
  std::uint32_t n = maxInstance + 1;
  std::string newPrefix = fmt::format("{}{}.", objectName, n);
  // With instances 1 and 2, n is 3. The new object Host.3. is written first, then every row under
  // the model instance is copied with its template value, not its personalised value, and with its
  // writability.
  changes_.insert_or_assign(newPrefix, Change{"", "xsd:string", true, true, false});
  if (!firstInstance.empty()) {
    auto [fi, fend] = tmpl_->PrefixRange(firstInstance);
    for (auto i = fi; i < fend; ++i) {
      const auto& e = tmpl_->Entries()[i];
      if (e.Name.size() == firstInstance.size()) continue;
      std::string name = newPrefix + e.Name.substr(firstInstance.size());
      changes_.insert_or_assign(std::move(name), Change{e.Object ? "" : e.Value, e.Type, e.Writable, e.Object, false});
    }
  }
  r.Value = n;
  return r;
}

CpeResult<int> DeviceTree::DeleteObject(std::string_view objectName) {
  CpeResult<int> r;
  bool obj = false;
  // Only an existing instance, an object whose last segment is a number, can be deleted. Deleting
  // a table itself is 9005.
  if (!objectName.ends_with('.') || !exists(objectName, &obj, nullptr) || !obj || !isNumber(lastSegment(objectName))) {
    r.Fault = {9005, "Invalid parameter name", {}};
    return r;
  }
  std::vector<std::string> doomed;
  // The visible names, including the object itself, are collected before any marker is written, so
  // changes_ is not modified while forEachUnder walks it.
  forEachUnder(objectName, [&](std::string_view name, const std::string&, const std::string&, bool, bool) {
    doomed.emplace_back(name);
  });
  for (auto& n : doomed) changes_.insert_or_assign(std::move(n), Change{"", "", false, false, true});
  r.Value = 0;
  return r;
}

// Clearing the edits also forgets the deletion markers, so AddObject can reuse instance numbers
// after a reset.
void DeviceTree::FactoryReset() { changes_.clear(); }

}  // namespace tallow::loadgen
