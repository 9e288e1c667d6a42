// Inform-time provisioning and data collection on the real binary: what a session queues on
// its own, in order, for a first contact and for a device already on schedule.
#include <gtest/gtest.h>

#include "e2e/cwmp_fixture.h"

namespace tallow::e2e {
namespace {

// The queued request ids without their session suffix, in order.
std::vector<std::string> idPrefixes(const std::vector<ServerRpc>& rpcs, const std::string& sessionId) {
  std::vector<std::string> out;
  for (const auto& r : rpcs) {
    std::string id = r.id;
    const std::string suffix = "-" + sessionId;
    if (id.size() > suffix.size() && id.compare(id.size() - suffix.size(), suffix.size(), suffix) == 0) {
      id.resize(id.size() - suffix.size());
    }
    out.push_back(id);
  }
  return out;
}

class Provisioning : public CwmpSession {
 protected:
  std::vector<std::string> runSession(const InformSpec& cpeInfo, std::vector<ServerRpc>* rpcs = nullptr) {
    auto c = cpe();
    HttpReply inform = c->post(informEnvelope(cpeInfo));
    EXPECT_EQ(inform.status, 200) << daemon_->transcript();
    const std::string sid = c->sessionCookie();
    auto got = drainSession(*c, c->post(""));
    if (rpcs) *rpcs = got;
    return idPrefixes(got, sid);
  }
};

TEST_F(Provisioning, FirstContactGetsIntervalThenCollectionInOrder) {
  startDaemon({{"REDIS_URL", std::nullopt}});
  std::vector<ServerRpc> rpcs;
  auto ids = runSession(huaweiTr098("PROV-HW-1"), &rpcs);
  std::vector<std::string> want = {"inform-prov-0", "inform-prov-1", "inform-prov-2", "wifi", "devinfo", "wan",
                                   "wan-opt",       "igd-pon",       "ipv6",          "huawei-vendor"};
  // Lists the data model has none of are left out; the order of the rest is fixed.
  std::vector<std::string> filtered;
  for (const auto& w : want) {
    if (std::find(ids.begin(), ids.end(), w) != ids.end()) filtered.push_back(w);
  }
  EXPECT_EQ(ids, filtered);
  ASSERT_GE(ids.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + 6),
            (std::vector<std::string>{"inform-prov-0", "inform-prov-1", "inform-prov-2", "wifi", "devinfo", "wan"}));
  EXPECT_EQ(ids.back(), "huawei-vendor");
  // The interval write carries the default 300 s as an unsigned int on the TR-098 path.
  EXPECT_NE(rpcs[1].body.find("InternetGatewayDevice.ManagementServer.PeriodicInformInterval"), std::string::npos);
  EXPECT_NE(rpcs[1].body.find("xsd:unsignedInt\">300<"), std::string::npos) << rpcs[1].body;
  EXPECT_NE(rpcs[0].body.find(">1<"), std::string::npos) << rpcs[0].body;  // PeriodicInformEnable on TR-098
  EXPECT_TRUE(daemon_->waitForLog("Auto-provisioning inform interval + CR credentials", 2s, [](const auto& j) {
    return j.value("currentInterval", "") == "<nil>" && j.value("desiredInterval", 0) == 300;
  })) << daemon_->transcript();
}

TEST_F(Provisioning, DeviceReportingTheDesiredIntervalGetsNoIntervalWrite) {
  sql("INSERT INTO settings (key, value) VALUES ('cwmp_inform_interval', '600')");
  startDaemon({{"REDIS_URL", std::nullopt}});
  InformSpec cpeInfo = huaweiTr098("PROV-HW-2");
  cpeInfo.params.push_back({"InternetGatewayDevice.ManagementServer.PeriodicInformInterval", "600", "xsd:unsignedInt"});
  auto ids = runSession(cpeInfo);
  EXPECT_TRUE(std::find(ids.begin(), ids.end(), "inform-prov-0") == ids.end()) << ::testing::PrintToString(ids);
  EXPECT_EQ(ids.front(), "wifi");  // collection is still due on a bootstrap

  // Reporting another value than the operator's setting is steered.
  InformSpec off = huaweiTr098("PROV-HW-3");
  off.params.push_back({"InternetGatewayDevice.ManagementServer.PeriodicInformInterval", "300", "xsd:unsignedInt"});
  std::vector<ServerRpc> rpcs;
  auto ids2 = runSession(off, &rpcs);
  ASSERT_FALSE(ids2.empty());
  EXPECT_EQ(ids2.front(), "inform-prov-0");
  EXPECT_NE(rpcs[1].body.find(">600<"), std::string::npos) << rpcs[1].body;
}

TEST_F(Provisioning, CredentialsOnlyWhenTheSettingIsExactlyTrue) {
  struct Case {
    const char* setting;
    bool want;
  } cases[] = {{"true", true}, {"TRUE", false}, {"1", false}};
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.setting);
    sql("DELETE FROM settings");
    sqlp("INSERT INTO settings (key, value) VALUES ('automation_provision_cr_credentials', $1), "
         "('cr_password', 'cr-secret'), ('cr_username', 'cr-user')",
         std::string(tc.setting));
    startDaemon({{"REDIS_URL", std::nullopt}});
    std::vector<ServerRpc> rpcs;
    auto ids = runSession(huaweiTr098("PROV-CR-" + std::to_string(n++)), &rpcs);
    auto it = std::find(ids.begin(), ids.end(), "auto-provision");
    EXPECT_EQ(it != ids.end(), tc.want) << ::testing::PrintToString(ids);
    if (tc.want && it != ids.end()) {
      EXPECT_EQ(it - ids.begin(), 3);  // right after the three interval writes
      const std::string& body = rpcs[static_cast<std::size_t>(it - ids.begin())].body;
      auto pw = body.find("ConnectionRequestPassword");
      auto user = body.find("ConnectionRequestUsername");
      EXPECT_LT(pw, user);  // password first
      EXPECT_NE(body.find(">cr-secret<"), std::string::npos);
      EXPECT_NE(body.find(">cr-user<"), std::string::npos);
    }
    daemon_->signal(SIGTERM);
    daemon_->waitExit();
  }
}

}  // namespace
}  // namespace tallow::e2e
