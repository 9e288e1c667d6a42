/*
 * Tests of the Catalogue of compiled RE2 expressions over CWMP parameter names. Each named entry
 * is checked against names it must match and close variants it must not, and capture groups are
 * checked against expected text. Over a real TR-098 device tree exported as CSV, each entry is
 * cross-checked against std::regex and its match count is pinned. Further tests cover the shared
 * singleton, compile errors, bytes that are not valid UTF-8, and the per-data-model snapshot
 * pattern lists, both as ordered lists and as the combined matchesSnapshotPattern check.
 */
#include "rpc/catalogue.h"

#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rpc/fixture_csv.h"

namespace tallow::rpc {
namespace {

// Prefixes shared by many cases. They end in a dot, so adding a leaf name gives a full parameter
// path. kPPP is instance 1 and kIP is instance 2, so an entry that is tied to one connection type
// fails on the other.
const std::string kPPP = "InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANPPPConnection.1.";
const std::string kIP = "InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANIPConnection.2.";
const std::string kWLAN = "InternetGatewayDevice.LANDevice.1.WLANConfiguration.";
// TALLOW_FIXTURES_DIR must be defined when the tests are compiled; the CSV holds the parameter
// names of one TR-098 gateway.
const std::string kFixture = std::string(TALLOW_FIXTURES_DIR) + "/tr098-wimax-gateway-202BC1-BM632w.csv";

// Calls InitCatalogue on every use and records a failure if it reports an error.
// Catalogue::instance() is then returned, so each test sees the same shared object.
const Catalogue& cat() {
  EXPECT_TRUE(InitCatalogue().has_value());
  return Catalogue::instance();
}

// Looks an entry up by name with a linear scan. An unknown name throws, so a misspelt case fails
// loudly instead of testing some other expression.
const RE2& entry(std::string_view name) {
  for (const auto& e : cat().entries()) {
    if (e.name == name) return *e.re;
  }
  throw std::runtime_error("no catalogue entry " + std::string(name));
}

// Names an entry, then lists the parameter names it must find and the near misses it must not.
struct PatternCase {
  const char* entry;
  std::vector<std::string> match;
  std::vector<std::string> noMatch;
};

// For every named expression: names it must find and near misses it must not (another tree,
// a missing end anchor, another index, a lower-case variant where case matters).
const std::vector<PatternCase> kCases = {
    {"rePPPoEUserIGD", {kPPP + "Username", "WANPPPConnection.12.Username"}, {kPPP + "UsernameX", "WANPPPConnection.x.Username", "Device.PPP.Interface.1.Username", kPPP + "username"}},
    {"rePPPoEUser181", {"Device.PPP.Interface.1.Username", "Device.PPP.Interface.10.Username"}, {kPPP + "Username", "Device.PPP.Interface.1.Username.", "Device.PPP.Interface..Username"}},
    {"reWanIPIGDPPP", {kPPP + "ExternalIPAddress"}, {kIP + "ExternalIPAddress", kPPP + "ExternalIPAddressX"}},
    {"reWanIP181IPv4", {"Device.IP.Interface.1.IPv4Address.1.IPAddress", "Device.IP.Interface.2.IPv4Address.3.IPAddress"}, {"Device.IP.Interface.1.IPv6Address.1.IPAddress", "Device.IP.Interface.1.IPv4Address.1.IPAddressStatus"}},
    {"reWanIPIGDIP", {kIP + "ExternalIPAddress"}, {kPPP + "ExternalIPAddress"}},
    {"reWanIPIPCP", {"Device.PPP.Interface.1.IPCP.LocalIPAddress"}, {"Device.PPP.Interface.1.IPCP.RemoteIPAddress", "Device.PPP.Interface.1.IPCP.LocalIPAddress.1"}},
    {"reWanMACIGDPPP", {kPPP + "MACAddress"}, {kIP + "MACAddress", kPPP + "MACAddressOverride"}},
    {"reWanMAC181Eth", {"Device.Ethernet.Interface.1.MACAddress"}, {"Device.Ethernet.Link.1.MACAddress"}},
    {"reWanMACIGDIP", {kIP + "MACAddress"}, {kPPP + "MACAddress"}},
    {"reUptimeIGDPPP", {kPPP + "Uptime"}, {kPPP + "UpTime", kIP + "Uptime"}},
    {"reUptime181PPP", {"Device.PPP.Interface.1.Uptime"}, {"Device.PPP.Interface.1.UpTime"}},
    {"reUptimeIGDIP", {kIP + "Uptime"}, {kPPP + "Uptime"}},
    {"reUptimeDevice", {"Device.DeviceInfo.UpTime", "InternetGatewayDevice.DeviceInfo.UpTime"}, {"Device.DeviceInfo.Uptime", "Device.DeviceInfo.UpTime.Seconds"}},
    {"reGWIGDPPP", {kPPP + "DefaultGateway"}, {kIP + "DefaultGateway"}},
    {"reGW181", {"Device.Routing.Router.1.IPv4Forwarding.2.GatewayIPAddress"}, {"Device.Routing.Router.1.IPv6Forwarding.2.NextHop", "Device.Routing.Router.1.IPv4Forwarding.GatewayIPAddress"}},
    {"reGWIGDIP", {kIP + "DefaultGateway"}, {kPPP + "DefaultGateway"}},
    {"reModelDeviceInfo", {"Device.DeviceInfo.ModelName", "InternetGatewayDevice.DeviceInfo.ModelName"}, {"Device.DeviceInfo.ModelNumber", "Device.DeviceInfo.X_TP_ModelName"}},
    {"reModelTPLink", {"Device.DeviceInfo.X_TP_ModelName"}, {"Device.DeviceInfo.x_tp_modelname", "Device.DeviceInfo.X_TP_ModelName.1"}},
    {"reModelHuawei", {"InternetGatewayDevice.DeviceInfo.X_HW_ProductName"}, {"InternetGatewayDevice.DeviceInfo.X_HUAWEI_ProductName", "InternetGatewayDevice.DeviceInfo.x_hw_productname"}},
    {"reModelVendor", {"InternetGatewayDevice.DeviceInfo.X_HW_ModelName", "x_abc_modelname", "Device.X_TP_MODELNAME"}, {"Device.DeviceInfo.ModelName", "Device.DeviceInfo.ModelName.X_", "XModelName"}},
    {"reModelVendorProd", {"InternetGatewayDevice.DeviceInfo.X_HW_ProductName", "x_abc_productname"}, {"Device.DeviceInfo.ProductClass", "Device.DeviceInfo.ProductName"}},
    {"reDNSIGDPPP", {kPPP + "DNSServers"}, {kIP + "DNSServers", kPPP + "DNSEnabled"}},
    {"reDNS181", {"Device.DNS.Client.Server.1.DNSServer"}, {"Device.DNS.Relay.Forwarding.1.DNSServer", "Device.DNS.Client.Server.1.DNSServers"}},
    {"reDNSIGDIP", {kIP + "DNSServers"}, {kPPP + "DNSServers"}},
    {"reDNSIPCP", {"Device.PPP.Interface.1.IPCP.DNSServers"}, {"Device.PPP.Interface.1.IPCP.DNSServer"}},
    {"reCPU", {"Device.DeviceInfo.ProcessStatus.CPUUsage"}, {"Device.DeviceInfo.ProcessStatus.CPUUsage.1", "Device.DeviceInfo.ProcessStatus.Process.1.CPUTime"}},
    {"reCRUsername", {"Device.ManagementServer.ConnectionRequestUsername", "InternetGatewayDevice.ManagementServer.ConnectionRequestUsername"}, {"Device.ManagementServer.Username", "Device.ManagementServer.ConnectionRequestURL"}},
    {"reCRPassword", {"InternetGatewayDevice.ManagementServer.ConnectionRequestPassword"}, {"InternetGatewayDevice.ManagementServer.Password"}},
    {"reIPv6Addr", {"Device.IP.Interface.1.IPv6Address.2.IPAddress"}, {"Device.IP.Interface.1.IPv6Address.2.IPAddressStatus", "Device.IP.Interface.1.IPv4Address.1.IPAddress"}},
    {"reIPv6IPCP", {"Device.PPP.Interface.1.IPCP.LocalInterfaceIdentifier"}, {"Device.PPP.Interface.1.IPCP.RemoteInterfaceIdentifier", "Device.PPP.Interface.1.IPv6CP.LocalInterfaceIdentifier"}},
    {"reIPv6FH", {kPPP + "X_FH_IPv6Prefix"}, {kPPP + "X_FH_IPv6PrefixLength", kPPP + "X_FH_IPv6ConnStatus"}},
    {"reIPv6IGDPfx", {kPPP + "X_IPv6Address"}, {kPPP + "X_IPv6AddressingType"}},
    {"reBytesSentIGDPPP", {kPPP + "Stats.EthernetBytesSent"}, {kIP + "Stats.EthernetBytesSent", kPPP + "Stats.EthernetBytesReceived"}},
    {"reBytesRecvIGDPPP", {kPPP + "Stats.EthernetBytesReceived"}, {kPPP + "Stats.EthernetBytesSent"}},
    {"rePktsSentIGDPPP", {kPPP + "Stats.EthernetPacketsSent"}, {kPPP + "Stats.EthernetBytesSent"}},
    {"rePktsRecvIGDPPP", {kPPP + "Stats.EthernetPacketsReceived"}, {kIP + "Stats.EthernetPacketsReceived"}},
    {"reBytesSentIGDIP", {kIP + "Stats.EthernetBytesSent"}, {kPPP + "Stats.EthernetBytesSent"}},
    {"reBytesRecvIGDIP", {kIP + "Stats.EthernetBytesReceived"}, {kPPP + "Stats.EthernetBytesReceived"}},
    {"rePktsSentIGDIP", {kIP + "Stats.EthernetPacketsSent"}, {kIP + "Stats.EthernetPacketsReceived"}},
    {"rePktsRecvIGDIP", {kIP + "Stats.EthernetPacketsReceived"}, {kPPP + "Stats.EthernetPacketsReceived"}},
    {"reBytesSent181PPP", {"Device.PPP.Interface.1.Stats.BytesSent"}, {"Device.IP.Interface.1.Stats.BytesSent", "Device.PPP.Interface.1.Stats.BytesSentX"}},
    {"reBytesRecv181PPP", {"Device.PPP.Interface.1.Stats.BytesReceived"}, {"Device.Optical.Interface.1.Stats.BytesReceived"}},
    {"rePktsSent181PPP", {"Device.PPP.Interface.1.Stats.PacketsSent"}, {"Device.PPP.Interface.1.Stats.UnicastPacketsSent.1"}},
    {"rePktsRecv181PPP", {"Device.PPP.Interface.1.Stats.PacketsReceived"}, {"Device.PPP.Interface.1.Stats.BytesReceived"}},
    {"reBytesSentOpt", {"Device.Optical.Interface.1.Stats.BytesSent"}, {"Device.PPP.Interface.1.Stats.BytesSent"}},
    {"reBytesRecvOpt", {"Device.Optical.Interface.1.Stats.BytesReceived"}, {"Device.Optical.Interface.1.Stats.BytesSent"}},
    {"rePktsSentOpt", {"Device.Optical.Interface.1.Stats.PacketsSent"}, {"Device.Optical.Interface.1.Stats.PacketsReceived"}},
    {"rePktsRecvOpt", {"Device.Optical.Interface.1.Stats.PacketsReceived"}, {"Device.PPP.Interface.1.Stats.PacketsReceived"}},
    {"rePonRxOptical", {"Device.Optical.Interface.1.RxPower"}, {"Device.Optical.Interface.1.RXPower", "Device.Optical.Interface.1.TxPower"}},
    {"rePonRxOptLevel", {"Device.Optical.Interface.1.OpticalSignalLevel"}, {"Device.Optical.Interface.1.TransmitOpticalLevel"}},
    {"rePonRxGpon", {"InternetGatewayDevice.WANDevice.1.X_GponInterafceConfig.GponInterfaceConfig.RXPower", "GponInterfaceConfig.RXPower"}, {"GponInterfaceConfig.RxPower", "GponInterfaceConfig.TXPower"}},
    {"rePonRxWANPON", {"InternetGatewayDevice.WANDevice.1.WANPONInterfaceConfig.RXPower"}, {"InternetGatewayDevice.WANDevice.1.WANPONInterfaceConfig.TXPower"}},
    {"rePonRxHuawei", {"InternetGatewayDevice.X_HW_OpticalModule.OpticalModuleRxPower"}, {"InternetGatewayDevice.X_HW_OpticalModule.OpticalModuleTxPower"}},
    {"rePonRxHuaweiAny", {"InternetGatewayDevice.X_HW_OpticalModule.OpticalModuleRxPower", "x_hw_foo.rxpower", "InternetGatewayDevice.X_HW_GPON.RXPOWER"}, {"InternetGatewayDevice.X_HUAWEI_Optic.RxPower", "InternetGatewayDevice.X_HW_OpticalModule.OpticalModuleTxPower"}},
    {"rePonRxDatacom", {"InternetGatewayDevice.X_DATACOM_Optical.RxPower", "x_datacom.rxpower"}, {"InternetGatewayDevice.X_DATACOM_Optical.TxPower", "InternetGatewayDevice.X_HW_Optical.RxPower"}},
    {"rePonTxOptical", {"Device.Optical.Interface.1.TxPower"}, {"Device.Optical.Interface.1.RxPower"}},
    {"rePonTxOptLevel", {"Device.Optical.Interface.2.TransmitOpticalLevel"}, {"Device.Optical.Interface.2.OpticalSignalLevel"}},
    {"rePonTxGpon", {"GponInterfaceConfig.TXPower"}, {"GponInterfaceConfig.RXPower"}},
    {"rePonTxWANPON", {"WANPONInterfaceConfig.TXPower"}, {"WANPONInterfaceConfig.TxPower"}},
    {"rePonTxHuawei", {"InternetGatewayDevice.X_HW_OpticalModule.OpticalModuleTxPower"}, {"InternetGatewayDevice.X_HW_OpticalModule.OpticalModuleRxPower"}},
    {"rePonTxHuaweiAny", {"InternetGatewayDevice.X_HW_Foo.TXPOWER", "x_hw_.txpower"}, {"InternetGatewayDevice.X_HUAWEI_Foo.TxPower", "X_HW_Foo.TxPower.1"}},
    {"rePonTxDatacom", {"X_DATACOM_PON.TxPower", "x_DataCom.txPower"}, {"X_DATACOM_PON.RxPower"}},
    {"reTPPonRx", {"Device.X_TP_GPON_Config.RXPower"}, {"Device.X_TP_GPON_Config.RxPower", "Device.X_TP_GPON_Config.TXPower"}},
    {"reTPPonTx", {"Device.X_TP_GPON_Config.TXPower"}, {"Device.X_TP_GPON_Config.RXPower"}},
    {"reHostHostname", {"Device.Hosts.Host.3.HostName", "InternetGatewayDevice.LANDevice.1.Hosts.Host.3.HostName", "X.Host.Host.3.HostName"}, {"Device.Hosts.Host.3.HostNameX", "Device.Hosts.Host.HostName"}},
    {"reNeighborWiFiDiag", {"Device.WiFi.NeighboringWiFiDiagnostic.Result.1.SSID", "Device.WiFi.NeighboringWiFiDiagnostic."}, {"Device.WiFi.NeighbouringWiFiDiagnostic.", "Device.WiFi.neighboringwifidiagnostic."}},
    {"reWLANDiagState", {kWLAN + "1.DiagnosticsState"}, {kWLAN + "1.DiagnosticsStateX", "Device.WiFi.NeighboringWiFiDiagnostic.DiagnosticsState"}},
    {"reIPv6AddrCap", {"Device.IP.Interface.1.IPv6Address.2.IPAddress", "Device.IP.Interface.1.IPv6Address.2.IPAddressStatus"}, {"Device.IP.Interface.1.IPv6Address.2.Origin", "Device.IP.Interface.1.IPv4Address.1.IPAddress"}},
    {"reHostPhysMAC", {"Device.Hosts.Host.1.PhysAddress", "InternetGatewayDevice.LANDevice.1.Hosts.Host.2.MACAddress", "Host.Host.4.MACAddress"}, {"Device.Hosts.Host.1.IPAddress", "Device.Hosts.Host.1.PhysAddressX"}},
    {"reWifi24Channel", {"Device.WiFi.Radio.1.Channel"}, {"Device.WiFi.Radio.2.Channel", "Device.WiFi.Radio.1.ChannelsInUse", "Device.WiFi.Radio.11.Channel"}},
    {"reWifi24BW", {"Device.WiFi.Radio.1.OperatingChannelBandwidth"}, {"Device.WiFi.Radio.2.OperatingChannelBandwidth"}},
    {"reWifi24TxPower", {"Device.WiFi.Radio.1.TransmitPower"}, {"Device.WiFi.Radio.1.TransmitPowerSupported"}},
    {"reWifi24Noise", {"Device.WiFi.Radio.1.Stats.Noise"}, {"Device.WiFi.Radio.2.Stats.Noise"}},
    {"reWifi5Channel", {"Device.WiFi.Radio.2.Channel"}, {"Device.WiFi.Radio.1.Channel", "Device.WiFi.Radio.12.Channel"}},
    {"reWifi5BW", {"Device.WiFi.Radio.2.OperatingChannelBandwidth"}, {"Device.WiFi.Radio.1.OperatingChannelBandwidth"}},
    {"reWifi5TxPower", {"Device.WiFi.Radio.2.TransmitPower"}, {"Device.WiFi.Radio.1.TransmitPower"}},
    {"reWifi5Noise", {"Device.WiFi.Radio.2.Stats.Noise"}, {"Device.WiFi.Radio.1.Stats.Noise"}},
    {"reWifi24SSID", {"Device.WiFi.SSID.1.SSID"}, {"Device.WiFi.SSID.2.SSID", "Device.WiFi.SSID.11.SSID", "Device.WiFi.SSID.1.SSIDAdvertisementEnabled"}},
    {"reWifi5SSID3", {"Device.WiFi.SSID.3.SSID"}, {"Device.WiFi.SSID.2.SSID"}},
    {"reWifi5SSID2", {"Device.WiFi.SSID.2.SSID"}, {"Device.WiFi.SSID.3.SSID", "Device.WiFi.SSID.12.SSID"}},
    {"reAP1Clients", {"Device.WiFi.AccessPoint.1.AssociatedDeviceNumberOfEntries"}, {"Device.WiFi.AccessPoint.2.AssociatedDeviceNumberOfEntries", "Device.WiFi.AccessPoint.1.AssociatedDevice.1.MACAddress"}},
    {"reAP3Clients", {"Device.WiFi.AccessPoint.3.AssociatedDeviceNumberOfEntries"}, {"Device.WiFi.AccessPoint.13.AssociatedDeviceNumberOfEntries"}},
    {"reAP2Clients", {"Device.WiFi.AccessPoint.2.AssociatedDeviceNumberOfEntries"}, {"Device.WiFi.AccessPoint.3.AssociatedDeviceNumberOfEntries"}},
    {"reTPModelName", {"Device.DeviceInfo.X_TP_ModelName"}, {"Device.DeviceInfo.ModelName"}},
    {"reWLANPossibleChannels", {kWLAN + "5.PossibleChannels"}, {kWLAN + "5.Channel", kWLAN + "5.PossibleChannelsX"}},
    {"reHostActive", {"InternetGatewayDevice.LANDevice.1.Hosts.Host.1.Active"}, {"Host.Host.1.Active", "Device.Hosts.Host.1.ActiveLastChange"}},
    {"reWLANAssocMAC", {kWLAN + "1.AssociatedDevice.2.AssociatedDeviceMACAddress", kWLAN + "5.AssociatedDevice.1.MACAddress"}, {kWLAN + "1.AssociatedDevice.2.AssociatedDeviceIPAddress", kWLAN + "1.AssociatedDeviceNumberOfEntries"}},
    {"re181APAssoc", {"Device.WiFi.AccessPoint.1.AssociatedDevice.2.MACAddress", "Device.WiFi.AccessPoint.1.AssociatedDevice.2.Stats.BytesSent"}, {"Device.WiFi.AccessPoint.1.AssociatedDevice.2.", "Device.WiFi.AccessPoint.1.AssociatedDeviceNumberOfEntries"}},
    {"reIGDAssoc", {kWLAN + "1.AssociatedDevice.3.AssociatedDeviceMACAddress"}, {kWLAN + "1.AssociatedDevice.3.", "Device.WiFi.AccessPoint.1.AssociatedDevice.2.MACAddress"}},
    {"reHostMAC", {"Device.Hosts.Host.7.MACAddress"}, {"Host.Host.7.MACAddress", "Device.Hosts.Host.7.PhysAddress"}},
    {"wlanEnableRe", {kWLAN + "2.Enable"}, {kWLAN + "2.RadioEnabled", kWLAN + "2.Enabled", kWLAN + "2.WPS.Enable"}},
    {"ssidEnableRe", {"Device.WiFi.SSID.4.Enable"}, {"Device.WiFi.AccessPoint.4.Enable", "Device.WiFi.SSID.4.Enabled"}},
    {"wlanIdxRe", {kWLAN + "3.SSID", kWLAN + "3.PreSharedKey.1.PreSharedKey"}, {kWLAN + "3", "InternetGatewayDevice.LANDevice.1.WLANConfigurationNumberOfEntries"}},
    {"placeholderSSIDRe", {"SSID1", "SSID12"}, {"SSID", "MySSID1", "SSID1 ", "SSID1x", "ssid1", "SSID1\n"}},
    {"wifiIfIdxRe", {"Device.WiFi.SSID.2.SSID", "Device.WiFi.AccessPoint.3.Security.KeyPassphrase", "Device.WiFi.Radio.1.Channel"}, {"Device.WiFi.EndPoint.1.Enable", "Device.WiFi.Radio.1", "Device.WiFi.SSIDNumberOfEntries"}},
};

class CatalogueEntryTest : public ::testing::TestWithParam<PatternCase> {};

// PartialMatch searches anywhere in the text, so a near miss such as a trailing "X" or ".1" is
// rejected only if the expression itself ends with an anchor. A lowercase variant is rejected only
// if the expression is case-sensitive.
TEST_P(CatalogueEntryTest, MatchesItsNamesAndNotTheNearMisses) {
  const auto& c = GetParam();
  const RE2& re = entry(c.entry);
  for (const auto& s : c.match) EXPECT_TRUE(RE2::PartialMatch(s, re)) << c.entry << " should match " << s;
  for (const auto& s : c.noMatch) EXPECT_FALSE(RE2::PartialMatch(s, re)) << c.entry << " should not match " << s;
}

// Each instance is named after its entry, so a failing run points straight at the expression.
INSTANTIATE_TEST_SUITE_P(Entries, CatalogueEntryTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.entry); });

// Checks both directions. Every catalogue entry is unique and has a case, and the sets must be
// equal, so kCases cannot keep cases for an entry that the catalogue no longer has.
TEST(Catalogue, EveryEntryHasMatchCasesAndNamesAreUnique) {
  std::set<std::string> withCases;
  for (const auto& c : kCases) withCases.insert(c.entry);
  std::set<std::string> seen;
  for (const auto& e : cat().entries()) {
    EXPECT_TRUE(seen.insert(std::string(e.name)).second) << "duplicate " << e.name;
    EXPECT_TRUE(withCases.count(std::string(e.name))) << e.name << " has no match cases";
  }
  EXPECT_EQ(seen, withCases);
}

// text must match entry, and groups lists every capture in order, for all of the expression's
// capturing groups.
struct CaptureCase {
  const char* entry;
  std::string text;
  std::vector<std::string> groups;
};

class CatalogueCaptureTest : public ::testing::TestWithParam<CaptureCase> {};

TEST_P(CatalogueCaptureTest, ExtractsGroups) {
  const auto& c = GetParam();
  const RE2& re = entry(c.entry);
  // The number of groups must match exactly. Otherwise PartialMatchN would be asked to fill more
  // or fewer captures than the expression has.
  ASSERT_EQ(re.NumberOfCapturingGroups(), static_cast<int>(c.groups.size())) << c.entry;
  std::vector<std::string> got(c.groups.size());
  std::vector<RE2::Arg> args(got.size());
  std::vector<const RE2::Arg*> argp(got.size());
  // Each Arg points at one string in got, and argp points at the Args. All three vectors are sized
  // before any address is taken and never resized afterwards, so the pointers stay valid during
  // the match.
  for (std::size_t i = 0; i < got.size(); ++i) {
    args[i] = &got[i];
    argp[i] = &args[i];
  }
  // PartialMatchN fills got in group order with the text each group captured.
  ASSERT_TRUE(RE2::PartialMatchN(c.text, re, argp.data(), static_cast<int>(argp.size()))) << c.text;
  EXPECT_EQ(got, c.groups);
}

// The captures come back as text, so "01" keeps its leading zero. Names under either Hosts or Host
// and under either data model give the same index. Multi-level paths such as Stats.SignalStrength
// are taken whole as the last group.
INSTANTIATE_TEST_SUITE_P(
    Groups, CatalogueCaptureTest,
    ::testing::Values(
        CaptureCase{"reHostHostname", "Device.Hosts.Host.3.HostName", {"3"}},
        CaptureCase{"reHostHostname", "InternetGatewayDevice.LANDevice.1.Hosts.Host.3.HostName", {"3"}},
        CaptureCase{"reHostPhysMAC", "Device.Hosts.Host.12.PhysAddress", {"12", "PhysAddress"}},
        CaptureCase{"reHostPhysMAC", "X.Host.Host.2.MACAddress", {"2", "MACAddress"}},
        CaptureCase{"reWLANPossibleChannels", kWLAN + "5.PossibleChannels", {"5"}},
        CaptureCase{"reHostActive", "Device.Hosts.Host.9.Active", {"9"}},
        CaptureCase{"reWLANAssocMAC", kWLAN + "1.AssociatedDevice.2.AssociatedDeviceMACAddress", {"1", "2", "AssociatedDeviceMACAddress"}},
        CaptureCase{"reWLANAssocMAC", kWLAN + "5.AssociatedDevice.10.MACAddress", {"5", "10", "MACAddress"}},
        CaptureCase{"re181APAssoc", "Device.WiFi.AccessPoint.2.AssociatedDevice.4.Stats.SignalStrength", {"2", "4", "Stats.SignalStrength"}},
        CaptureCase{"reIGDAssoc", kWLAN + "1.AssociatedDevice.3.AssociatedDeviceIPAddress", {"1", "3", "AssociatedDeviceIPAddress"}},
        CaptureCase{"reHostMAC", "InternetGatewayDevice.LANDevice.1.Hosts.Host.6.MACAddress", {"6"}},
        CaptureCase{"wlanEnableRe", kWLAN + "2.Enable", {"2"}},
        CaptureCase{"ssidEnableRe", "Device.WiFi.SSID.01.Enable", {"01"}},
        // The first WLANConfiguration index of the name, not a later number.
        CaptureCase{"wlanIdxRe", kWLAN + "3.PreSharedKey.1.PreSharedKey", {"3"}},
        CaptureCase{"wifiIfIdxRe", "Device.WiFi.AccessPoint.7.Security.ModeEnabled", {"7"}},
        CaptureCase{"wifiIfIdxRe", "Device.WiFi.Radio.2.Channel", {"2"}}),
    [](const auto& info) { return std::string(info.param.entry) + "_" + std::to_string(info.index); });

// An independent reading of the same expressions (ECMAScript, with (?i) as a flag) over every
// name of a real device tree: catches a wrong option (anchoring, case, encoding) that a few
// hand-picked names would miss.
TEST(Catalogue, AgreesWithAnotherEngineOverARealDeviceTree) {
  // The size floor stops an empty or truncated fixture from letting the loop below pass without
  // checking anything.
  const auto names = testing::fixtureParameterNames(kFixture);
  ASSERT_GT(names.size(), 700u);
  for (const auto& e : cat().entries()) {
    std::string pattern = e.re->pattern();
    auto flags = std::regex::ECMAScript;
    // std::regex's ECMAScript grammar has no inline flags, so a leading "(?i)" is removed and
    // turned into icase. Only a flag at the very start is handled this way.
    if (pattern.starts_with("(?i)")) {
      pattern.erase(0, 4);
      flags |= std::regex::icase;
    }
    const std::regex oracle(pattern, flags);
    for (const auto& n : names) {
      // The first name on which the two engines disagree stops the test and reports the entry and
      // the name.
      ASSERT_EQ(RE2::PartialMatch(n, *e.re), std::regex_search(n, oracle)) << e.name << " on " << n;
    }
  }
}

// How many parameter names of the TR-098 gateway each expression finds; every other entry
// finds none, in particular the X_HW_ expressions never take the device's X_HUAWEI_ names.
TEST(Catalogue, FindsTheExpectedNamesInARealDeviceTree) {
  // Expected match counts over the fixture tree. Entries that are not listed must match nothing,
  // so an entry that grows too wide fails as surely as one that no longer matches.
  const std::map<std::string, int> want = {
      {"reWanIPIGDIP", 1},      {"reWanMACIGDIP", 1},    {"reUptimeIGDIP", 1},    {"reUptimeDevice", 1},
      {"reGWIGDIP", 1},         {"reModelDeviceInfo", 1}, {"reDNSIGDIP", 1},       {"reCRUsername", 1},
      {"reCRPassword", 1},      {"reBytesSentIGDIP", 1}, {"reBytesRecvIGDIP", 1}, {"rePktsSentIGDIP", 1},
      {"rePktsRecvIGDIP", 1},   {"reHostHostname", 6},   {"reHostPhysMAC", 6},    {"reHostActive", 6},
      {"reWLANAssocMAC", 3},    {"reIGDAssoc", 3},       {"reHostMAC", 6},        {"wlanEnableRe", 1},
      {"wlanIdxRe", 56},
  };
  const auto names = testing::fixtureParameterNames(kFixture);
  std::size_t vendorNames = 0;
  // Counts vendor names with X_HUAWEI_. Requiring more than 100 makes the zero counts of the X_HW_
  // entries a real check, not one over an empty set.
  for (const auto& n : names) vendorNames += n.find("X_HUAWEI_") != std::string::npos;
  ASSERT_GT(vendorNames, 100u);
  for (const auto& e : cat().entries()) {
    int count = 0;
    // PartialMatch returns bool, which adds 0 or 1 to the count for each name.
    for (const auto& n : names) count += RE2::PartialMatch(n, *e.re);
    auto it = want.find(std::string(e.name));
    EXPECT_EQ(count, it == want.end() ? 0 : it->second) << e.name;
  }
}

TEST(Catalogue, InstanceIsBuiltOnceAndShared) {
  // A second InitCatalogue call must also succeed, and instance() keeps the same address across
  // calls.
  ASSERT_TRUE(InitCatalogue().has_value());
  ASSERT_TRUE(InitCatalogue().has_value());
  EXPECT_EQ(&Catalogue::instance(), &Catalogue::instance());
  // Build makes a separate catalogue each time, distinct from the shared instance.
  auto other = Catalogue::Build();
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(other->get(), &Catalogue::instance());
}

TEST(Catalogue, AnExpressionThatDoesNotCompileIsAnErrorNamingIt) {
  // A valid expression compiles. The invalid ones below, each with a defect of its own, must fail
  // with an error that starts with the entry name and carries some detail after it.
  auto r = CompilePattern("reBroken", R"(Hosts?\.Host\.(\d+)\.HostName$)");
  ASSERT_TRUE(r.has_value());
  for (const char* bad : {R"(Hosts?\.Host\.(\d+\.HostName$)", R"((?<x)y)", R"(a**)"}) {
    auto e = CompilePattern("reBroken", bad);
    ASSERT_FALSE(e.has_value()) << bad;
    EXPECT_TRUE(e.error().message.starts_with("compile pattern reBroken: ")) << e.error().message;
    // Checking the length proves the engine's own reason follows the prefix, not just the prefix
    // alone.
    EXPECT_GT(e.error().message.size(), std::string_view("compile pattern reBroken: ").size());
  }
}

TEST(Catalogue, MatchesBytesThatAreNotUTF8) {
  // A CPE may report any bytes; `.` must still step over them as it does over text.
  const std::string name = std::string("InternetGatewayDevice.X_HW_\xff\xfe.RxPower");
  EXPECT_TRUE(RE2::PartialMatch(name, cat().rePonRxHuaweiAny));
  std::string a, b, field;
  // The field group must capture the trailing bytes exactly as given, with nothing replaced or
  // cut.
  EXPECT_TRUE(RE2::PartialMatch(std::string("Device.WiFi.AccessPoint.1.AssociatedDevice.2.X_\xc3\xa9\xff"),
                                cat().re181APAssoc, &a, &b, &field));
  EXPECT_EQ(field, "X_\xc3\xa9\xff");
}

// model selects a snapshot list; want says whether name must be taken by it.
struct SnapshotCase {
  std::string model;
  std::string name;
  bool want;
};

class SnapshotPatternTest : public ::testing::TestWithParam<SnapshotCase> {};

// The ordered list (through MatchesAny) and the combined check must agree on every case. This
// keeps the combined form from ever drifting from the lists.
TEST_P(SnapshotPatternTest, SelectsByDataModel) {
  const auto& c = GetParam();
  EXPECT_EQ(MatchesAny(cat().snapshotPatterns(c.model), c.name), c.want) << c.model << " " << c.name;
  EXPECT_EQ(cat().matchesSnapshotPattern(c.model, c.name), c.want) << c.model << " " << c.name;
}

// Each data model takes only names under its own root. An empty model behaves like Device: it
// takes Device.WiFi names but not the TR-098 PPP username. Sibling leaves such as KeyPassphrase
// under IGD, or PeriodicInformTime, are left out.
INSTANTIATE_TEST_SUITE_P(
    Lists, SnapshotPatternTest,
    ::testing::Values(
        SnapshotCase{"InternetGatewayDevice", kPPP + "Username", true},
        SnapshotCase{"InternetGatewayDevice", kPPP + "Password", true},
        SnapshotCase{"InternetGatewayDevice", kWLAN + "1.PreSharedKey.1.PreSharedKey", true},
        SnapshotCase{"InternetGatewayDevice", kWLAN + "1.PreSharedKey.1.KeyPassphrase", false},
        SnapshotCase{"InternetGatewayDevice", kWLAN + "2.IEEE11iEncryptionModes", true},
        SnapshotCase{"InternetGatewayDevice", kWLAN + "2.Enable", true},
        SnapshotCase{"InternetGatewayDevice", kWLAN + "2.SSIDAdvertisementEnabled", false},
        SnapshotCase{"InternetGatewayDevice", "InternetGatewayDevice.ManagementServer.PeriodicInformInterval", true},
        SnapshotCase{"InternetGatewayDevice", "InternetGatewayDevice.ManagementServer.PeriodicInformTime", false},
        SnapshotCase{"InternetGatewayDevice", "Device.WiFi.SSID.1.SSID", false},
        SnapshotCase{"Device", "Device.WiFi.SSID.1.SSID", true},
        SnapshotCase{"Device", "Device.WiFi.AccessPoint.1.Security.KeyPassphrase", true},
        SnapshotCase{"Device", "Device.WiFi.AccessPoint.1.Security.PreSharedKey", false},
        SnapshotCase{"Device", "Device.WiFi.Radio.2.OperatingChannelBandwidth", true},
        SnapshotCase{"Device", "Device.PPP.Interface.1.Password", true},
        SnapshotCase{"Device", "Device.ManagementServer.PeriodicInformInterval", true},
        SnapshotCase{"Device", kWLAN + "1.SSID", false},
        SnapshotCase{"", kPPP + "Username", false},
        SnapshotCase{"", "Device.WiFi.SSID.3.Enable", true}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(Catalogue, SnapshotSetAgreesWithTheListsOverARealDeviceTree) {
  auto names = testing::fixtureParameterNames(kFixture);
  // The same tree under the TR-181 root, so that the device list has names to take.
  const auto igdCount = names.size();
  // Each TR-098 leaf is placed under Device.WiFi.SSID.1, which gives the Device list names with
  // real leaf spellings.
  for (std::size_t i = 0; i < igdCount; ++i) names.push_back("Device.WiFi.SSID.1." + names[i].substr(names[i].rfind('.') + 1));
  int taken = 0;
  // The combined check must agree with MatchesAny over the list for every name under both models.
  // taken must be above zero, so the agreement is not only about names that neither form takes.
  for (const char* model : {"InternetGatewayDevice", "Device"}) {
    for (const auto& n : names) {
      const bool want = MatchesAny(cat().snapshotPatterns(model), n);
      taken += want;
      ASSERT_EQ(cat().matchesSnapshotPattern(model, n), want) << model << " " << n;
    }
  }
  EXPECT_GT(taken, 0);
}

TEST(Catalogue, SnapshotListsKeepTheirOrder) {
  // Each compiled list has one entry per pattern text, so no text was dropped or merged.
  ASSERT_EQ(cat().igdSnapshotPatterns.size(), kIgdSnapshotPatternTexts.size());
  ASSERT_EQ(cat().deviceSnapshotPatterns.size(), kDeviceSnapshotPatternTexts.size());
  // Pinning the first and last patterns shows that the lists keep the order of their source texts.
  EXPECT_EQ(cat().igdSnapshotPatterns.front()->pattern(), R"(WANPPPConnection\.\d+\.Username$)");
  EXPECT_EQ(cat().igdSnapshotPatterns.back()->pattern(), R"(ManagementServer\.PeriodicInformInterval$)");
  EXPECT_EQ(cat().deviceSnapshotPatterns.front()->pattern(), R"(PPP\.Interface\.\d+\.Username$)");
}

}  // namespace
}  // namespace tallow::rpc
