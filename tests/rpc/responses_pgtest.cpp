// CPE answers against a real task table: the status, result and error text each answer
// leaves on its task, the TransferComplete found by command key, and the batch recount.
#include "rpc/responses.h"

#include <gtest/gtest.h>

#include <string>

#include "rpc/responses_pgsupport.h"
#include "rpc/responses_support.h"
#include "soap/message.h"

namespace tallow::rpc {
namespace {

using nlohmann::json;
using testing::LogCapture;
using testing::TaskDbTest;

// The id defaults to "cpe-1"; TransferComplete tests pass their own id to check that it is echoed
// in the reply.
soap::CwmpMessage message(std::string_view name, std::string_view body, std::string id = "cpe-1") {
  soap::CwmpMessage m;
  m.MethodName = std::string(name);
  m.MethodBody = body;
  m.ID = std::move(id);
  return m;
}

// Gives each test a session whose LastSentRpc it can point at any task through sent().
class Answers : public TaskDbTest {
 protected:
  // A session whose last sent RPC belongs to taskId.
  void sent(const std::string& method, const std::string& taskId) {
    // The device and serial are set again on every call, so a test can call sent() several times
    // on the same session.
    sess.DeviceID = deviceId;
    sess.SerialNumber = "SN-ANS";
    session::PendingRpc rpc;
    rpc.ID = provisioning::newRpcId();
    rpc.Method = method;
    rpc.TaskID = taskId;
    sess.LastSentRpc = rpc;
  }
  session::SessionContext sess;
};

// One answer that should complete its task, with the JSON result expected on the task row.
struct CompletingCase {
  const char* name;
  const char* taskType;
  const char* method;  // the answer's method name
  const char* body;
  const char* wantResult;
};

// A parameterised version of the Answers fixture, fed by kCompleting.
class CompletingAnswer : public Answers, public ::testing::WithParamInterface<CompletingCase> {};

// Two in_progress tasks of the same type, the other one 5 s older. Only the task named by the last
// sent RPC completes, so the handler follows its TaskID, not queue order. The sent method
// "Whatever" shows the method name does not matter.
TEST_P(CompletingAnswer, CompletesTheTaskOfTheLastSentRpcWithItsResult) {
  const auto& c = GetParam();
  auto task = insertTask(c.taskType, json::object(), 0, "in_progress");
  auto other = insertTask(c.taskType, json::object(), 5, "in_progress");
  sent("Whatever", task);
  std::string body = c.body;
  HandleCpeAnswer(sess, message(c.method, body));

  auto row = readTask(task);
  EXPECT_EQ(row.status, "completed");
  ASSERT_TRUE(row.result);
  // The result is compared as parsed JSON, so key order and spacing in wantResult do not matter.
  EXPECT_EQ(*row.result, json::parse(c.wantResult));
  EXPECT_TRUE(row.completed);
  EXPECT_FALSE(row.errorMessage);
  // The older task, which comes first in the queue, must stay in_progress.
  EXPECT_EQ(readTask(other).status, "in_progress");
}

// The bodies come with and without the cwmp: prefix. Writable 0/1 become booleans, and status
// values and instance numbers become JSON numbers. SetParameterValues status " 1 " is read as 1
// despite the spaces. An unparsable GetParameterNames body still completes, with an empty list,
// and GetParameterValues values stay strings.
const CompletingCase kCompleting[] = {
    {"Reboot", "reboot", "RebootResponse", "<cwmp:RebootResponse/>", R"({"status":"reboot_accepted"})"},
    {"FactoryReset", "factory_reset", "FactoryResetResponse", "<cwmp:FactoryResetResponse></cwmp:FactoryResetResponse>",
     R"({"status":"factory_reset_accepted"})"},
    {"AddObject", "add_object", "AddObjectResponse",
     "<cwmp:AddObjectResponse><InstanceNumber>3</InstanceNumber><Status>0</Status></cwmp:AddObjectResponse>",
     R"({"instanceNumber":3,"status":0})"},
    {"AddObjectStatus1", "add_object", "AddObjectResponse",
     "<AddObjectResponse><InstanceNumber>12</InstanceNumber><Status>1</Status></AddObjectResponse>",
     R"({"instanceNumber":12,"status":1})"},
    {"DeleteObject", "delete_object", "DeleteObjectResponse",
     "<cwmp:DeleteObjectResponse><Status>1</Status></cwmp:DeleteObjectResponse>", R"({"status":1})"},
    {"GetParameterNames", "get_parameter_names", "GetParameterNamesResponse",
     "<cwmp:GetParameterNamesResponse><ParameterList>"
     "<ParameterInfoStruct><Name>Device.WiFi.</Name><Writable>0</Writable></ParameterInfoStruct>"
     "<ParameterInfoStruct><Name>Device.WiFi.SSID.1.SSID</Name><Writable>1</Writable></ParameterInfoStruct>"
     "</ParameterList></cwmp:GetParameterNamesResponse>",
     R"({"parameters":[{"name":"Device.WiFi.","writable":false},{"name":"Device.WiFi.SSID.1.SSID","writable":true}]})"},
    {"GetParameterNamesUnparsable", "get_parameter_names", "GetParameterNamesResponse",
     "<GetParameterNamesResponse><ParameterList>", R"({"parameters":[]})"},
    {"GetParameterValues", "get_parameter_values", "GetParameterValuesResponse",
     "<cwmp:GetParameterValuesResponse><ParameterList>"
     "<ParameterValueStruct><Name>Device.DeviceInfo.SoftwareVersion</Name><Value>1.2</Value></ParameterValueStruct>"
     "<ParameterValueStruct><Name>Device.ManagementServer.PeriodicInformInterval</Name><Value>300</Value>"
     "</ParameterValueStruct></ParameterList></cwmp:GetParameterValuesResponse>",
     R"({"Device.DeviceInfo.SoftwareVersion":"1.2","Device.ManagementServer.PeriodicInformInterval":"300"})"},
    {"SetParameterValues", "set_parameter_values", "SetParameterValuesResponse",
     "<cwmp:SetParameterValuesResponse><Status> 1 </Status></cwmp:SetParameterValuesResponse>", R"({"status":1})"},
};

// Each instance is named after its case, so a failure shows which answer broke.
INSTANTIATE_TEST_SUITE_P(Answers, CompletingAnswer, ::testing::ValuesIn(kCompleting),
                         [](const auto& info) { return std::string(info.param.name); });

struct FaultCase {
  const char* name;
  const char* code;
  const char* cwmpString;
  const char* wantError;
};

class FaultAnswer : public Answers, public ::testing::WithParamInterface<FaultCase> {};

// The body wraps a CWMP fault inside a SOAP fault. The task ends failed with the fault text, no
// result and completed_at set.
TEST_P(FaultAnswer, FailsTheTaskWithTheFaultText) {
  const auto& c = GetParam();
  auto task = insertTask("set_parameter_values", json::object(), 0, "in_progress");
  sent("SetParameterValues", task);
  // The SOAP faultstring is always "CWMP fault", so the fallback case can be recognised by that
  // text.
  std::string body = std::string("<soap:Fault><faultcode>Client</faultcode><faultstring>CWMP fault</faultstring>"
                                 "<detail><cwmp:Fault><FaultCode>") +
                     c.code + "</FaultCode><FaultString>" + c.cwmpString +
                     "</FaultString></cwmp:Fault></detail></soap:Fault>";
  HandleCpeAnswer(sess, message("Fault", body));
  auto row = readTask(task);
  EXPECT_EQ(row.status, "failed");
  EXPECT_EQ(row.errorMessage, c.wantError);
  EXPECT_FALSE(row.result);
  EXPECT_TRUE(row.completed);
}

// Code 9005 keeps the CWMP text bare, while 9002 gets a "[9002] " prefix. A code that is not a
// number is shown as "[0] ", as in "[0] weird".
const FaultCase kFaults[] = {
    {"InvalidParameter9005", "9005", "Invalid parameter name", "Invalid parameter name"},
    // An empty CWMP fault string falls back to the SOAP faultstring.
    {"InvalidParameterSoapText", "9005", "", "CWMP fault"},
    {"Internal9002", "9002", "Internal error", "[9002] Internal error"},
    {"NotANumber", "abc", "weird", "[0] weird"},
};

INSTANTIATE_TEST_SUITE_P(Faults, FaultAnswer, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// With an empty TaskID, a fault changes no task, so the in_progress reboot task is left as it was.
TEST_F(Answers, FaultWithoutTaskChangesNoTask) {
  auto task = insertTask("reboot", json::object(), 0, "in_progress");
  sent("GetParameterValues", "");  // the server's own RPC
  std::string body =
      "<Fault><faultcode>Client</faultcode><faultstring>x</faultstring><detail><Fault><FaultCode>9002</FaultCode>"
      "<FaultString>Internal error</FaultString></Fault></detail></Fault>";
  HandleCpeAnswer(sess, message("Fault", body));
  auto row = readTask(task);
  EXPECT_EQ(row.status, "in_progress");
  EXPECT_FALSE(row.errorMessage);
}

// Each answer type logs its own WARN message when its task update fails, with an error that
// contains "update task status: ".
TEST_F(Answers, FailedTaskUpdateIsLoggedPerMethod) {
  struct Case {
    const char* method;
    const char* body;
    const char* wantLog;
  };
  const Case cases[] = {
      {"RebootResponse", "<RebootResponse/>", "failed to update reboot task"},
      {"FactoryResetResponse", "<FactoryResetResponse/>", "failed to update factory_reset task"},
      {"AddObjectResponse", "<AddObjectResponse><InstanceNumber>1</InstanceNumber><Status>0</Status></AddObjectResponse>",
       "failed to update add_object task"},
      {"DeleteObjectResponse", "<DeleteObjectResponse><Status>0</Status></DeleteObjectResponse>",
       "failed to update delete_object task"},
      {"GetParameterNamesResponse", "<GetParameterNamesResponse/>", "failed to update GPN task"},
      {"GetParameterValuesResponse", "<GetParameterValuesResponse/>", "failed to update task status after GPV"},
      {"SetParameterValuesResponse", "<SetParameterValuesResponse><Status>0</Status></SetParameterValuesResponse>",
       "HandleSPVResponse error"},
      {"Fault",
       "<Fault><detail><Fault><FaultCode>9002</FaultCode><FaultString>e</FaultString></Fault></detail></Fault>",
       "failed to update task status for fault"},
  };
  // A fresh id matches no row, so every handler's task update fails.
  const std::string missing = provisioning::newRpcId();  // no task has this id
  for (const auto& c : cases) {
    // A new capture for each case, so find sees only the lines from this answer.
    LogCapture logs;
    sent("X", missing);
    std::string body = c.body;
    HandleCpeAnswer(sess, message(c.method, body));
    auto line = logs.find(c.wantLog);
    ASSERT_TRUE(line) << c.method;
    EXPECT_EQ((*line)["level"], "WARN") << c.method;
    EXPECT_NE((*line)["error"].get<std::string>().find("update task status: "), std::string::npos) << c.method;
  }
}

// The batch counters follow each of its tasks as it ends. The batch stays in_progress until both
// tasks have ended, then becomes completed even though one of them failed.
TEST_F(Answers, BatchIsRecountedAsItsTasksEnd) {
  auto batch = insertBatch();
  // Both tasks belong to the batch; the first is older (10 s against 5 s).
  auto first = insertTask("reboot", json::object(), 10, "in_progress", batch);
  auto second = insertTask("reboot", json::object(), 5, "in_progress", batch);

  sent("Reboot", first);
  HandleCpeAnswer(sess, message("RebootResponse", "<RebootResponse/>"));
  // After one success: 1 completed, 0 failed, batch still in_progress.
  auto b = readBatch(batch);
  EXPECT_EQ(b.completed, 1);
  EXPECT_EQ(b.failed, 0);
  EXPECT_EQ(b.status, "in_progress");

  sent("Reboot", second);
  std::string fault =
      "<Fault><detail><Fault><FaultCode>9001</FaultCode><FaultString>Request denied</FaultString></Fault></detail>"
      "</Fault>";
  HandleCpeAnswer(sess, message("Fault", fault));
  b = readBatch(batch);
  EXPECT_EQ(b.completed, 1);
  EXPECT_EQ(b.failed, 1);
  EXPECT_EQ(b.status, "completed");
}

class TransferCompleteTest : public Answers {
 protected:
  // Builds a TransferComplete with the given command key, fault code and text, plus fixed start
  // and complete times that appear in a successful result.
  std::string transferComplete(const std::string& key, const std::string& code, const std::string& text) {
    return "<cwmp:TransferComplete><CommandKey>" + key + "</CommandKey><FaultStruct><FaultCode>" + code +
           "</FaultCode><FaultString>" + text +
           "</FaultString></FaultStruct><StartTime>2025-05-04T10:00:00Z</StartTime>"
           "<CompleteTime>2025-05-04T10:02:00Z</CompleteTime></cwmp:TransferComplete>";
  }
};

// On success the result holds the command key and both times; on failure there is no result and
// the error is "[code] text", 9005 included. The reboot task named by the last sent RPC must stay
// in_progress.
TEST_F(TransferCompleteTest, FindsTheDownloadByCommandKeyNotByLastSentRpc) {
  struct Case {
    const char* name;
    const char* code;
    const char* text;
    const char* wantStatus;
    const char* wantResult;  // nullptr: none
    const char* wantError;   // nullptr: none
    const char* wantLog;
  };
  const Case cases[] = {
      {"success", "0", "", "completed",
       R"({"commandKey":"fw-%K","startTime":"2025-05-04T10:00:00Z","completeTime":"2025-05-04T10:02:00Z"})", nullptr,
       "Download task completed"},
      {"failure", "9010", "Download failed", "failed", nullptr, "[9010] Download failed", "Download task failed"},
      // 9005 is not special for a transfer.
      {"failure 9005", "9005", "bad", "failed", nullptr, "[9005] bad", "Download task failed"},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    std::string key = std::string("fw-") + c.name;
    auto task = insertTask("download", json{{"commandKey", key}, {"url", "http://x/fw.bin"}}, 0, "in_progress");
    // A reboot task was the last RPC sent: it must not be touched.
    auto unrelated = insertTask("reboot", json::object(), 0, "in_progress");
    sent("Reboot", unrelated);
    std::string body = transferComplete(key, c.code, c.text);
    // The message id is "tc-" plus the key, so the reply can be checked to echo it.
    auto answer = HandleTransferComplete(sess, message("TransferComplete", body, "tc-" + key));
    ASSERT_TRUE(answer) << c.name;
    EXPECT_NE(answer->find("TransferCompleteResponse"), std::string::npos);
    EXPECT_NE(answer->find("tc-" + key), std::string::npos);

    auto row = readTask(task);
    EXPECT_EQ(row.status, c.wantStatus) << c.name;
    EXPECT_TRUE(row.completed) << c.name;
    if (c.wantResult) {
      std::string want = c.wantResult;
      // Replaces the five-character "fw-%K" placeholder with this case's key.
      want.replace(want.find("fw-%K"), 5, key);
      ASSERT_TRUE(row.result) << c.name;
      EXPECT_EQ(*row.result, json::parse(want)) << c.name;
    } else {
      EXPECT_FALSE(row.result) << c.name;
    }
    if (c.wantError) {
      EXPECT_EQ(row.errorMessage, c.wantError) << c.name;
    } else {
      EXPECT_FALSE(row.errorMessage) << c.name;
    }
    EXPECT_TRUE(logs.find(c.wantLog)) << c.name;
    EXPECT_EQ(readTask(unrelated).status, "in_progress") << c.name;
  }
}

// A download matches only when its command key, device and in_progress status all fit. Otherwise
// the answer still succeeds, the task is left alone, and a DEBUG line is logged with the
// attributes commandKey and error.
TEST_F(TransferCompleteTest, UnmatchedCommandKeyIsAnsweredAndChangesNoTask) {
  struct Case {
    const char* name;
    std::string taskKey;
    std::string taskStatus;
    bool otherDevice;
    std::string tcKey;
  };
  const Case cases[] = {
      {"unknown key", "fw-a", "in_progress", false, "fw-unknown"},
      {"download still pending", "fw-b", "pending", false, "fw-b"},
      {"another device's download", "fw-c", "in_progress", true, "fw-c"},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    std::optional<std::string> device;
    if (c.otherDevice) device = insertDevice();
    // In the other-device case the task is attached to a new device; otherwise nullopt makes
    // insertTask use the fixture's device.
    auto task = insertTask("download", json{{"commandKey", c.taskKey}}, 0, c.taskStatus, std::nullopt, device);
    sent("Download", task);  // even the last sent RPC's own task is not used
    std::string body = transferComplete(c.tcKey, "0", "");
    auto answer = HandleTransferComplete(sess, message("TransferComplete", body));
    EXPECT_TRUE(answer) << c.name;
    auto row = readTask(task);
    // The status stays as it was inserted, pending or in_progress.
    EXPECT_EQ(row.status, c.taskStatus) << c.name;
    EXPECT_FALSE(row.result) << c.name;
    auto line = logs.find("no matching download task for TransferComplete");
    ASSERT_TRUE(line) << c.name;
    EXPECT_EQ((*line)["level"], "DEBUG");
    EXPECT_EQ(LogCapture::attrKeys(*line), (std::vector<std::string>{"commandKey", "error"}));
  }
}

}  // namespace
}  // namespace tallow::rpc
