/*
 * Tests the data-collection step of the RPC provisioning flow. It checks when a collection is due,
 * which GetParameterValues requests are built for a device, the order they are queued on a
 * session, and how a WAN address marks a mesh unit. Parameterised suites drive DataCollectionDue
 * and QueueDataCollection case by case. Plain tests pin the exact parameter names returned by
 * DataCollectionRequests. Every request ID ends in a hyphen plus the session ID, and
 * testing::queuedIds reads the queued IDs back in order.
 */
#include "rpc/data_collection.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rpc/provision_fakes.h"

namespace tallow::rpc {
namespace {

using nlohmann::json;
using Names = std::vector<std::string>;

// Fixed clock reading passed as now, so every elapsed time in the due cases is an exact offset
// from it and no result depends on the real clock.
constexpr std::int64_t kNowMs = 1'746'354'030'000;

// One due-decision case: the inform's event codes, how long ago the last collection ran, whether
// an earlier inform exists, and the expected answer.
struct DueCase {
  const char* label;
  Names events;
  std::int64_t sinceCollectionMs;  // 0: never collected
  bool informedBefore;
  bool want;
};

class DueTest : public ::testing::TestWithParam<DueCase> {};

TEST_P(DueTest, Decides) {
  const auto& c = GetParam();
  // A zero offset becomes a last-collection time of 0. Any other offset is subtracted from now, so
  // -60'000 puts the last collection 60 s after now.
  const std::int64_t last = c.sinceCollectionMs == 0 ? 0 : kNowMs - c.sinceCollectionMs;
  // An earlier inform, when present, is placed 1 s before now; otherwise 0 is passed.
  const std::int64_t previous = c.informedBefore ? kNowMs - 1'000 : 0;
  // With an interval argument of 300, the boundary cases show that 300'000 ms elapsed is not due
  // while 300'001 ms is. A collection therefore needs strictly more than the interval to have
  // passed.
  EXPECT_EQ(DataCollectionDue(c.events, last, previous, 300, kNowMs), c.want);
}

// Connection-request and bootstrap codes force a collection only when spelled exactly, case and
// trailing space included. A last time of 0 or no earlier inform also forces one, and a last time
// after now does not.
INSTANTIATE_TEST_SUITE_P(
    Cases, DueTest,
    ::testing::Values(
        DueCase{"Recent200s", {}, 200'000, true, false},
        DueCase{"JustBeforeInterval", {}, 299'999, true, false},
        DueCase{"ExactlyTheInterval", {}, 300'000, true, false},
        DueCase{"JustAfterInterval", {}, 300'001, true, true},
        DueCase{"After301s", {}, 301'000, true, true},
        DueCase{"ConnectionRequestAlwaysCollects", {"6 CONNECTION REQUEST"}, 1'000, true, true},
        DueCase{"BootstrapAlwaysCollects", {"1 BOOT", "0 BOOTSTRAP"}, 1'000, true, true},
        DueCase{"OtherEventsDoNot", {"1 BOOT", "2 PERIODIC", "4 VALUE CHANGE"}, 1'000, true, false},
        DueCase{"EventCodesAreExact", {"6 connection request", "0 BOOTSTRAP "}, 1'000, true, false},
        DueCase{"NeverCollected", {}, 0, true, true},
        DueCase{"NoEarlierInform", {}, 1'000, false, true},
        DueCase{"CollectionTimeInTheFuture", {}, -60'000, true, false}),
    [](const auto& info) { return std::string(info.param.label); });

// One queueing case: the device input and the expected request IDs in queue order.
struct OrderCase {
  const char* label;
  DataCollectionInput in;
  Names wantIds;  // without the session id
};

class OrderTest : public ::testing::TestWithParam<OrderCase> {};

TEST_P(OrderTest, QueuesInOrder) {
  const auto& c = GetParam();
  auto s = session::NewSession("S1");
  QueueDataCollection(*s, c.in);
  Names want;
  // Each expected ID gets the session suffix; for example, wifi becomes wifi-S1.
  for (const auto& id : c.wantIds) want.push_back(id + "-S1");
  EXPECT_EQ(testing::queuedIds(*s), want);
  // Every queued request must be a GetParameterValues with no task ID and a non-empty
  // parameterNames array as its only argument.
  for (const auto& r : s->PendingRpcs) {
    EXPECT_EQ(r.Method, "GetParameterValues");
    EXPECT_TRUE(r.TaskID.empty());
    ASSERT_EQ(r.Args.size(), 1u) << r.ID;
    ASSERT_TRUE(r.Args["parameterNames"].is_array()) << r.ID;
    EXPECT_FALSE(r.Args["parameterNames"].empty()) << r.ID;
  }
}

// Full manufacturer string. The mesh TR-098 case shows that the short upper-case form also
// triggers the vendor request.
const std::string kHuawei = "Huawei Technologies Co., Ltd.";

// Input fields are root object, product class, manufacturer and optional WAN address. A TR-181
// root adds the two TR-098 fallback requests after wan, while a TR-098 root adds igd-pon instead
// and is the only root given the vendor request. A WAN address starting with 192. replaces wan,
// the fallbacks, wan-opt, igd-pon and ipv6 with two per-band client requests.
INSTANTIATE_TEST_SUITE_P(
    Cases, OrderTest,
    ::testing::Values(
        OrderCase{"TR181", {"Device", "HG8245", "Acme", "100.64.0.5"},
                  {"wifi", "devinfo", "wan", "wan-igd-fallback", "wifi-igd-fallback", "wan-opt", "ipv6"}},
        OrderCase{"TR098Huawei", {"InternetGatewayDevice", "BM632w", kHuawei, "100.64.1.7"},
                  {"wifi", "devinfo", "wan", "wan-opt", "igd-pon", "ipv6", "huawei-vendor"}},
        OrderCase{"TR098Other", {"InternetGatewayDevice", "X", "Acme", "100.64.1.7"},
                  {"wifi", "devinfo", "wan", "wan-opt", "igd-pon", "ipv6"}},
        OrderCase{"HuaweiOnTR181HasNoVendorRequest", {"Device", "X", kHuawei, "100.64.1.7"},
                  {"wifi", "devinfo", "wan", "wan-igd-fallback", "wifi-igd-fallback", "wan-opt", "ipv6"}},
        OrderCase{"MeshUnitTR181", {"Device", "X", "Acme", "192.168.1.20"},
                  {"wifi", "devinfo", "wifi-clients-24", "wifi-clients-5"}},
        OrderCase{"MeshUnitHuaweiTR098", {"InternetGatewayDevice", "X", "HUAWEI", "192.168.1.20"},
                  {"wifi", "devinfo", "wifi-clients-24", "wifi-clients-5", "huawei-vendor"}},
        OrderCase{"NoWanAddressIsNotMesh", {"Device", "X", "Acme", std::nullopt},
                  {"wifi", "devinfo", "wan", "wan-igd-fallback", "wifi-igd-fallback", "wan-opt", "ipv6"}},
        OrderCase{"OnlyTheFirstOctetMakesMesh", {"Device", "X", "Acme", "10.192.0.1"},
                  {"wifi", "devinfo", "wan", "wan-igd-fallback", "wifi-igd-fallback", "wan-opt", "ipv6"}},
        OrderCase{"NineteenTwentyOneIsNotMesh", {"InternetGatewayDevice", "X", "Acme", "1921.0.0.1"},
                  {"wifi", "devinfo", "wan", "wan-opt", "igd-pon", "ipv6"}}),
    [](const auto& info) { return std::string(info.param.label); });

// Maps each request ID to its parameter names; if an ID repeats, the later request's names win.
std::map<std::string, Names> namesById(const std::vector<session::PendingRpc>& rpcs) {
  std::map<std::string, Names> out;
  for (const auto& r : rpcs) out[r.ID] = r.Args["parameterNames"].get<Names>();
  return out;
}

TEST(DataCollectionNames, TR181Device) {
  auto got = namesById(DataCollectionRequests({"Device", "HG8245", "Acme", "100.64.0.5"}, "S"));
  EXPECT_EQ(got["wifi-S"], Names{"Device.WiFi."});
  EXPECT_EQ(got["devinfo-S"], (Names{"Device.DeviceInfo.UpTime", "Device.DeviceInfo.MemoryStatus.Free",
                                     "Device.DeviceInfo.MemoryStatus.Total", "Device.DeviceInfo.ProcessStatus.CPUUsage",
                                     "Device.DeviceInfo.ModelName"}));
  EXPECT_EQ(got["wan-S"], (Names{"Device.PPP.", "Device.Ethernet.Interface.", "Device.Optical.",
                                 "Device.ManagementServer.ConnectionRequestUsername",
                                 "Device.ManagementServer.ConnectionRequestPassword",
                                 "Device.ManagementServer.PeriodicInformEnable",
                                 "Device.ManagementServer.PeriodicInformInterval"}));
  // Even on a TR-181 root, both fallback requests ask for TR-098 paths.
  EXPECT_EQ(got["wan-igd-fallback-S"], Names{"InternetGatewayDevice.WANDevice."});
  EXPECT_EQ(got["wifi-igd-fallback-S"], Names{"InternetGatewayDevice.LANDevice.1.WLANConfiguration."});
  EXPECT_EQ(got["wan-opt-S"],
            (Names{"Device.DNS.Client.Server.", "Device.Routing.Router.", "Device.Hosts.", "Device.DHCPv4.Server.Pool."}));
  EXPECT_EQ(got["ipv6-S"], (Names{"Device.IP.Interface.1.IPv6Address.", "Device.IP.Interface.4.IPv6Address.",
                                  "Device.IP.Interface.7.IPv6Address.", "Device.PPP.Interface.1.IPv6CP.",
                                  "Device.PPP.Interface.3.IPv6CP.", "Device.DHCPv6.Client."}));
}

TEST(DataCollectionNames, TR098HuaweiDevice) {
  auto got = namesById(DataCollectionRequests({"InternetGatewayDevice", "BM632w", kHuawei, "100.64.1.7"}, "S"));
  EXPECT_EQ(got["wifi-S"], Names{"InternetGatewayDevice.LANDevice.1.WLANConfiguration."});
  EXPECT_EQ(got["devinfo-S"].front(), "InternetGatewayDevice.DeviceInfo.UpTime");
  EXPECT_EQ(got["devinfo-S"].size(), 5u);
  EXPECT_EQ(got["wan-S"], Names{"InternetGatewayDevice.WANDevice."});
  EXPECT_EQ(got["wan-opt-S"], (Names{"InternetGatewayDevice.LANDevice.1.LANEthernetInterfaceConfig.",
                                     "InternetGatewayDevice.LANDevice.1.Hosts.Host."}));
  // The PON request uses TR-181 paths although the root is TR-098.
  EXPECT_EQ(got["igd-pon-S"], (Names{"Device.Optical.Interface.1.RxPower", "Device.Optical.Interface.1.TxPower",
                                     "Device.Optical.Interface.1.OpticalSignalLevel", "Device.PPP.Interface.1.Stats.BytesSent",
                                     "Device.PPP.Interface.1.Stats.BytesReceived", "Device.PPP.Interface.1.Username"}));
  EXPECT_EQ(got["ipv6-S"].size(), 3u);
  EXPECT_TRUE(got["ipv6-S"][0].ends_with(".WANPPPConnection.1.X_FH_IPv6Prefix"));
  EXPECT_EQ(got["huawei-vendor-S"],
            (Names{"InternetGatewayDevice.X_HW_OpticalModule.", "InternetGatewayDevice.DeviceInfo.ModelName",
                   "InternetGatewayDevice.DeviceInfo.UpTime", "InternetGatewayDevice.DeviceInfo.MemoryStatus.Free",
                   "InternetGatewayDevice.DeviceInfo.MemoryStatus.Total",
                   "InternetGatewayDevice.DeviceInfo.ProcessStatus.CPUUsage"}));
}

// On a mesh unit, access point 1 is queried as the 2.4 GHz band and access point 2 as the 5 GHz
// band.
TEST(DataCollectionNames, MeshUnitAsksClientsPerAccessPoint) {
  auto got = namesById(DataCollectionRequests({"Device", "X", "Acme", "192.168.1.20"}, "S"));
  EXPECT_EQ(got["wifi-clients-24-S"], Names{"Device.WiFi.AccessPoint.1.AssociatedDevice."});
  EXPECT_EQ(got["wifi-clients-5-S"], Names{"Device.WiFi.AccessPoint.2.AssociatedDevice."});
}

// Product classes containing EX1 anywhere, case-sensitively, get the light WiFi list: XEX1Y
// matches, while ex141 and EX20 do not. Mesh or not, the list is the same.
TEST(DataCollectionNames, EX1ProductClassesGetTheLightWifiList) {
  const Names light = {"Device.WiFi.SSID.1.SSID",
                       "Device.WiFi.SSID.2.SSID",
                       "Device.WiFi.Radio.1.Channel",
                       "Device.WiFi.Radio.2.Channel",
                       "Device.WiFi.Radio.1.OperatingChannelBandwidth",
                       "Device.WiFi.Radio.2.OperatingChannelBandwidth",
                       "Device.WiFi.Radio.1.TransmitPower",
                       "Device.WiFi.Radio.2.TransmitPower",
                       "Device.WiFi.AccessPoint.1.AssociatedDeviceNumberOfEntries",
                       "Device.WiFi.AccessPoint.2.AssociatedDeviceNumberOfEntries"};
  struct Case {
    std::string model, productClass, wan;
    Names wantWifi;
  };
  for (const auto& c : {Case{"Device", "EX141", "100.64.0.5", light}, Case{"Device", "XEX1Y", "100.64.0.5", light},
                        Case{"Device", "EX141", "192.168.1.20", light},
                        // The light list is TR-181 names; it replaces the WiFi request of any model.
                        Case{"InternetGatewayDevice", "EX141", "100.64.0.5", light},
                        Case{"Device", "ex141", "100.64.0.5", {"Device.WiFi."}},
                        Case{"Device", "EX20", "100.64.0.5", {"Device.WiFi."}}}) {
    auto rpcs = DataCollectionRequests({c.model, c.productClass, "Acme", c.wan}, "S");
    ASSERT_FALSE(rpcs.empty());
    // The WiFi request is always queued first, so the check reads index 0 instead of searching by
    // ID.
    EXPECT_EQ(rpcs[0].ID, "wifi-S");
    EXPECT_EQ(rpcs[0].Args["parameterNames"].get<Names>(), c.wantWifi) << c.productClass << " " << c.model;
    // The TR-098 fallback still asks for the whole TR-098 WiFi tree.
    auto byId = namesById(rpcs);
    // Only non-mesh TR-181 inputs produce this fallback, so it is checked only where present.
    if (byId.count("wifi-igd-fallback-S")) {
      EXPECT_EQ(byId["wifi-igd-fallback-S"], Names{"InternetGatewayDevice.LANDevice.1.WLANConfiguration."});
    }
  }
}

// Queueing must keep existing requests in front and add the whole collection block behind them.
TEST(DataCollectionQueue, AppendsAfterEarlierRpcsInOneBlock) {
  auto s = session::NewSession("S2");
  session::PendingRpc earlier;
  earlier.ID = "inform-prov-0-S2";
  earlier.Method = "SetParameterValues";
  s->PendingRpcs.push_back(earlier);
  QueueDataCollection(*s, {"Device", "EX141", "Acme", "192.168.1.20"});
  EXPECT_EQ(testing::queuedIds(*s),
            (Names{"inform-prov-0-S2", "wifi-S2", "devinfo-S2", "wifi-clients-24-S2", "wifi-clients-5-S2"}));
  // The lock is released afterwards.
  ASSERT_TRUE(s->mu.try_lock());
  // Releases the lock taken by try_lock, so the session is not destroyed with its mutex held.
  s->mu.unlock();
  // Arguments survive a pass through JSON unchanged (the queue travels through Redis).
  const auto& args = s->PendingRpcs[1].Args;
  EXPECT_EQ(json::parse(args.dump()), args);
  // The compact dump must start with the parameterNames key and the light list in its original
  // order, so element order survives serialisation.
  EXPECT_TRUE(args.dump().starts_with(R"({"parameterNames":["Device.WiFi.SSID.1.SSID","Device.WiFi.SSID.2.SSID",)"))
      << args.dump();
}

// The prefix check is literal: the trailing dot is required, leading whitespace is not trimmed,
// and an empty or absent address is never a mesh unit.
TEST(MeshUnit, OnlyAddressesStartingWith192Dot) {
  EXPECT_TRUE(IsMeshUnit("192.168.1.20"));
  EXPECT_TRUE(IsMeshUnit("192."));
  EXPECT_FALSE(IsMeshUnit("192"));
  EXPECT_FALSE(IsMeshUnit(" 192.168.1.20"));
  EXPECT_FALSE(IsMeshUnit(""));
  EXPECT_FALSE(IsMeshUnit(std::nullopt));
}

}  // namespace
}  // namespace tallow::rpc
