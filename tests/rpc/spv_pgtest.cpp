// GetParameterValues and SetParameterValues answers against a real task table: ordinary tasks
// complete with their results, a diagnostic trigger is acknowledged in the payload, a queued
// read keeps the task open, and a diagnostic read leaves its task running.
#include <gtest/gtest.h>

#include <string>

#include "rpc/gpv.h"
#include "rpc/responses_pgsupport.h"
#include "rpc/responses_support.h"
#include "rpc/spv.h"

namespace tallow::rpc {
namespace {

using nlohmann::json;
using testing::LogCapture;
using testing::TaskDbTest;

// Uses deviceId, insertTask and readTask from TaskDbTest, so every task below is a real row that
// the handlers update.
class GpvSpv : public TaskDbTest {
 protected:
  // Each call gets a fresh RPC id. trigger marks the SPV that starts a diagnostic. read marks the
  // GPV that fetches diagnostic results, and it always comes with DiagnosticType "ping".
  session::PendingRpc rpc(const std::string& method, const std::string& taskId, bool trigger = false,
                          bool read = false) {
    session::PendingRpc r;
    r.ID = provisioning::newRpcId();
    r.Method = method;
    r.TaskID = taskId;
    r.IsDiagnosticTrigger = trigger;
    r.IsDiagnosticResult = read;
    if (read) r.DiagnosticType = "ping";
    return r;
  }
  // Resets the device id and serial on each call, then returns the single member session. State
  // such as PendingParameterUpdates therefore carries across loop iterations.
  session::SessionContext& session() {
    sess.DeviceID = deviceId;
    sess.SerialNumber = "SN-GS";
    return sess;
  }
  session::SessionContext sess;
};

TEST_F(GpvSpv, GpvCompletesOrdinaryTaskWithReportedValues) {
  struct Case {
    const char* name;
    SessionParams params;
    json want;
  };
  // In the second case Device.A appears twice. The stored result maps each name to its value only,
  // with types dropped, and the later "2" replaces "1".
  const Case cases[] = {
      {"empty answer", {}, json::object()},
      {"repeated name keeps last",
       {{"Device.A", "1", "xsd:int"}, {"Device.WiFi.SSID.1.SSID", "home", "xsd:string"}, {"Device.A", "2", "xsd:int"}},
       json{{"Device.A", "2"}, {"Device.WiFi.SSID.1.SSID", "home"}}},
  };
  for (const auto& c : cases) {
    // Each case inserts its own in-progress task, so each completion is read back from a separate
    // row.
    auto task = insertTask("get_parameter_values", json{{"parameterNames", {"Device."}}}, 0, "in_progress");
    auto& s = session();
    s.LastSentRpc = rpc("GetParameterValues", task);
    auto r = HandleGPVResponse(s, c.params, task);
    ASSERT_TRUE(r) << c.name;
    auto row = readTask(task);
    EXPECT_EQ(row.status, "completed") << c.name;
    ASSERT_TRUE(row.result) << c.name;
    // The result is a flat name-to-value object. An empty answer stores {} rather than leaving the
    // result null.
    EXPECT_EQ(*row.result, c.want) << c.name;
  }
}

TEST_F(GpvSpv, DiagnosticReadLeavesTaskRunning) {
  // The task is already marked _triggered, as it would be after the trigger SPV was acknowledged
  // in an earlier session.
  auto task = insertTask("diagnostic", json{{"diagnosticType", "ping"}, {"_triggered", true}}, 0, "in_progress");
  auto& s = session();
  s.LastSentRpc = rpc("GetParameterValues", task, false, true);
  SessionParams params{{"Device.IP.Diagnostics.IPPing.DiagnosticsState", "Complete", "xsd:string"},
                       {"Device.IP.Diagnostics.IPPing.SuccessCount", "4", "xsd:unsignedInt"}};
  ASSERT_TRUE(HandleGPVResponse(s, params, task));
  auto row = readTask(task);
  // A read flagged as a diagnostic result neither completes the task nor stores a result on it.
  EXPECT_EQ(row.status, "in_progress");
  EXPECT_FALSE(row.result);
  // The values are still kept for the device record.
  EXPECT_EQ(s.PendingParameterUpdates.size(), 2u);
}

TEST_F(GpvSpv, SpvCompletesOrdinaryTaskWithStatus) {
  // Status 1 completes the task just as 0 does. The status is stored as {"status": n} rather than
  // treated as a failure.
  for (std::int64_t status : {0, 1}) {
    auto task = insertTask("set_parameter_values", json::object(), 0, "in_progress");
    auto& s = session();
    s.LastSentRpc = rpc("SetParameterValues", task);
    ASSERT_TRUE(HandleSPVResponse(s, status, task));
    auto row = readTask(task);
    EXPECT_EQ(row.status, "completed");
    EXPECT_EQ(row.result, json({{"status", status}}));
  }
}

TEST_F(GpvSpv, SpvTriggerSetsTriggeredFlagAndKeepsStatus) {
  LogCapture logs;
  // The payload starts with _triggered false. After the acknowledgement, the stored payload must
  // equal this one with only that flag turned true, and every other key kept.
  json payload{{"diagnosticType", "ping"}, {"host", "8.8.8.8"}, {"_triggered", false}};
  auto task = insertTask("diagnostic", payload, 0, "in_progress");
  auto& s = session();
  s.LastSentRpc = rpc("SetParameterValues", task, true);
  ASSERT_TRUE(HandleSPVResponse(s, 0, task));
  auto row = readTask(task);
  EXPECT_EQ(row.status, "in_progress");
  EXPECT_FALSE(row.result);
  payload["_triggered"] = true;
  EXPECT_EQ(row.payload, payload);
  auto received = logs.find("SetParameterValuesResponse received");
  ASSERT_TRUE(received);
  // The log attributes must appear in exactly this order, with isDiagTrigger last.
  EXPECT_EQ(LogCapture::attrKeys(*received),
            (std::vector<std::string>{"serial", "status", "taskId", "isDiagTrigger"}));
  EXPECT_EQ((*received)["isDiagTrigger"], true);
  EXPECT_TRUE(logs.find("diagnostic SPV acknowledged, _triggered flag set; results will be read in next session"));
}

TEST_F(GpvSpv, SpvTriggerOnNullPayloadWritesFlagAlone) {
  // When the stored payload is JSON null, the handler writes an object holding only the flag.
  auto task = insertTask("diagnostic", json(nullptr), 0, "in_progress");
  auto& s = session();
  s.LastSentRpc = rpc("SetParameterValues", task, true);
  ASSERT_TRUE(HandleSPVResponse(s, 0, task));
  EXPECT_EQ(readTask(task).payload, json({{"_triggered", true}}));
}

// A fresh id that was never inserted has no row. For a trigger, the handler still succeeds: it
// logs a warning carrying taskId and error, and skips the acknowledgement line.
TEST_F(GpvSpv, SpvTriggerForVanishedTaskOnlyWarns) {
  LogCapture logs;
  auto missing = provisioning::newRpcId();
  auto& s = session();
  s.LastSentRpc = rpc("SetParameterValues", missing, true);
  EXPECT_TRUE(HandleSPVResponse(s, 0, missing));
  auto warn = logs.find("failed to find task for diagnostic trigger");
  ASSERT_TRUE(warn);
  EXPECT_EQ(LogCapture::attrKeys(*warn), (std::vector<std::string>{"taskId", "error"}));
  EXPECT_FALSE(logs.find("diagnostic SPV acknowledged, _triggered flag set; results will be read in next session"));
}

TEST_F(GpvSpv, SpvWithQueuedReadOfSameTaskLeavesTask) {
  LogCapture logs;
  auto task = insertTask("diagnostic", json{{"diagnosticType", "ping"}}, 0, "in_progress");
  auto& s = session();
  // The sent SPV carries no trigger flag. Only the queued diagnostic read for the same task makes
  // the handler leave the task open.
  s.LastSentRpc = rpc("SetParameterValues", task);  // not flagged as a trigger
  s.PendingRpcs.push_back(rpc("GetParameterValues", task, false, true));
  ASSERT_TRUE(HandleSPVResponse(s, 0, task));
  auto row = readTask(task);
  EXPECT_EQ(row.status, "in_progress");
  EXPECT_FALSE(row.result);
  EXPECT_TRUE(logs.find("diagnostic SPV acknowledged, GPV result read queued"));
}

// Unlike the trigger case, an ordinary SPV for a missing row returns an error. rfind with position
// 0 checks that the message starts with "update task status: ".
TEST_F(GpvSpv, SpvUpdateFailureIsReturned) {
  auto missing = provisioning::newRpcId();
  auto& s = session();
  s.LastSentRpc = rpc("SetParameterValues", missing);
  auto r = HandleSPVResponse(s, 0, missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("update task status: ", 0), 0u) << r.error().message;
}

}  // namespace
}  // namespace tallow::rpc
