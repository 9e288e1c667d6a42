/*
 * Unit tests for the Inform-time helpers: looking up a value by a ranked list of candidate names,
 * taking a WAN address from the connection request URL, choosing the data model root, and matching
 * event codes. Each test builds its parameter list with params and checks a single function's
 * return value against a table of cases.
 */
#include <gtest/gtest.h>

#include "rpc/inform.h"

namespace tallow::rpc {
namespace {

using soap::ParameterValueStruct;

// Gives every pair the type "xsd:string", so the cases differ only by name and value.
std::vector<ParameterValueStruct> params(std::initializer_list<std::pair<const char*, const char*>> kv) {
  std::vector<ParameterValueStruct> out;
  for (auto& [n, v] : kv) out.push_back({n, v, "xsd:string"});
  return out;
}

// The first matching candidate wins, not the first match in the list: the list holds the old name
// first, yet "new" comes back.
TEST(FindParam, FirstCandidateWinsWhateverTheListOrder) {
  auto pl = params({{"InternetGatewayDevice.DeviceInfo.SoftwareVersion", "old"},
                    {"Device.DeviceInfo.SoftwareVersion", "new"}});
  EXPECT_EQ(findParam(pl, {"Device.DeviceInfo.SoftwareVersion", "InternetGatewayDevice.DeviceInfo.SoftwareVersion"}),
            "new");
}

// A present but empty value yields an empty string, not nullopt, and a lookup whose letter case
// differs finds nothing.
TEST(FindParam, AbsentDiffersFromEmpty) {
  auto pl = params({{"Device.PPP.Interface.1.Username", ""}});
  EXPECT_EQ(findParam(pl, {"Device.PPP.Interface.1.Username"}), std::optional<std::string>(""));
  EXPECT_EQ(findParam(pl, {"Device.PPP.Interface.2.Username"}), std::nullopt);
  EXPECT_EQ(findParam(pl, {"device.ppp.interface.1.username"}), std::nullopt);
}

// Port and path are dropped and IPv6 brackets are stripped; loopback, the unspecified address, an
// empty URL and a host that fails percent-decoding all give nullopt.
TEST(WanFallback, HostOfConnectionRequestURL) {
  struct Case {
    const char* url;
    std::optional<std::string> want;
  } cases[] = {
      {"http://100.64.1.7:7547/cr", "100.64.1.7"},
      {"http://100.64.1.7/", "100.64.1.7"},
      {"http://127.0.0.1:7547/", std::nullopt},
      {"http://0.0.0.0:7547/", std::nullopt},
      {"http://[2001:db8::1]:7547/", "2001:db8::1"},
      {"http://cpe.example.net:7547", "cpe.example.net"},
      {"", std::nullopt},
      {"http://%zz/", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wanFromConnectionRequestURL(c.url), c.want) << c.url;
  }
}

// The manufacturer or an OUI prefix can force either root whatever the names say; "05091E" fails
// because the OUI has to begin with the listed text. Without such a rule, a TR-098 WAN name picks
// InternetGatewayDevice, while a list holding only TR-098 DeviceInfo still picks Device.
TEST(DataModel, Decision) {
  auto tr098 = params({{"InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANPPPConnection.1.Username", "u"}});
  auto tr098InfoOnly = params({{"InternetGatewayDevice.DeviceInfo.SoftwareVersion", "1"}});
  auto tr181 = params({{"Device.DeviceInfo.SoftwareVersion", "1"}});
  struct Case {
    const char* manufacturer;
    const char* oui;
    const std::vector<ParameterValueStruct>* params;
    const char* want;
  } cases[] = {
      {"TP-LINK TECHNOLOGIES CO.", "", &tr098, "Device"},
      {"Other", "5091E3", &tr098, "Device"},
      {"Other", "05091E", &tr098, "InternetGatewayDevice"},  // the OUI must start with it
      {"Huawei Technologies", "", &tr181, "InternetGatewayDevice"},
      {"", "", &tr098, "InternetGatewayDevice"},
      {"", "", &tr098InfoOnly, "Device"},
      {"", "", &tr181, "Device"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decideDataModel(c.manufacturer, c.oui, *c.params), c.want) << c.manufacturer << " " << c.oui;
  }
}

// The match is exact and case-sensitive.
TEST(Events, HasEventCodeIsExact) {
  std::vector<soap::EventStruct> ev{{"1 BOOT", ""}, {"4 VALUE CHANGE", ""}};
  EXPECT_TRUE(hasEventCode(ev, "1 BOOT"));
  EXPECT_FALSE(hasEventCode(ev, "0 BOOTSTRAP"));
  EXPECT_FALSE(hasEventCode(ev, "1 boot"));
}

}  // namespace
}  // namespace tallow::rpc
