#pragma once
// The parameter pattern catalogue: every regular expression that the collectors and the
// configuration snapshots use to find a fact among the parameter names a CPE reports (TR-098,
// TR-181 and vendor trees name the same fact differently, so names are matched by their tail).
//
// Compiled once at start by InitCatalogue(), before the server serves; read-only afterwards and
// shared by all threads without locking. Match with RE2::PartialMatch (an expression matches
// anywhere in the name unless anchored) and read capture groups the same way:
//
//   const auto& cat = rpc::Catalogue::instance();
//   std::string idx;
//   if (RE2::PartialMatch(name, cat.reHostHostname, &idx)) ...
//
// Names are matched as bytes (Latin-1 mode): `.` takes any byte but a newline, so a name with
// bytes that are not valid UTF-8 still matches the way it reads, and `\d` is ASCII only.
#include <array>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <re2/re2.h>
#include <re2/set.h>

#include "common/error.h"

namespace tallow::rpc {

// X(name, expression): the named expressions, in the order of their users (WAN identity,
// IPv6, traffic counters, optical power, LAN hosts, WiFi radios, TR-098 bands, client
// discovery, snapshot indexes). placeholderSSIDRe is tested against a value, all others
// against parameter names.
#define TALLOW_PATTERN_CATALOGUE(X) \
  X(rePPPoEUserIGD, R"(WANPPPConnection\.\d+\.Username$)") \
  X(rePPPoEUser181, R"(PPP\.Interface\.\d+\.Username$)") \
  X(reWanIPIGDPPP, R"(WANPPPConnection\.\d+\.ExternalIPAddress$)") \
  X(reWanIP181IPv4, R"(IPv4Address\.\d+\.IPAddress$)") \
  X(reWanIPIGDIP, R"(WANIPConnection\.\d+\.ExternalIPAddress$)") \
  X(reWanIPIPCP, R"(PPP\.Interface\.\d+\.IPCP\.LocalIPAddress$)") \
  X(reWanMACIGDPPP, R"(WANPPPConnection\.\d+\.MACAddress$)") \
  X(reWanMAC181Eth, R"(Ethernet\.Interface\.\d+\.MACAddress$)") \
  X(reWanMACIGDIP, R"(WANIPConnection\.\d+\.MACAddress$)") \
  X(reUptimeIGDPPP, R"(WANPPPConnection\.\d+\.Uptime$)") \
  X(reUptime181PPP, R"(PPP\.Interface\.\d+\.Uptime$)") \
  X(reUptimeIGDIP, R"(WANIPConnection\.\d+\.Uptime$)") \
  X(reUptimeDevice, R"(DeviceInfo\.UpTime$)") \
  X(reGWIGDPPP, R"(WANPPPConnection\.\d+\.DefaultGateway$)") \
  X(reGW181, R"(IPv4Forwarding\.\d+\.GatewayIPAddress$)") \
  X(reGWIGDIP, R"(WANIPConnection\.\d+\.DefaultGateway$)") \
  X(reModelDeviceInfo, R"(DeviceInfo\.ModelName$)") \
  X(reModelTPLink, R"(X_TP_ModelName$)") \
  X(reModelHuawei, R"(X_HW_ProductName$)") \
  X(reModelVendor, R"((?i)X_.*ModelName$)") \
  X(reModelVendorProd, R"((?i)X_.*ProductName$)") \
  X(reDNSIGDPPP, R"(WANPPPConnection\.\d+\.DNSServers$)") \
  X(reDNS181, R"(DNS\.Client\.Server\.\d+\.DNSServer$)") \
  X(reDNSIGDIP, R"(WANIPConnection\.\d+\.DNSServers$)") \
  X(reDNSIPCP, R"(IPCP\.DNSServers$)") \
  X(reCPU, R"(ProcessStatus\.CPUUsage$)") \
  X(reCRUsername, R"(ManagementServer\.ConnectionRequestUsername$)") \
  X(reCRPassword, R"(ManagementServer\.ConnectionRequestPassword$)") \
  X(reIPv6Addr, R"(IPv6Address\.\d+\.IPAddress$)") \
  X(reIPv6IPCP, R"(IPCP\.LocalInterfaceIdentifier$)") \
  X(reIPv6FH, R"(X_FH_IPv6Prefix$)") \
  X(reIPv6IGDPfx, R"(X_IPv6Address$)") \
  X(reBytesSentIGDPPP, R"(WANPPPConnection\.\d+\.Stats\.EthernetBytesSent$)") \
  X(reBytesRecvIGDPPP, R"(WANPPPConnection\.\d+\.Stats\.EthernetBytesReceived$)") \
  X(rePktsSentIGDPPP, R"(WANPPPConnection\.\d+\.Stats\.EthernetPacketsSent$)") \
  X(rePktsRecvIGDPPP, R"(WANPPPConnection\.\d+\.Stats\.EthernetPacketsReceived$)") \
  X(reBytesSentIGDIP, R"(WANIPConnection\.\d+\.Stats\.EthernetBytesSent$)") \
  X(reBytesRecvIGDIP, R"(WANIPConnection\.\d+\.Stats\.EthernetBytesReceived$)") \
  X(rePktsSentIGDIP, R"(WANIPConnection\.\d+\.Stats\.EthernetPacketsSent$)") \
  X(rePktsRecvIGDIP, R"(WANIPConnection\.\d+\.Stats\.EthernetPacketsReceived$)") \
  X(reBytesSent181PPP, R"(PPP\.Interface\.\d+\.Stats\.BytesSent$)") \
  X(reBytesRecv181PPP, R"(PPP\.Interface\.\d+\.Stats\.BytesReceived$)") \
  X(rePktsSent181PPP, R"(PPP\.Interface\.\d+\.Stats\.PacketsSent$)") \
  X(rePktsRecv181PPP, R"(PPP\.Interface\.\d+\.Stats\.PacketsReceived$)") \
  X(reBytesSentOpt, R"(Optical\.Interface\.\d+\.Stats\.BytesSent$)") \
  X(reBytesRecvOpt, R"(Optical\.Interface\.\d+\.Stats\.BytesReceived$)") \
  X(rePktsSentOpt, R"(Optical\.Interface\.\d+\.Stats\.PacketsSent$)") \
  X(rePktsRecvOpt, R"(Optical\.Interface\.\d+\.Stats\.PacketsReceived$)") \
  X(rePonRxOptical, R"(Optical\.Interface\.\d+\.RxPower$)") \
  X(rePonRxOptLevel, R"(Optical\.Interface\.\d+\.OpticalSignalLevel$)") \
  X(rePonRxGpon, R"(GponInterfaceConfig\.RXPower$)") \
  X(rePonRxWANPON, R"(WANPONInterfaceConfig\.RXPower$)") \
  X(rePonRxHuawei, R"(X_HW_OpticalModule\.OpticalModuleRxPower$)") \
  X(rePonRxHuaweiAny, R"((?i)X_HW_.*RxPower$)") \
  X(rePonRxDatacom, R"((?i)X_DATACOM.*RxPower$)") \
  X(rePonTxOptical, R"(Optical\.Interface\.\d+\.TxPower$)") \
  X(rePonTxOptLevel, R"(Optical\.Interface\.\d+\.TransmitOpticalLevel$)") \
  X(rePonTxGpon, R"(GponInterfaceConfig\.TXPower$)") \
  X(rePonTxWANPON, R"(WANPONInterfaceConfig\.TXPower$)") \
  X(rePonTxHuawei, R"(X_HW_OpticalModule\.OpticalModuleTxPower$)") \
  X(rePonTxHuaweiAny, R"((?i)X_HW_.*TxPower$)") \
  X(rePonTxDatacom, R"((?i)X_DATACOM.*TxPower$)") \
  X(reTPPonRx, R"(X_TP_GPON_Config\.RXPower$)") \
  X(reTPPonTx, R"(X_TP_GPON_Config\.TXPower$)") \
  X(reHostHostname, R"(Hosts?\.Host\.(\d+)\.HostName$)") \
  X(reNeighborWiFiDiag, R"(NeighboringWiFiDiagnostic)") \
  X(reWLANDiagState, R"(WLANConfiguration\.\d+\.DiagnosticsState$)") \
  X(reIPv6AddrCap, R"(IPv6Address\.\d+\.IPAddress)") \
  X(reHostPhysMAC, R"(Hosts?\.Host\.(\d+)\.(PhysAddress|MACAddress)$)") \
  X(reWifi24Channel, R"(WiFi\.Radio\.1\.Channel$)") \
  X(reWifi24BW, R"(WiFi\.Radio\.1\.OperatingChannelBandwidth$)") \
  X(reWifi24TxPower, R"(WiFi\.Radio\.1\.TransmitPower$)") \
  X(reWifi24Noise, R"(WiFi\.Radio\.1\.Stats\.Noise$)") \
  X(reWifi5Channel, R"(WiFi\.Radio\.2\.Channel$)") \
  X(reWifi5BW, R"(WiFi\.Radio\.2\.OperatingChannelBandwidth$)") \
  X(reWifi5TxPower, R"(WiFi\.Radio\.2\.TransmitPower$)") \
  X(reWifi5Noise, R"(WiFi\.Radio\.2\.Stats\.Noise$)") \
  X(reWifi24SSID, R"(WiFi\.SSID\.1\.SSID$)") \
  X(reWifi5SSID3, R"(WiFi\.SSID\.3\.SSID$)") \
  X(reWifi5SSID2, R"(WiFi\.SSID\.2\.SSID$)") \
  X(reAP1Clients, R"(WiFi\.AccessPoint\.1\.AssociatedDeviceNumberOfEntries$)") \
  X(reAP3Clients, R"(WiFi\.AccessPoint\.3\.AssociatedDeviceNumberOfEntries$)") \
  X(reAP2Clients, R"(WiFi\.AccessPoint\.2\.AssociatedDeviceNumberOfEntries$)") \
  X(reTPModelName, R"(X_TP_ModelName$)") \
  X(reWLANPossibleChannels, R"(WLANConfiguration\.(\d+)\.PossibleChannels$)") \
  X(reHostActive, R"(Hosts\.Host\.(\d+)\.Active$)") \
  X(reWLANAssocMAC, R"(WLANConfiguration\.(\d+)\.AssociatedDevice\.(\d+)\.(AssociatedDeviceMACAddress|MACAddress)$)") \
  X(re181APAssoc, R"(WiFi\.AccessPoint\.(\d+)\.AssociatedDevice\.(\d+)\.(.+))") \
  X(reIGDAssoc, R"(WLANConfiguration\.(\d+)\.AssociatedDevice\.(\d+)\.(.+))") \
  X(reHostMAC, R"(Hosts\.Host\.(\d+)\.MACAddress$)") \
  X(wlanEnableRe, R"(WLANConfiguration\.(\d+)\.Enable$)") \
  X(ssidEnableRe, R"(WiFi\.SSID\.(\d+)\.Enable$)") \
  X(wlanIdxRe, R"(WLANConfiguration\.(\d+)\.)") \
  X(placeholderSSIDRe, R"(^SSID\d+$)") \
  X(wifiIfIdxRe, R"(WiFi\.(?:SSID|AccessPoint|Radio)\.(\d+)\.)")

// Parameters a configuration snapshot keeps, by data model; a name qualifies when it matches
// any expression of its model's list.
inline constexpr std::array<std::string_view, 15> kIgdSnapshotPatternTexts = {
    R"(WANPPPConnection\.\d+\.Username$)",
    R"(WANPPPConnection\.\d+\.Password$)",
    R"(WLANConfiguration\.\d+\.SSID$)",
    R"(WLANConfiguration\.\d+\.KeyPassphrase$)",
    R"(WLANConfiguration\.\d+\.PreSharedKey\.\d+\.PreSharedKey$)",
    R"(WLANConfiguration\.\d+\.Channel$)",
    R"(WLANConfiguration\.\d+\.AutoChannelEnable$)",
    R"(WLANConfiguration\.\d+\.Enable$)",
    R"(WLANConfiguration\.\d+\.BeaconType$)",
    R"(WLANConfiguration\.\d+\.WPAAuthenticationMode$)",
    R"(WLANConfiguration\.\d+\.WPAEncryptionModes$)",
    R"(WLANConfiguration\.\d+\.IEEE11iAuthenticationMode$)",
    R"(WLANConfiguration\.\d+\.IEEE11iEncryptionModes$)",
    R"(ManagementServer\.PeriodicInformEnable$)",
    R"(ManagementServer\.PeriodicInformInterval$)",
};
inline constexpr std::array<std::string_view, 11> kDeviceSnapshotPatternTexts = {
    R"(PPP\.Interface\.\d+\.Username$)",
    R"(PPP\.Interface\.\d+\.Password$)",
    R"(WiFi\.SSID\.\d+\.SSID$)",
    R"(WiFi\.SSID\.\d+\.Enable$)",
    R"(WiFi\.AccessPoint\.\d+\.Security\.KeyPassphrase$)",
    R"(WiFi\.AccessPoint\.\d+\.Security\.ModeEnabled$)",
    R"(WiFi\.Radio\.\d+\.Channel$)",
    R"(WiFi\.Radio\.\d+\.AutoChannelEnable$)",
    R"(WiFi\.Radio\.\d+\.OperatingChannelBandwidth$)",
    R"(ManagementServer\.PeriodicInformEnable$)",
    R"(ManagementServer\.PeriodicInformInterval$)",
};

using PatternList = std::vector<std::unique_ptr<const RE2>>;

class Catalogue {
 public:
  // The options every catalogue expression is compiled with.
  static RE2::Options Options();

  // The process-wide catalogue. Throws std::logic_error when InitCatalogue() failed: start-up
  // must have stopped on that error, so reaching here is a programming fault.
  static const Catalogue& instance();

  // A fresh catalogue, or the first expression that does not compile.
  static Result<std::unique_ptr<Catalogue>> Build();

#define TALLOW_CATALOGUE_MEMBER(name, expr) const RE2 name{expr, Options()};
  TALLOW_PATTERN_CATALOGUE(TALLOW_CATALOGUE_MEMBER)
#undef TALLOW_CATALOGUE_MEMBER

  // In the order given above; a name qualifies when any of them matches.
  PatternList igdSnapshotPatterns;
  PatternList deviceSnapshotPatterns;

  // The snapshot list of a data model: igdSnapshotPatterns for exactly
  // "InternetGatewayDevice", deviceSnapshotPatterns for any other text.
  const PatternList& snapshotPatterns(std::string_view dataModel) const;

  // MatchesAny(snapshotPatterns(dataModel), name) in one pass over the name instead of one
  // per expression.
  bool matchesSnapshotPattern(std::string_view dataModel, std::string_view name) const;

  struct Entry {
    std::string_view name;
    const RE2* re;
  };
  // Every named expression with its name, in declaration order.
  std::span<const Entry> entries() const { return entries_; }

  Catalogue(const Catalogue&) = delete;
  Catalogue& operator=(const Catalogue&) = delete;

 private:
  Catalogue();
  std::vector<Entry> entries_;
  std::unique_ptr<RE2::Set> igdSnapshotSet_;
  std::unique_ptr<RE2::Set> deviceSnapshotSet_;
};

// Builds the process-wide catalogue once (later calls return the first outcome). Start-up
// calls it before serving and stops on an error.
Result<void> InitCatalogue();

// One expression compiled with the catalogue's options, or "compile pattern <name>: <reason>".
Result<std::unique_ptr<const RE2>> CompilePattern(std::string_view name, std::string_view expr);

// True when any expression of the list matches somewhere in `text`.
bool MatchesAny(const PatternList& list, std::string_view text);

}  // namespace tallow::rpc
