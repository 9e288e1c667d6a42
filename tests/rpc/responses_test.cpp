// CPE answer handling that needs no database: task attribution, the stored fault texts, the
// conversion of parameters, and every path on which nothing may reach the task table (no
// pool is open in this test, so any database call would throw).
#include "rpc/responses.h"

#include <gtest/gtest.h>

#include <string>

#include "rpc/responses_support.h"
#include "soap/message.h"

namespace tallow::rpc {
namespace {

using nlohmann::json;
using testing::LogCapture;

// Builds the RPC that a test records as the last one sent. Only TaskID varies between callers, and
// an empty taskId stands for an RPC that belongs to no task.
session::PendingRpc sentRpc(std::string taskId) {
  session::PendingRpc rpc;
  rpc.ID = "rpc-1";
  rpc.Method = "Reboot";
  rpc.TaskID = std::move(taskId);
  return rpc;
}

// Wraps a method name and a raw XML body as a CWMP message. The id defaults to "42" and is passed
// explicitly only where a test checks that the reply echoes it, as with "tc-77" below.
soap::CwmpMessage message(std::string_view name, std::string_view body, std::string id = "42") {
  soap::CwmpMessage m;
  m.MethodName = std::string(name);
  m.MethodBody = body;
  m.ID = std::move(id);
  return m;
}

// Only code 9005 keeps the message unchanged. Every other code, including 0 and negatives, is
// prefixed as "[code] ". For example, 9001 with an empty message gives "[9001] ", so the trailing
// space stays even when there is no text.
TEST(FaultTaskError, InvalidParameterKeepsMessageAloneOthersCarryTheCode) {
  struct Case {
    std::int64_t code;
    std::string msg;
    std::string want;
  };
  const Case cases[] = {
      {9005, "Invalid parameter name", "Invalid parameter name"},
      {9002, "Internal error", "[9002] Internal error"},
      {9001, "", "[9001] "},
      {0, "odd", "[0] odd"},
      {-1, "negative", "[-1] negative"},
  };
  // The code is streamed into the assertion so that a failure shows which row broke.
  for (const auto& c : cases) EXPECT_EQ(faultTaskError(c.code, c.msg), c.want) << c.code;
}

TEST(FindTaskIdForResponse, ComesFromTheLastSentRpcOnly) {
  session::SessionContext sess;
  // With no LastSentRpc at all, the result is the same empty string as for a sent RPC with an
  // empty TaskID. Callers therefore see "" as "no task" in both cases.
  EXPECT_EQ(findTaskIdForResponse(sess), "");
  sess.LastSentRpc = sentRpc("");
  EXPECT_EQ(findTaskIdForResponse(sess), "");
  sess.LastSentRpc = sentRpc("task-7");
  // A queued RPC with another task does not matter: only the one that was sent.
  sess.PendingRpcs.push_back(sentRpc("task-8"));
  // The result is task-7 even though task-8 is queued behind it.
  EXPECT_EQ(findTaskIdForResponse(sess), "task-7");
}

// The input contains a repeated name and an empty value. The conversion must neither merge the
// duplicates nor drop the empty one: element i maps field by field to output i.
TEST(SoapToSessionParams, CopiesEveryFieldInOrder) {
  std::vector<soap::ParameterValueStruct> in{
      {"Device.B", "2", "xsd:unsignedInt"}, {"Device.A", "", "xsd:string"}, {"Device.B", "3", "xsd:int"}};
  auto out = soapToSessionParams(in);
  ASSERT_EQ(out.size(), in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    EXPECT_EQ(out[i], (session::ParameterValueStruct{in[i].Name, in[i].Value, in[i].Type})) << i;
  }
  // An empty input gives an empty output.
  EXPECT_TRUE(soapToSessionParams({}).empty());
}

TEST(GpnTaskResult, ListsNameAndWritableInOrder) {
  // Each pair becomes an object with "name" and "writable", in input order. An empty input gives
  // an empty JSON array, not null.
  auto r = gpnTaskResult({{"Device.X.", true}, {"Device.X.Y", false}});
  EXPECT_EQ(r, json::parse(R"([{"name":"Device.X.","writable":true},{"name":"Device.X.Y","writable":false}])"));
  EXPECT_EQ(gpnTaskResult({}), json::array());
}

// Answers that must not touch any task: without a task id, or that do not parse.
struct NoTaskCase {
  // Used by the instantiation lambda as the test-name suffix, so it must be a valid gtest
  // identifier.
  const char* name;
  const char* method;
  const char* body;
  const char* taskId;  // of the last sent RPC
  const char* wantMsg;  // a line that must be logged
};

class AnswerWithoutTaskWrite : public ::testing::TestWithParam<NoTaskCase> {};

// Runs each answer through HandleCpeAnswer with no pool open. EXPECT_NO_THROW is what shows that
// no task lookup or write was attempted.
TEST_P(AnswerWithoutTaskWrite, IsLoggedAndLeavesTasksAlone) {
  const auto& c = GetParam();
  LogCapture logs;
  session::SessionContext sess;
  sess.SerialNumber = "SN1";
  sess.DeviceID = "dev-1";
  sess.LastSentRpc = sentRpc(c.taskId);
  std::string body = c.body;
  EXPECT_NO_THROW(HandleCpeAnswer(sess, message(c.method, body)));
  auto line = logs.find(c.wantMsg);
  ASSERT_TRUE(line) << "missing log line " << c.wantMsg;
  // Every path, whether a parse failure or "received", must log the session serial.
  EXPECT_EQ((*line)["serial"], "SN1");
  // None of these answers may leave parameter values behind for the device.
  EXPECT_TRUE(sess.PendingParameterUpdates.empty());
}

// There are two kinds of case. Well-formed answers whose sent RPC has an empty task id must log
// "received". Truncated or unclosed bodies whose sent RPC has task id "task-1" must fail parsing
// before any task is looked up.
const NoTaskCase kNoTaskCases[] = {
    {"RebootNoTask", "RebootResponse", "<cwmp:RebootResponse/>", "", "RebootResponse received"},
    {"FactoryResetNoTask", "FactoryResetResponse", "<FactoryResetResponse/>", "", "FactoryResetResponse received"},
    {"AddObjectNoTask", "AddObjectResponse",
     "<AddObjectResponse><InstanceNumber>3</InstanceNumber><Status>0</Status></AddObjectResponse>", "",
     "AddObjectResponse received"},
    {"AddObjectUnparsable", "AddObjectResponse", "<AddObjectResponse><Status>0</AddObjectResponse>", "task-1",
     "failed to parse AddObjectResponse"},
    {"DeleteObjectUnparsable", "DeleteObjectResponse", "<DeleteObjectResponse>", "task-1",
     "failed to parse DeleteObjectResponse"},
    {"GpnNoTask", "GetParameterNamesResponse", "<GetParameterNamesResponse/>", "",
     "GetParameterNamesResponse received"},
    {"GpvUnparsable", "GetParameterValuesResponse", "<GetParameterValuesResponse><ParameterList>", "task-1",
     "failed to parse GPVResponse"},
    {"SpvUnparsable", "SetParameterValuesResponse", "<SetParameterValuesResponse><Status>", "task-1",
     "failed to parse SPVResponse"},
    {"SpvNoTask", "SetParameterValuesResponse",
     "<SetParameterValuesResponse><Status>0</Status></SetParameterValuesResponse>", "",
     "SetParameterValuesResponse received"},
    {"FaultUnparsable", "Fault", "<Fault><faultcode>", "task-1", "failed to parse Fault"},
    {"FaultNoTask", "Fault",
     "<SOAP-ENV:Fault><faultcode>Client</faultcode><faultstring>CWMP fault</faultstring><detail><cwmp:Fault>"
     "<FaultCode>9002</FaultCode><FaultString>Internal error</FaultString></cwmp:Fault></detail></SOAP-ENV:Fault>",
     "", "CPE Fault received"},
};

// Turns each case's name field into the test name, e.g.
// Answers/AnswerWithoutTaskWrite.RebootNoTask.
INSTANTIATE_TEST_SUITE_P(Answers, AnswerWithoutTaskWrite, ::testing::ValuesIn(kNoTaskCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The fault carries two texts: the SOAP faultstring "SOAP text" and an empty CWMP FaultString. The
// assertions below show that faultMsg takes the SOAP one.
TEST(HandleFault, LogsCodeMessageAndTaskInOrderAnd9005Note) {
  LogCapture logs;
  session::SessionContext sess;
  sess.SerialNumber = "SN9";
  std::string body =
      "<Fault><faultcode>Client</faultcode><faultstring>SOAP text</faultstring><detail><Fault>"
      "<FaultCode>9005</FaultCode><FaultString></FaultString></Fault></detail></Fault>";
  handleFault(sess, message("Fault", body));
  auto line = logs.find("CPE Fault received");
  ASSERT_TRUE(line);
  EXPECT_EQ((*line)["level"], "WARN");
  // attrKeys checks both which attributes are present and their order. taskId is logged as ""
  // because no RPC was recorded as sent.
  EXPECT_EQ(LogCapture::attrKeys(*line), (std::vector<std::string>{"serial", "faultCode", "faultMsg", "taskId"}));
  EXPECT_EQ((*line)["faultCode"], 9005);
  EXPECT_EQ((*line)["faultMsg"], "SOAP text");
  EXPECT_EQ((*line)["taskId"], "");
  // Code 9005 adds a second, INFO-level line on top of the WARN fault line.
  auto note = logs.find("Fault 9005 - invalid parameter, skipping and continuing");
  ASSERT_TRUE(note);
  EXPECT_EQ((*note)["level"], "INFO");
}

// The GPV answer belongs to no task, yet its values are still queued per parameter name. The XML
// gives no type, and the stored type is "xsd:string".
TEST(HandleCpeAnswer, GpvWithoutTaskKeepsValuesForTheDevice) {
  session::SessionContext sess;
  sess.DeviceID = "dev-1";
  std::string body =
      "<cwmp:GetParameterValuesResponse xmlns:cwmp=\"urn:dslforum-org:cwmp-1-0\"><ParameterList>"
      "<ParameterValueStruct><Name>Device.DeviceInfo.UpTime</Name><Value>12</Value></ParameterValueStruct>"
      "</ParameterList></cwmp:GetParameterValuesResponse>";
  HandleCpeAnswer(sess, message("GetParameterValuesResponse", body));
  ASSERT_EQ(sess.PendingParameterUpdates.count("Device.DeviceInfo.UpTime"), 1u);
  EXPECT_EQ(sess.PendingParameterUpdates["Device.DeviceInfo.UpTime"], (session::ParameterUpdate{"12", "xsd:string"}));
}

TEST(HandleTransferComplete, AnswersWithoutTouchingTasksWhenNoTaskCanMatch) {
  struct Case {
    const char* name;
    const char* deviceId;
    const char* commandKey;
  };
  const Case cases[] = {{"no device", "", "fw-1"}, {"empty command key", "dev-1", ""}};
  for (const auto& c : cases) {
    // The capture and session are created fresh on each iteration, so log lines from the first
    // case cannot satisfy the second.
    LogCapture logs;
    session::SessionContext sess;
    sess.DeviceID = c.deviceId;
    sess.SerialNumber = "SN2";
    std::string body = std::string("<cwmp:TransferComplete><CommandKey>") + c.commandKey +
                       "</CommandKey><FaultStruct><FaultCode>0</FaultCode><FaultString></FaultString></FaultStruct>"
                       "<StartTime>2025-01-01T00:00:00Z</StartTime><CompleteTime>2025-01-01T00:01:00Z</CompleteTime>"
                       "</cwmp:TransferComplete>";
    std::optional<std::string> answer;
    // Neither case may throw, since no pool is open. The reply must still be produced and must
    // carry the incoming id "tc-77".
    EXPECT_NO_THROW(answer = HandleTransferComplete(sess, message("TransferComplete", body, "tc-77"))) << c.name;
    ASSERT_TRUE(answer) << c.name;
    EXPECT_NE(answer->find("TransferCompleteResponse"), std::string::npos) << c.name;
    EXPECT_NE(answer->find("tc-77"), std::string::npos) << c.name;
    // find matches the whole message exactly, so this is the log line for the incoming message.
    auto line = logs.find("TransferComplete");
    ASSERT_TRUE(line) << c.name;
    EXPECT_EQ(LogCapture::attrKeys(*line),
              (std::vector<std::string>{"serial", "commandKey", "faultCode", "faultString"}));
  }
}

// A parse failure returns nullopt instead of a reply, and a failure line is logged.
TEST(HandleTransferComplete, UnparsableMessageGetsNoResponse) {
  LogCapture logs;
  session::SessionContext sess;
  sess.DeviceID = "dev-1";
  // A fault code that is not a number fails the whole message.
  std::string body =
      "<TransferComplete><CommandKey>k</CommandKey><FaultStruct><FaultCode>x</FaultCode></FaultStruct>"
      "</TransferComplete>";
  EXPECT_EQ(HandleTransferComplete(sess, message("TransferComplete", body)), std::nullopt);
  EXPECT_TRUE(logs.find("failed to parse TransferComplete"));
}

}  // namespace
}  // namespace tallow::rpc
