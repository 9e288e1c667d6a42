// GetParameterValues handling without a database: routing to the collectors, the values kept
// for the device, diagnostic reads, and the result object of an ordinary task.
#include "rpc/gpv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rpc/responses_support.h"

namespace tallow::rpc {
namespace {

using nlohmann::json;
using testing::LogCapture;

// Every entry gets the same value "v" and type "xsd:string", so the routing cases differ only by
// name.
SessionParams named(std::initializer_list<const char*> names) {
  SessionParams out;
  for (const char* n : names) out.push_back({n, "v", "xsd:string"});
  return out;
}

// The cases pin down what counts as a match. "Device.WiFiX" fails while "Device.WiFi.SSID..."
// passes, so the bare word is not enough. Of the DeviceInfo names, only UpTime and ModelName count
// as WAN. Lower-case "wifi" and "ppp" match nothing, so the check is case-sensitive.
TEST(RoutingTests, MatchNameSubstringsOnly) {
  struct Case {
    const char* name;
    SessionParams params;
    bool wifi;
    bool wan;
  };
  const Case cases[] = {
      {"empty", {}, false, false},
      {"tr181 wifi", named({"Device.WiFi.SSID.1.SSID"}), true, false},
      {"tr098 wlan", named({"InternetGatewayDevice.LANDevice.1.WLANConfiguration.1.SSID"}), true, false},
      {"wifi without dot", named({"Device.WiFiX"}), false, false},
      {"ppp", named({"Device.PPP.Interface.1.Username"}), false, true},
      {"dns", named({"Device.DNS.Client.Server.1.DNSServer"}), false, true},
      {"routing", named({"Device.Routing.Router.1."}), false, true},
      {"optical", named({"Device.Optical.Interface.1.RxPower"}), false, true},
      {"wan ppp", named({"InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANPPPConnection.1.Uptime"}),
       false, true},
      {"wan ip", named({"X.WANIPConnection.1.ExternalIPAddress"}), false, true},
      {"wan device", named({"X.WANDevice.1.WANCommonInterfaceConfig.WANAccessType"}), false, true},
      {"vendor hw", named({"InternetGatewayDevice.X_HW_Something"}), false, true},
      {"vendor datacom", named({"Device.X_DATACOM_Thing"}), false, true},
      {"uptime", named({"Device.DeviceInfo.UpTime"}), false, true},
      {"model", named({"Device.DeviceInfo.ModelName"}), false, true},
      {"other deviceinfo", named({"Device.DeviceInfo.SoftwareVersion"}), false, false},
      {"case matters", named({"Device.wifi.SSID", "Device.ppp.Interface"}), false, false},
      {"both", named({"Device.ManagementServer.URL", "Device.WiFi.Radio.1.Channel", "Device.DeviceInfo.UpTime"}),
       true, true},
  };
  // The two predicates are independent: one list can satisfy both, as the "both" case shows, and a
  // name that matches neither is simply ignored.
  for (const auto& c : cases) {
    EXPECT_EQ(hasWifiParams(c.params), c.wifi) << c.name;
    EXPECT_EQ(hasWanParams(c.params), c.wan) << c.name;
  }
  // Values are never looked at.
  SessionParams byValue{{"Device.X", "Device.WiFi.PPP.", "xsd:string"}};
  EXPECT_FALSE(hasWifiParams(byValue));
  EXPECT_FALSE(hasWanParams(byValue));
}

// "A" appears twice, and the later "2" replaces "1". An empty value stays as "" rather than being
// dropped, types do not appear in the result, and no parameters give an empty object rather than
// null.
TEST(GpvTaskResult, MapsNamesToValueTextsLastWins) {
  SessionParams p{{"A", "1", "xsd:int"}, {"B", "", "xsd:string"}, {"A", "2", "xsd:int"}};
  EXPECT_EQ(gpvTaskResult(p), json({{"A", "2"}, {"B", ""}}));
  EXPECT_EQ(gpvTaskResult({}), json::object());
}

// Records which stage ran, in order.
struct Recorder {
  // Each stage appends its name, so the vector shows which stages ran and in what order.
  std::vector<std::string> calls;
  // Holds the task id the diagnostic stage was given, to check it receives the caller's taskId.
  std::string judgedTask;
  // Both collectors return the same collectorResult, so passing one failure makes WiFi and WAN
  // fail together. The lambdas capture this, so the Recorder must outlive the call that uses the
  // stages.
  GpvStages stages(Result<void> collectorResult = ok(), Result<void> judgeResult = ok()) {
    GpvStages s;
    s.processWifi = [this, collectorResult](session::SessionContext&, const SessionParams&) {
      calls.push_back("wifi");
      return collectorResult;
    };
    s.processWan = [this, collectorResult](session::SessionContext&, const SessionParams&) {
      calls.push_back("wan");
      return collectorResult;
    };
    s.diagnosticResult = [this, judgeResult](session::SessionContext&, const SessionParams&, const std::string& t) {
      calls.push_back("diagnostic");
      judgedTask = t;
      return judgeResult;
    };
    return s;
  }
};

// Method is always GetParameterValues; only a diagnostic read gets a DiagnosticType ("ping"),
// matching the flag.
session::PendingRpc lastSent(std::string taskId, bool diagnosticRead) {
  session::PendingRpc rpc;
  rpc.ID = "r";
  rpc.Method = "GetParameterValues";
  rpc.TaskID = std::move(taskId);
  rpc.IsDiagnosticResult = diagnosticRead;
  rpc.DiagnosticType = diagnosticRead ? "ping" : "";
  return rpc;
}

// Two UpTime entries, "10" then "11", show that later values overwrite earlier ones in the stored
// updates; the WiFi and UpTime names make both collectors eligible.
const SessionParams kMixed{{"Device.WiFi.SSID.1.SSID", "home", "xsd:string"},
                           {"Device.DeviceInfo.UpTime", "10", "xsd:unsignedInt"},
                           {"Device.DeviceInfo.UpTime", "11", "xsd:unsignedInt"}};

// No DeviceID is set, so the handler succeeds, stores nothing and runs no stage; it only logs. The
// count of 3 is the raw number of entries, including the duplicate.
TEST(HandleGPVResponse, WithoutDeviceOnlyLogs) {
  LogCapture logs;
  session::SessionContext sess;
  sess.SerialNumber = "SN";
  sess.LastSentRpc = lastSent("task-1", false);
  Recorder rec;
  EXPECT_TRUE(HandleGPVResponse(sess, kMixed, "task-1", rec.stages()));
  EXPECT_TRUE(sess.PendingParameterUpdates.empty());
  EXPECT_TRUE(rec.calls.empty());
  auto line = logs.find("GetParameterValuesResponse received");
  ASSERT_TRUE(line);
  // The log line carries exactly these three attributes, in this order.
  EXPECT_EQ(LogCapture::attrKeys(*line), (std::vector<std::string>{"serial", "count", "taskId"}));
  EXPECT_EQ((*line)["count"], 3);
  EXPECT_EQ((*line)["taskId"], "task-1");
}

TEST(HandleGPVResponse, RoutesAndKeepsValuesByWhatWasAsked) {
  struct Case {
    const char* name;
    const char* taskId;
    bool lastSentIsDiagnosticRead;
    std::vector<std::string> wantCalls;
  };
  const Case cases[] = {
      // No task: collectors run, WiFi first; nothing to complete, so no database.
      {"automatic read", "", false, {"wifi", "wan"}},
      // A diagnostic flag without a task is an ordinary answer.
      {"flag without task", "", true, {"wifi", "wan"}},
      // A diagnostic read goes to the judge alone, even with WiFi names in it.
      {"diagnostic read", "task-9", true, {"diagnostic"}},
  };
  // Each case starts from a fresh session seeded with "Device.Other", to show the answer merges
  // into the pending updates instead of replacing them.
  for (const auto& c : cases) {
    session::SessionContext sess;
    sess.DeviceID = "dev-1";
    sess.PendingParameterUpdates["Device.Other"] = {"x", "xsd:string"};
    sess.LastSentRpc = lastSent(c.taskId, c.lastSentIsDiagnosticRead);
    Recorder rec;
    EXPECT_TRUE(HandleGPVResponse(sess, kMixed, c.taskId, rec.stages())) << c.name;
    EXPECT_EQ(rec.calls, c.wantCalls) << c.name;
    // Three updates: the seeded "Device.Other", plus the SSID, plus UpTime with its duplicate
    // collapsed into one.
    EXPECT_EQ(sess.PendingParameterUpdates.size(), 3u) << c.name;
    EXPECT_EQ(sess.PendingParameterUpdates["Device.DeviceInfo.UpTime"],
              (session::ParameterUpdate{"11", "xsd:unsignedInt"}))
        << c.name;
    EXPECT_EQ(sess.PendingParameterUpdates["Device.Other"], (session::ParameterUpdate{"x", "xsd:string"})) << c.name;
    // The task id is only checked in the case where the diagnostic stage runs.
    if (c.wantCalls == std::vector<std::string>{"diagnostic"}) {
      EXPECT_EQ(rec.judgedTask, c.taskId);
    }
  }
}

// A collector failure is logged at WARN with its error text while the other collector still runs
// and the handler succeeds; a diagnostic-stage failure becomes the handler's own error instead.
TEST(HandleGPVResponse, CollectorFailuresAreLoggedJudgeFailuresReturned) {
  {
    LogCapture logs;
    session::SessionContext sess;
    sess.DeviceID = "dev-1";
    Recorder rec;
    // fail("boom") goes to both collectors; no task id is passed, so no diagnostic stage is
    // involved.
    auto r = HandleGPVResponse(sess, kMixed, "", rec.stages(fail("boom")));
    EXPECT_TRUE(r);
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"wifi", "wan"}));
    auto wifi = logs.find("failed to process WiFi parameters");
    auto wan = logs.find("failed to process WAN parameters");
    ASSERT_TRUE(wifi && wan);
    EXPECT_EQ((*wifi)["error"], "boom");
    EXPECT_EQ((*wan)["level"], "WARN");
  }
  {
    session::SessionContext sess;
    sess.DeviceID = "dev-1";
    sess.LastSentRpc = lastSent("task-2", true);
    Recorder rec;
    // The collectors succeed and only the diagnostic stage fails, with the last sent RPC marked as
    // a diagnostic read for the same task.
    auto r = HandleGPVResponse(sess, kMixed, "task-2", rec.stages(ok(), fail("judge failed")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "judge failed");
  }
}

// A default GpvStages has no stage set, and each missing stage is skipped rather than called.
TEST(HandleGPVResponse, MissingStagesAreSkipped) {
  // Without a judge the read is kept as values and the task is not touched (no pool is open
  // here, so a task write would throw).
  session::SessionContext sess;
  sess.DeviceID = "dev-1";
  sess.LastSentRpc = lastSent("task-3", true);
  Result<void> r;
  EXPECT_NO_THROW(r = HandleGPVResponse(sess, kMixed, "task-3", GpvStages{}));
  EXPECT_TRUE(r);
  // Two updates, the SSID and the collapsed UpTime, because this session was not seeded; the
  // diagnostic read is still kept as values.
  EXPECT_EQ(sess.PendingParameterUpdates.size(), 2u);
}

}  // namespace
}  // namespace tallow::rpc
