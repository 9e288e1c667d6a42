/*
 * Tests the codec for a session's Redis record. serializeSession writes members in a fixed order,
 * and deserializeSession reads them back, with a clock supplying CreatedAt and LastActivity.
 * Encoding is checked byte for byte: the core members always appear, while optional ones appear
 * only when set. Decoding accepts nulls, missing members and unknown members. A wrong type or
 * unparsable text returns null and logs one WARN.
 */
#include "session/store.h"

#include <gtest/gtest.h>

#include <functional>

#include "redis/redis_test_support.h"

namespace tallow::session {
namespace {

using nlohmann::json;
using tallow::testing::LogCapture;

// A queued RPC with only the common fields set.
PendingRpc rpc(std::string id, std::string method, nlohmann::json args = nlohmann::json::object(), std::string task = {}) {
  PendingRpc r;
  r.ID = std::move(id);
  r.Method = std::move(method);
  r.Args = std::move(args);
  r.TaskID = std::move(task);
  return r;
}

// fill mutates a fresh session, and want is the exact expected JSON; name also becomes the gtest
// case name.
struct EncodeCase {
  const char* name;
  std::function<void(SessionContext&)> fill;
  const char* want;
};

class SerializeSessionTest : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(SerializeSessionTest, WritesMembersInOrderWithOmitRules) {
  // A fixed id lets the expected strings embed it literally.
  auto s = NewSession("3f2b7c4e-1d2a-4b5c-8d9e-0a1b2c3d4e5f");
  GetParam().fill(*s);
  EXPECT_EQ(serializeSession(*s), GetParam().want);
}

// Traced cases: a fresh session writes the eight core members even when empty. dataModel,
// pendingParameterUpdates, hasSnapshot and pppoeUsername appear only once set. In an RPC, taskId,
// the two flags and diagnosticType are dropped when empty or false. Keys inside args and
// pendingParameterUpdates come out sorted, whatever order they were set in. An invalid UTF-8 byte
// is replaced by the Unicode replacement character, not dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, SerializeSessionTest,
    ::testing::Values(
        EncodeCase{"FreshSessionOmitsEmptyOptionalMembers", [](SessionContext&) {},
                   R"({"sessionId":"3f2b7c4e-1d2a-4b5c-8d9e-0a1b2c3d4e5f","deviceId":"","serialNumber":"","oui":"",)"
                   R"("state":"new","pendingRpcs":[],"lastSentRpc":null,"rpcCount":0})"},
        EncodeCase{"EveryMemberAndSortedMaps",
                   [](SessionContext& s) {
                     s.DeviceID = "42";
                     s.SerialNumber = "SN\"1";
                     s.OUI = "00259E";
                     // Stored as "dataModel":"InternetGatewayDevice", per the expected string
                     // below.
                     s.DataModel = kDataModelIGD;
                     s.State = "processing";
                     s.PendingRpcs.push_back(PendingRpc{"task-1", "Download",
                                                        json{{"url", "http://fw/x.bin"}, {"fileSize", 1024}, {"a", nullptr}},
                                                        "t-9", false, false, ""});
                     s.LastSentRpc = PendingRpc{"diag-1", "GetParameterValues", json{{"names", {"A.", "B."}}}, "t-8",
                                                true, true, "ping"};
                     s.RpcCount = 7;
                     s.PendingParameterUpdates["Z.Name"] = {"z", "xsd:string"};
                     s.PendingParameterUpdates["A.Name"] = {"1", "xsd:unsignedInt"};
                     s.HasSnapshot = true;
                     s.PPPoEUsername = "user@isp";
                     s.DeviceRecord = json{{"id", 42}};  // never stored
                   },
                   R"({"sessionId":"3f2b7c4e-1d2a-4b5c-8d9e-0a1b2c3d4e5f","deviceId":"42","serialNumber":"SN\"1",)"
                   R"("oui":"00259E","dataModel":"InternetGatewayDevice","state":"processing",)"
                   R"("pendingRpcs":[{"id":"task-1","method":"Download","args":{"a":null,"fileSize":1024,)"
                   R"("url":"http://fw/x.bin"},"taskId":"t-9"}],)"
                   R"("lastSentRpc":{"id":"diag-1","method":"GetParameterValues","args":{"names":["A.","B."]},)"
                   R"("taskId":"t-8","isDiagnosticResult":true,"isDiagnosticTrigger":true,"diagnosticType":"ping"},)"
                   R"("rpcCount":7,"pendingParameterUpdates":{"A.Name":{"value":"1","type":"xsd:unsignedInt"},)"
                   R"("Z.Name":{"value":"z","type":"xsd:string"}},"hasSnapshot":true,"pppoeUsername":"user@isp"})"},
        EncodeCase{"AbsentArgsAreNull",
                   [](SessionContext& s) { s.PendingRpcs.push_back(rpc("r", "Reboot", nullptr)); },
                   R"({"sessionId":"3f2b7c4e-1d2a-4b5c-8d9e-0a1b2c3d4e5f","deviceId":"","serialNumber":"","oui":"",)"
                   R"("state":"new","pendingRpcs":[{"id":"r","method":"Reboot","args":null}],"lastSentRpc":null,"rpcCount":0})"},
        EncodeCase{"InvalidUtf8IsReplacedNotLost", [](SessionContext& s) { s.SerialNumber = "A\xff"; },
                   "{\"sessionId\":\"3f2b7c4e-1d2a-4b5c-8d9e-0a1b2c3d4e5f\",\"deviceId\":\"\",\"serialNumber\":\"A\xef\xbf\xbd\","
                   "\"oui\":\"\",\"state\":\"new\",\"pendingRpcs\":[],\"lastSentRpc\":null,\"rpcCount\":0}"}),
    [](const auto& info) { return std::string(info.param.name); });

// A full round trip restores every stored member. DeviceRecord is not stored, so it comes back
// empty, and both timestamps come from the clock passed in.
TEST(DeserializeSession, RestoresEveryStoredMember) {
  ManualClock clock;
  auto s = NewSession("3f2b7c4e-1d2a-4b5c-8d9e-0a1b2c3d4e5f");
  s->DeviceID = "42";
  s->SerialNumber = "SN1";
  s->OUI = "00259E";
  s->DataModel = kDataModelDevice;
  s->State = "processing";
  s->PendingRpcs.push_back(PendingRpc{"task-1", "Download", json{{"fileSize", 1024}}, "t-9", false, false, ""});
  s->PendingRpcs.push_back(PendingRpc{"p-1", "SetParameterValues", json::object(), "", false, true, "ping"});
  s->LastSentRpc = PendingRpc{"diag-1", "GetParameterValues", json{{"names", {"A."}}}, "t-8", true, false, "ping"};
  s->RpcCount = 7;
  s->PendingParameterUpdates["A.Name"] = {"1", "xsd:unsignedInt"};
  s->HasSnapshot = true;
  s->PPPoEUsername = "user@isp";

  auto r = deserializeSession(serializeSession(*s), clock);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->SessionID, s->SessionID);
  EXPECT_EQ(r->DeviceID, "42");
  EXPECT_EQ(r->SerialNumber, "SN1");
  EXPECT_EQ(r->OUI, "00259E");
  EXPECT_EQ(r->DataModel, "Device");
  EXPECT_EQ(r->State, "processing");
  ASSERT_EQ(r->PendingRpcs.size(), 2u);
  EXPECT_EQ(r->PendingRpcs[0].TaskID, "t-9");
  EXPECT_EQ(r->PendingRpcs[0].Args["fileSize"], 1024);
  EXPECT_TRUE(r->PendingRpcs[1].IsDiagnosticTrigger);
  EXPECT_EQ(r->PendingRpcs[1].DiagnosticType, "ping");
  ASSERT_TRUE(r->LastSentRpc);
  EXPECT_EQ(r->LastSentRpc->ID, "diag-1");
  EXPECT_TRUE(r->LastSentRpc->IsDiagnosticResult);
  EXPECT_EQ(r->LastSentRpc->Args, (json{{"names", {"A."}}}));
  EXPECT_EQ(r->RpcCount, 7);
  EXPECT_EQ(r->PendingParameterUpdates, s->PendingParameterUpdates);
  EXPECT_TRUE(r->HasSnapshot);
  EXPECT_EQ(r->PPPoEUsername, "user@isp");
  EXPECT_EQ(r->CreatedAt, clock.now());
  EXPECT_EQ(r->LastActivity(), clock.now());
  EXPECT_TRUE(r->DeviceRecord.empty());
}

// The one-argument form also decodes. A null member gives the field's default, unknown members are
// ignored, and none of this is logged.
TEST(DeserializeSession, AcceptsNullsMissingAndUnknownMembers) {
  LogCapture logs;
  auto r = deserializeSession(
      R"({"sessionId":"s","state":"informed","pendingRpcs":null,"lastSentRpc":null,"rpcCount":null,)"
      R"("future":{"x":1},"pendingRpcs2":5,"hasSnapshot":null})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->SessionID, "s");
  EXPECT_EQ(r->State, "informed");
  EXPECT_TRUE(r->PendingRpcs.empty());
  EXPECT_FALSE(r->LastSentRpc);
  EXPECT_EQ(r->RpcCount, 0);
  EXPECT_FALSE(r->HasSnapshot);
  EXPECT_TRUE(logs.lines().empty());

  // A float in args stays a float and is not narrowed to an integer, even with a whole value such
  // as 1024.0.
  auto floats = deserializeSession(R"({"pendingRpcs":[{"id":"d","method":"Download","args":{"fileSize":1024.0}}]})");
  ASSERT_TRUE(floats);
  EXPECT_TRUE(floats->PendingRpcs[0].Args["fileSize"].is_number_float());
  EXPECT_EQ(floats->PendingRpcs[0].Args["fileSize"].get<double>(), 1024.0);
}

class UndecodableRecordTest : public ::testing::TestWithParam<const char*> {};

// Each rejected input gives null plus exactly one WARN whose error text is non-empty.
TEST_P(UndecodableRecordTest, IsAWarnAndAMiss) {
  LogCapture logs;
  EXPECT_EQ(deserializeSession(GetParam()), nullptr);
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "WARN");
  EXPECT_EQ(lines[0]["msg"], "failed to deserialize session from redis");
  EXPECT_FALSE(lines[0]["error"].get<std::string>().empty());
}

// The rejected inputs are: empty, unparsable or truncated text; a top level that is not an object;
// a numeric sessionId; pendingRpcs not an array or holding a non-object; array args; a string
// lastSentRpc; an rpcCount that is a string or non-integer; a string hasSnapshot; and
// pendingParameterUpdates that is an array or holds a non-string value.
INSTANTIATE_TEST_SUITE_P(Records, UndecodableRecordTest,
                         ::testing::Values("", "not json", R"({"sessionId":"s")", "null", "[]", R"("text")",
                                           R"({"sessionId":7})", R"({"pendingRpcs":{}})", R"({"pendingRpcs":[1]})",
                                           R"({"pendingRpcs":[{"args":[1,2]}]})", R"({"lastSentRpc":"x"})",
                                           R"({"rpcCount":"3"})", R"({"rpcCount":2.5})", R"({"hasSnapshot":"true"})",
                                           R"({"pendingParameterUpdates":[]})",
                                           R"({"pendingParameterUpdates":{"A":{"value":1}}})"));

}  // namespace
}  // namespace tallow::session
