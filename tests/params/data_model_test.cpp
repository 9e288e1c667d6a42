/*
 * Checks the choice between the TR-098 ("InternetGatewayDevice") and TR-181 ("Device") data models
 * and the parameter lists tied to each. GetDetailParameters, ModelPrefix and
 * GetDeviceInfoParameters treat only the exact root "InternetGatewayDevice" as TR-098 and any
 * other text as TR-181. ChooseDataModel decides from the manufacturer, the OUI and the parameter
 * names seen in an inform. It must give the same answer whether the names come as strings or as
 * objects with a Name member.
 */
#include "params/data_model.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tallow::params {
namespace {

struct Named {
  std::string Name;
};

// Copying the list into strings lets EXPECT_EQ compare and print whole lists.
std::vector<std::string> toVec(ParamList l) { return {l.begin(), l.end()}; }

TEST(DetailParameters, OnlyTheExactTR098RootSelectsTheTR098Lists) {
  const auto& tr098 = GetDetailParameters("InternetGatewayDevice");
  EXPECT_EQ(toVec(tr098.Wan), std::vector<std::string>{"InternetGatewayDevice.WANDevice."});
  EXPECT_EQ(toVec(tr098.Wifi), std::vector<std::string>{"InternetGatewayDevice.LANDevice.1.WLANConfiguration."});
  // Lower case, a trailing dot, empty text and unrelated roots all miss the exact match and so get
  // the TR-181 lists.
  for (std::string_view other : {"Device", "", "internetgatewaydevice", "InternetGatewayDevice.", "Other"}) {
    SCOPED_TRACE(std::string(other));
    const auto& p = GetDetailParameters(other);
    EXPECT_EQ(toVec(p.Wifi), std::vector<std::string>{"Device.WiFi."});
    EXPECT_EQ(p.Wan.front(), "Device.PPP.");
    EXPECT_EQ(p.IPv6.size(), 6u);
    EXPECT_EQ(ModelPrefix(other), "Device");
    EXPECT_EQ(GetDeviceInfoParameters(other).front(), "Device.DeviceInfo.UpTime");
  }
  EXPECT_EQ(ModelPrefix("InternetGatewayDevice"), "InternetGatewayDevice");
  EXPECT_EQ(GetDeviceInfoParameters("InternetGatewayDevice").back(), "InternetGatewayDevice.DeviceInfo.ModelName");
}

TEST(DetailParameters, ClientListsAreEmptyAndPartialPathsEndInADot) {
  for (std::string_view model : {"Device", "InternetGatewayDevice"}) {
    const auto& p = GetDetailParameters(model);
    EXPECT_TRUE(p.WifiClients.empty());
    // Every Wifi, Wan, WanOptional and IPv6 entry must begin with the model root and a dot, on
    // both models.
    for (ParamList l : {p.Wifi, p.Wan, p.WanOptional, p.IPv6}) {
      for (std::string_view name : l) {
        EXPECT_TRUE(name.starts_with(std::string(model) + ".")) << name;
      }
    }
  }
  // The light list names single values only: a partial path would pull the whole tree that
  // the light list exists to avoid.
  for (std::string_view name : lightWifiParams) {
    EXPECT_TRUE(name.starts_with("Device.WiFi.")) << name;
    EXPECT_FALSE(name.ends_with(".")) << name;
  }
}

struct ModelCase {
  const char* label;
  std::string manufacturer;
  std::string oui;
  std::vector<std::string> names;
  std::string_view want;
};

class ChooseDataModelTest : public ::testing::TestWithParam<ModelCase> {};

TEST_P(ChooseDataModelTest, Decides) {
  const auto& c = GetParam();
  std::vector<Named> named;
  // Wrapping each name in Named exercises the form of ChooseDataModel that reads a Name member,
  // which must agree with the plain-string form.
  for (const auto& n : c.names) named.push_back({n});
  EXPECT_EQ(ChooseDataModel(c.manufacturer, c.oui, c.names), c.want);
  EXPECT_EQ(ChooseDataModel(c.manufacturer, c.oui, named), c.want);
}

const std::vector<std::string> kTR098Names = {
    "InternetGatewayDevice.DeviceInfo.SoftwareVersion",
    "InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANPPPConnection.1.ExternalIPAddress"};

// Precedence traced by the cases: a manufacturer passing the first vendor check in any case, or an
// OUI beginning with "5091", gives Device even with TR-098 names. Next, a manufacturer passing the
// second vendor check gives InternetGatewayDevice with or without names. Otherwise only names
// under InternetGatewayDevice.WANDevice. or .LANDevice. select TR-098: a WANDevice name with no
// dot after it does not, and neither do DeviceInfo or ManagementServer names.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChooseDataModelTest,
    ::testing::Values(
        ModelCase{"TpLinkWinsOverTR098Names", "TP-LINK TECHNOLOGIES CO.", "AABBCC", kTR098Names, "Device"},
        ModelCase{"TpLinkAnyCase", "tp-link", "", kTR098Names, "Device"},
        ModelCase{"Oui5091WinsOverTR098Names", "Acme", "5091E3", kTR098Names, "Device"},
        ModelCase{"OuiPrefixIsCaseSensitiveDigitsOnly", "Acme", "A5091", kTR098Names, "InternetGatewayDevice"},
        ModelCase{"HuaweiWithoutNames", "Huawei Technologies", "202BC1", {}, "InternetGatewayDevice"},
        ModelCase{"HuaweiUpperCase", "HUAWEI", "", {"Device.DeviceInfo.SoftwareVersion"}, "InternetGatewayDevice"},
        ModelCase{"TpLinkBeforeHuawei", "tp-link huawei", "", {}, "Device"},
        ModelCase{"LanNameMakesTR098", "Acme", "", {"Device.X", "InternetGatewayDevice.LANDevice.1.Hosts.HostNumberOfEntries"},
                  "InternetGatewayDevice"},
        ModelCase{"OtherTR098NamesAloneAreTR181", "Acme", "",
                  {"InternetGatewayDevice.DeviceInfo.SoftwareVersion",
                   "InternetGatewayDevice.ManagementServer.ConnectionRequestURL"},
                  "Device"},
        ModelCase{"PrefixNeedsTheDot", "Acme", "", {"InternetGatewayDevice.WANDeviceNumberOfEntries"}, "Device"},
        ModelCase{"EmptyInform", "", "", {}, "Device"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace tallow::params
