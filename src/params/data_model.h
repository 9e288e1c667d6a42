#pragma once
// Data-model detection and the fixed parameter lists that data collection asks devices for.
// Every list is a compile-time array of views into string literals: nothing to build at
// start, nothing to free, safe to share between threads.
#include <array>
#include <span>
#include <string>
#include <string_view>

namespace tallow::params {

// The root object of a device's data model, as stored in the session ("Device" for TR-181,
// "InternetGatewayDevice" for TR-098). Kept as text because sessions and Redis records carry
// it as text.
using DataModel = std::string;
inline constexpr std::string_view kDevice = "Device";
inline constexpr std::string_view kInternetGatewayDevice = "InternetGatewayDevice";

using ParamList = std::span<const std::string_view>;

// The five lists of one data model. Names ending in "." are partial paths: the CPE answers
// with every parameter below them.
struct DetailParams {
  ParamList Wifi;
  ParamList Wan;
  ParamList WanOptional;
  ParamList WifiClients;
  ParamList IPv6;
};

// ---- TR-181 ("Device") ----
inline constexpr std::array<std::string_view, 1> WifiDetailParameters = {"Device.WiFi."};
inline constexpr std::array<std::string_view, 7> WanDetailParameters = {
    "Device.PPP.",
    "Device.Ethernet.Interface.",
    "Device.Optical.",
    "Device.ManagementServer.ConnectionRequestUsername",
    "Device.ManagementServer.ConnectionRequestPassword",
    "Device.ManagementServer.PeriodicInformEnable",
    "Device.ManagementServer.PeriodicInformInterval",
};
inline constexpr std::array<std::string_view, 4> WanOptionalParameters = {
    "Device.DNS.Client.Server.",
    "Device.Routing.Router.",
    "Device.Hosts.",
    "Device.DHCPv4.Server.Pool.",
};
inline constexpr std::array<std::string_view, 0> WifiClientsPartialPaths = {};
inline constexpr std::array<std::string_view, 6> IPv6DetailParameters = {
    "Device.IP.Interface.1.IPv6Address.",
    "Device.IP.Interface.4.IPv6Address.",
    "Device.IP.Interface.7.IPv6Address.",
    "Device.PPP.Interface.1.IPv6CP.",
    "Device.PPP.Interface.3.IPv6CP.",
    "Device.DHCPv6.Client.",
};

// ---- TR-098 ("InternetGatewayDevice") ----
inline constexpr std::array<std::string_view, 1> IGDWifiDetailParameters = {
    "InternetGatewayDevice.LANDevice.1.WLANConfiguration."};
inline constexpr std::array<std::string_view, 1> IGDWanDetailParameters = {"InternetGatewayDevice.WANDevice."};
inline constexpr std::array<std::string_view, 2> IGDWanOptionalParameters = {
    "InternetGatewayDevice.LANDevice.1.LANEthernetInterfaceConfig.",
    "InternetGatewayDevice.LANDevice.1.Hosts.Host.",
};
inline constexpr std::array<std::string_view, 0> IGDWifiClientsPartialPaths = {};
inline constexpr std::array<std::string_view, 3> IGDIPv6DetailParameters = {
    "InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANPPPConnection.1.X_FH_IPv6Prefix",
    "InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANPPPConnection.1.X_FH_IPv6ConnStatus",
    "InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANPPPConnection.1.X_FH_IPv6DNSServers",
};

// Asked instead of the whole WiFi tree of units whose product class contains "EX1", which
// answer the full tree too slowly.
inline constexpr std::array<std::string_view, 10> lightWifiParams = {
    "Device.WiFi.SSID.1.SSID",
    "Device.WiFi.SSID.2.SSID",
    "Device.WiFi.Radio.1.Channel",
    "Device.WiFi.Radio.2.Channel",
    "Device.WiFi.Radio.1.OperatingChannelBandwidth",
    "Device.WiFi.Radio.2.OperatingChannelBandwidth",
    "Device.WiFi.Radio.1.TransmitPower",
    "Device.WiFi.Radio.2.TransmitPower",
    "Device.WiFi.AccessPoint.1.AssociatedDeviceNumberOfEntries",
    "Device.WiFi.AccessPoint.2.AssociatedDeviceNumberOfEntries",
};

inline constexpr std::array<std::string_view, 5> DeviceInfoParameters = {
    "Device.DeviceInfo.UpTime",
    "Device.DeviceInfo.MemoryStatus.Free",
    "Device.DeviceInfo.MemoryStatus.Total",
    "Device.DeviceInfo.ProcessStatus.CPUUsage",
    "Device.DeviceInfo.ModelName",
};
inline constexpr std::array<std::string_view, 5> IGDDeviceInfoParameters = {
    "InternetGatewayDevice.DeviceInfo.UpTime",
    "InternetGatewayDevice.DeviceInfo.MemoryStatus.Free",
    "InternetGatewayDevice.DeviceInfo.MemoryStatus.Total",
    "InternetGatewayDevice.DeviceInfo.ProcessStatus.CPUUsage",
    "InternetGatewayDevice.DeviceInfo.ModelName",
};

// TR-181 names asked of TR-098 units: many ONTs expose their optical module and PPP counters
// only in the newer tree.
inline constexpr std::array<std::string_view, 6> IGDOpticalParameters = {
    "Device.Optical.Interface.1.RxPower",
    "Device.Optical.Interface.1.TxPower",
    "Device.Optical.Interface.1.OpticalSignalLevel",
    "Device.PPP.Interface.1.Stats.BytesSent",
    "Device.PPP.Interface.1.Stats.BytesReceived",
    "Device.PPP.Interface.1.Username",
};

inline constexpr std::array<std::string_view, 6> HuaweiVendorParameters = {
    "InternetGatewayDevice.X_HW_OpticalModule.",
    "InternetGatewayDevice.DeviceInfo.ModelName",
    "InternetGatewayDevice.DeviceInfo.UpTime",
    "InternetGatewayDevice.DeviceInfo.MemoryStatus.Free",
    "InternetGatewayDevice.DeviceInfo.MemoryStatus.Total",
    "InternetGatewayDevice.DeviceInfo.ProcessStatus.CPUUsage",
};

// The TR-098 lists for "InternetGatewayDevice", the TR-181 lists for any other text.
const DetailParams& GetDetailParameters(std::string_view model);

// The device-information list of a model: TR-098 for "InternetGatewayDevice", else TR-181.
ParamList GetDeviceInfoParameters(std::string_view model);

// "InternetGatewayDevice" for exactly that model, "Device" for any other text: the root that
// the paths written to a device start with.
std::string_view ModelPrefix(std::string_view model);

// True for names under "InternetGatewayDevice.WANDevice." or "InternetGatewayDevice.LANDevice.".
bool IsIGDTreeName(std::string_view name);

// "InternetGatewayDevice" when one of the names (strings, or records with a Name member) is
// a TR-098 WAN or LAN name, else "Device". Other TR-098 names alone (DeviceInfo,
// ManagementServer) do not count: units that speak TR-181 often echo a few of them.
template <typename Range>
std::string_view DetectDataModel(const Range& params) {
  for (const auto& p : params) {
    if constexpr (requires { p.Name; }) {
      if (IsIGDTreeName(p.Name)) return kInternetGatewayDevice;
    } else {
      if (IsIGDTreeName(p)) return kInternetGatewayDevice;
    }
  }
  return kDevice;
}

// The model of an informing device: the manufacturer (case-insensitive "tp-link" gives
// "Device", "huawei" gives "InternetGatewayDevice") or an OUI starting with "5091" decides
// before the parameter names are looked at.
std::string_view DataModelFromVendor(std::string_view manufacturer, std::string_view oui);  // empty when undecided

template <typename Range>
std::string_view ChooseDataModel(std::string_view manufacturer, std::string_view oui, const Range& params) {
  if (auto m = DataModelFromVendor(manufacturer, oui); !m.empty()) return m;
  return DetectDataModel(params);
}

}  // namespace tallow::params
