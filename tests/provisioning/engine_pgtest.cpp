// The pending-task loader against a real task table: the type table, the statuses, one
// diagnostic per call, the read of a triggered diagnostic in a later session, and the speed
// test that has nowhere to download from.
#include "provisioning/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

#include "rpc/responses_pgsupport.h"
#include "rpc/responses_support.h"
#include "rpc/spv.h"

namespace tallow::provisioning {
namespace {

using nlohmann::json;
using testing::LogCapture;
using testing::TaskDbTest;
using testing::isUuidV4;


// Clears the speed-test variables for one test and restores them afterwards.
class SpeedtestEnv {
 public:
  // Saves each variable's current value, or its absence, in the order of kNames and then unsets
  // it. A test therefore starts with no speed-test server configured, whatever the outer
  // environment holds.
  SpeedtestEnv() {
    for (const char* n : kNames) {
      const char* v = std::getenv(n);
      saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(n);
    }
  }
  // Walks kNames by index and relies on saved_ holding one entry per name, pushed in the same
  // order by the constructor. A variable that was set gets its old value back. One that was absent
  // is unset again, which also drops anything set() put there.
  ~SpeedtestEnv() {
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
      if (saved_[i]) setenv(kNames[i], saved_[i]->c_str(), 1);
      else unsetenv(kNames[i]);
    }
  }
  // The third argument 1 overwrites an existing value. The destructor still restores the state
  // captured at construction, not this value.
  void set(const char* name, const char* value) { setenv(name, value, 1); }

 private:
  // Either variable being set is what lets a speedtest diagnostic be triggered rather than failed,
  // as the two speed-test tests below show.
  static constexpr const char* kNames[] = {"CWMP_SPEEDTEST_IP", "SPEEDTEST_DOWNLOAD_URL"};
  std::vector<std::optional<std::string>> saved_;
};

// TaskDbTest supplies deviceId and the insertTask, readTask, insertBatch and readBatch helpers
// used by every test here.
class Loader : public TaskDbTest {
 protected:
  // Fills the shared sess with the fixture's device and the given data model and returns a
  // reference. Edits made through the returned session are what queue() later reads. A second call
  // reuses and refills the same object.
  session::SessionContext& session(const char* dataModel = session::kDataModelDevice) {
    sess.DeviceID = deviceId;
    sess.SerialNumber = "SN-LOAD";
    sess.DataModel = dataModel;
    return sess;
  }
  // Copies the pending queue into a vector so tests can index and size it as a plain sequence.
  std::vector<session::PendingRpc> queue() const { return {sess.PendingRpcs.begin(), sess.PendingRpcs.end()}; }
  session::SessionContext sess;
};

// A context with no DeviceID succeeds without queuing anything, even though a pending reboot task
// exists in the table.
TEST_F(Loader, SessionWithoutDeviceQueuesNothing) {
  insertTask("reboot", json::object());
  session::SessionContext empty;
  ASSERT_TRUE(LoadPendingTasks(empty));
  EXPECT_TRUE(empty.PendingRpcs.empty());
}

TEST_F(Loader, EveryPlainTypeBecomesItsMethodOldestFirst) {
  struct Case {
    const char* type;
    const char* method;
    json payload;
  };
  const Case cases[] = {
      {"reboot", "Reboot", json{{"commandKey", "rb-1"}}},
      {"download", "Download",
       json{{"commandKey", "fw-1"}, {"fileType", "1 Firmware Upgrade Image"}, {"url", "http://acs/fw.bin"},
            {"fileSize", 1048576}, {"delaySeconds", "5"}}},
      {"add_object", "AddObject", json{{"objectName", "Device.NAT.PortMapping."}, {"parameterKey", "k"}}},
      {"delete_object", "DeleteObject", json{{"objectName", "Device.NAT.PortMapping.3."}}},
      {"factory_reset", "FactoryReset", json::object()},
      {"get_parameter_names", "GetParameterNames", json{{"parameterPath", "Device.WiFi."}, {"nextLevel", true}}},
      {"get_parameter_values", "GetParameterValues", json{{"parameterNames", {"Device.DeviceInfo."}}}},
      {"set_parameter_values", "SetParameterValues",
       json{{"parameterList", {{{"name", "Device.X"}, {"value", "1"}, {"type", "xsd:boolean"}}}},
            {"parameterKey", ""}}},
  };
  std::vector<std::string> ids;
  // Ages count down from 100 to 93 for the eight cases and 92 for the unknown type. The first case
  // is therefore the oldest, so a queue in case order shows tasks are taken oldest first.
  int age = 100;
  for (const auto& c : cases) ids.push_back(insertTask(c.type, c.payload, age--));
  // A type with no RPC method is neither queued nor moved out of pending.
  auto unknown = insertTask("reprogram", json::object(), age--);

  auto& s = session();
  // An RPC already queued before loading. The loader must append after it, not replace or reorder
  // it.
  session::PendingRpc existing;
  existing.ID = "inform-prov-1";
  existing.Method = "SetParameterValues";
  s.PendingRpcs.push_back(existing);

  ASSERT_TRUE(LoadPendingTasks(s));
  auto q = queue();
  // Eight task RPCs plus the one already queued; the unknown type adds nothing.
  ASSERT_EQ(q.size(), std::size(cases) + 1);
  EXPECT_EQ(q[0].ID, "inform-prov-1");  // appended after what was queued
  std::set<std::string> rpcIds;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& rpc = q[i + 1];
    EXPECT_EQ(rpc.Method, cases[i].method) << cases[i].type;
    EXPECT_EQ(rpc.TaskID, ids[i]) << cases[i].type;
    EXPECT_EQ(rpc.Args, cases[i].payload) << cases[i].type;
    EXPECT_TRUE(isUuidV4(rpc.ID)) << rpc.ID;
    EXPECT_FALSE(rpc.IsDiagnosticTrigger || rpc.IsDiagnosticResult);
    rpcIds.insert(rpc.ID);
    auto row = readTask(ids[i]);
    EXPECT_EQ(row.status, "in_progress") << cases[i].type;
    // A taken task is marked in_progress but not completed; completion is left to the response
    // handling.
    EXPECT_FALSE(row.completed);
  }
  // One distinct id per case, so no two queued RPCs share an id.
  EXPECT_EQ(rpcIds.size(), std::size(cases));
  EXPECT_EQ(readTask(unknown).status, "pending");

  // Taken once: a second Inform finds nothing left to queue.
  session::SessionContext again;
  again.DeviceID = deviceId;
  ASSERT_TRUE(LoadPendingTasks(again));
  EXPECT_TRUE(again.PendingRpcs.empty());
}

// A JSON null payload reaches the RPC as an empty object, not as null, and the task is still
// taken.
TEST_F(Loader, NullPayloadGivesEmptyArguments) {
  auto id = insertTask("reboot", json(nullptr));
  auto& s = session();
  ASSERT_TRUE(LoadPendingTasks(s));
  ASSERT_EQ(s.PendingRpcs.size(), 1u);
  EXPECT_EQ(s.PendingRpcs[0].Args, json::object());
  EXPECT_EQ(readTask(id).status, "in_progress");
}

// The trigger's parameter list depends on the session's data model. The Device model gets three
// parameters; the IGD model gets four, led by a fixed WAN Interface path.
TEST_F(Loader, PingTriggerListsTheDataModelsParameters) {
  struct Case {
    const char* dataModel;
    json wantList;
  };
  const Case cases[] = {
      {session::kDataModelDevice,
       json::parse(R"([
         {"name":"Device.IP.Diagnostics.IPPing.Host","value":"8.8.8.8","type":"xsd:string"},
         {"name":"Device.IP.Diagnostics.IPPing.NumberOfRepetitions","value":"4","type":"xsd:unsignedInt"},
         {"name":"Device.IP.Diagnostics.IPPing.DiagnosticsState","value":"Requested","type":"xsd:string"}])")},
      {session::kDataModelIGD,
       json::parse(R"([
         {"name":"InternetGatewayDevice.IPPingDiagnostics.Interface",
          "value":"InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANPPPConnection.1","type":"xsd:string"},
         {"name":"InternetGatewayDevice.IPPingDiagnostics.Host","value":"8.8.8.8","type":"xsd:string"},
         {"name":"InternetGatewayDevice.IPPingDiagnostics.NumberOfRepetitions","value":"4","type":"xsd:unsignedInt"},
         {"name":"InternetGatewayDevice.IPPingDiagnostics.DiagnosticsState","value":"Requested","type":"xsd:string"}])")},
  };
  for (const auto& c : cases) {
    // Each case gets a new device, so it starts without the task the previous case left
    // in_progress.
    deviceId = insertDevice();
    LogCapture logs;
    auto id = insertTask("diagnostic", json{{"diagnosticType", "ping"}, {"host", "8.8.8.8"}});
    session::SessionContext s;
    s.DeviceID = deviceId;
    s.DataModel = c.dataModel;
    ASSERT_TRUE(LoadPendingTasks(s));
    ASSERT_EQ(s.PendingRpcs.size(), 1u) << c.dataModel;
    const auto& rpc = s.PendingRpcs[0];
    EXPECT_EQ(rpc.Method, "SetParameterValues");
    EXPECT_EQ(rpc.TaskID, id);
    EXPECT_TRUE(rpc.IsDiagnosticTrigger);
    EXPECT_FALSE(rpc.IsDiagnosticResult);
    EXPECT_EQ(rpc.Args, json({{"parameterList", c.wantList}, {"parameterKey", ""}})) << c.dataModel;
    EXPECT_EQ(readTask(id).status, "in_progress");
    auto line = logs.find("diagnostic SPV queued");
    ASSERT_TRUE(line);
    // The log line carries exactly these attribute keys, in this order.
    EXPECT_EQ(LogCapture::attrKeys(*line), (std::vector<std::string>{"taskId", "diagType", "host"}));
    EXPECT_EQ((*line)["diagType"], "ping");
    EXPECT_EQ((*line)["host"], "8.8.8.8");
  }
}

TEST_F(Loader, OneDiagnosticPerCallAndNoReadWhenOneWasTriggered) {
  LogCapture logs;
  // The fourth argument is the task's status; these two are pending, and older (age 30) wins over
  // newer (age 20).
  auto older = insertTask("diagnostic", json{{"diagnosticType", "traceroute"}, {"host", "a"}}, 30);
  auto newer = insertTask("diagnostic", json{{"diagnosticType", "ping"}, {"host", "b"}}, 20);
  // Already triggered, in progress and oldest of all (age 40). It is still not read, because the
  // trigger for older used this call's one diagnostic.
  auto triggered =
      insertTask("diagnostic", json{{"diagnosticType", "ping"}, {"_triggered", true}}, 40, "in_progress");
  auto& s = session();
  ASSERT_TRUE(LoadPendingTasks(s));
  ASSERT_EQ(s.PendingRpcs.size(), 1u);
  EXPECT_EQ(s.PendingRpcs[0].TaskID, older);
  EXPECT_TRUE(s.PendingRpcs[0].IsDiagnosticTrigger);
  EXPECT_EQ(readTask(older).status, "in_progress");
  EXPECT_EQ(readTask(newer).status, "pending");
  EXPECT_EQ(readTask(triggered).status, "in_progress");
  auto skipped = logs.find("skipping diagnostic, another already queued this session");
  ASSERT_TRUE(skipped);
  EXPECT_EQ((*skipped)["taskId"], newer);
}

// A pending task already marked _triggered is moved to in_progress without a new SPV. That
// takeover uses the call's diagnostic, which also stops the in-progress triggered task from being
// read.
TEST_F(Loader, TriggeredPendingDiagnosticIsTakenOverWithoutNewTrigger) {
  auto taken = insertTask("diagnostic", json{{"diagnosticType", "ping"}, {"_triggered", true}}, 20);
  auto inProgress =
      insertTask("diagnostic", json{{"diagnosticType", "ping"}, {"_triggered", true}}, 40, "in_progress");
  auto& s = session();
  ASSERT_TRUE(LoadPendingTasks(s));
  // Taken over counts as this call's diagnostic: no trigger and no read.
  EXPECT_TRUE(s.PendingRpcs.empty());
  EXPECT_EQ(readTask(taken).status, "in_progress");
  EXPECT_EQ(readTask(inProgress).status, "in_progress");
}

// Pending diagnostics with an unsupported type, or with no type at all, stay pending and do not
// use the call's diagnostic. So a read still goes out, and of the two readable tasks the older one
// (age 50) is chosen.
TEST_F(Loader, UnknownDiagnosticTypeNeitherTriggersNorBlocksARead) {
  LogCapture logs;
  auto odd = insertTask("diagnostic", json{{"diagnosticType", "bandwidth"}}, 10);
  auto none = insertTask("diagnostic", json{{"host", "x"}}, 9);
  auto readOlder =
      insertTask("diagnostic", json{{"diagnosticType", "ping"}, {"_triggered", true}}, 50, "in_progress");
  auto readNewer =
      insertTask("diagnostic", json{{"diagnosticType", "traceroute"}, {"_triggered", true}}, 40, "in_progress");
  auto& s = session();
  ASSERT_TRUE(LoadPendingTasks(s));
  ASSERT_EQ(s.PendingRpcs.size(), 1u);
  const auto& rpc = s.PendingRpcs[0];
  EXPECT_EQ(rpc.Method, "GetParameterValues");
  EXPECT_EQ(rpc.TaskID, readOlder);
  EXPECT_TRUE(rpc.IsDiagnosticResult);
  EXPECT_FALSE(rpc.IsDiagnosticTrigger);
  EXPECT_EQ(rpc.DiagnosticType, "ping");
  // For the Device model the ping read asks for the whole IPPing object path with a trailing dot.
  EXPECT_EQ(rpc.Args, json({{"parameterNames", {"Device.IP.Diagnostics.IPPing."}}}));
  EXPECT_EQ(readTask(odd).status, "pending");
  EXPECT_EQ(readTask(none).status, "pending");
  EXPECT_EQ(readTask(readNewer).status, "in_progress");
  auto line = logs.find("diagnostic GPV queued (reading results)");
  ASSERT_TRUE(line);
  EXPECT_EQ(LogCapture::attrKeys(*line), (std::vector<std::string>{"taskId", "diagType"}));
}

// An in-progress diagnostic is read only if _triggered is the boolean true and its type has result
// parameters. The untriggered ping (60), the string "true" (55) and the unknown type (50) are
// passed over. The wifi_scan task (40) is read with its IGD path.
TEST_F(Loader, ReadSkipsUnacknowledgedAndUnknownTypes) {
  insertTask("diagnostic", json{{"diagnosticType", "ping"}}, 60, "in_progress");
  insertTask("diagnostic", json{{"diagnosticType", "ping"}, {"_triggered", "true"}}, 55, "in_progress");
  insertTask("diagnostic", json{{"diagnosticType", "nope"}, {"_triggered", true}}, 50, "in_progress");
  auto wifi = insertTask("diagnostic", json{{"diagnosticType", "wifi_scan"}, {"_triggered", true}}, 40, "in_progress");
  auto& s = session(session::kDataModelIGD);
  ASSERT_TRUE(LoadPendingTasks(s));
  ASSERT_EQ(s.PendingRpcs.size(), 1u);
  EXPECT_EQ(s.PendingRpcs[0].TaskID, wifi);
  EXPECT_EQ(s.PendingRpcs[0].Args,
            json({{"parameterNames", {"InternetGatewayDevice.WiFi.NeighboringWiFiDiagnostic."}}}));
}

TEST_F(Loader, InProgressTasksOfOtherTypesAreNeitherRetakenNorReadAsDiagnostics) {
  // Payloads that would make a diagnostic readable: only the type may decide.
  const json readable{{"diagnosticType", "ping"}, {"_triggered", true}};
  // The type must be exactly "diagnostic": the plural "diagnostics" is treated like any other
  // non-diagnostic type. Each in_progress row stays as it is.
  for (const char* type : {"reboot", "get_parameter_values", "diagnostics"}) {
    SCOPED_TRACE(type);
    auto id = insertTask(type, readable, 30, "in_progress");
    session::SessionContext s;
    s.DeviceID = deviceId;
    s.DataModel = session::kDataModelDevice;
    ASSERT_TRUE(LoadPendingTasks(s));
    EXPECT_TRUE(s.PendingRpcs.empty());
    EXPECT_EQ(readTask(id).status, "in_progress");
  }
}

// A device id that is not a UUID makes the database reject the query. The error keeps the prefix
// twice before the database's text, and nothing is queued.
TEST_F(Loader, FailedReadIsThePendingTasksError) {
  session::SessionContext s;
  s.DeviceID = "not-a-uuid";
  auto r = LoadPendingTasks(s);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message,
              ::testing::StartsWith("find pending tasks: find pending tasks: ERROR: invalid input syntax for type uuid"));
  EXPECT_TRUE(s.PendingRpcs.empty());
}

TEST_F(Loader, DiagnosticTriggeredInOneSessionIsReadInTheNext) {
  auto id = insertTask("diagnostic", json{{"diagnosticType", "ping"}, {"host", "1.1.1.1"}});

  // Session A: the trigger goes out and the CPE accepts it.
  auto& a = session(session::kDataModelIGD);
  ASSERT_TRUE(LoadPendingTasks(a));
  ASSERT_EQ(a.PendingRpcs.size(), 1u);
  // Mimics sending the trigger: the first pending RPC becomes LastSentRpc and leaves the queue,
  // which is what HandleSPVResponse reads the task from.
  a.LastSentRpc = a.PendingRpcs.front();
  a.PendingRpcs.pop_front();
  // Handling the accepted response adds _triggered: true to the stored payload and keeps the task
  // in_progress. That is what lets session B read it.
  ASSERT_TRUE(rpc::HandleSPVResponse(a, 0, a.LastSentRpc->TaskID));
  auto row = readTask(id);
  EXPECT_EQ(row.status, "in_progress");
  EXPECT_EQ(row.payload, json({{"diagnosticType", "ping"}, {"host", "1.1.1.1"}, {"_triggered", true}}));

  // Session B: the results are read.
  session::SessionContext b;
  b.DeviceID = deviceId;
  b.DataModel = session::kDataModelIGD;
  ASSERT_TRUE(LoadPendingTasks(b));
  ASSERT_EQ(b.PendingRpcs.size(), 1u);
  EXPECT_EQ(b.PendingRpcs[0].Method, "GetParameterValues");
  EXPECT_EQ(b.PendingRpcs[0].Args, json({{"parameterNames", {"InternetGatewayDevice.IPPingDiagnostics."}}}));
  EXPECT_TRUE(b.PendingRpcs[0].IsDiagnosticResult);
  // The read is a new RPC with its own id, not a resend of the trigger.
  EXPECT_NE(b.PendingRpcs[0].ID, a.LastSentRpc->ID);
  EXPECT_EQ(readTask(id).status, "in_progress");
}

// With both variables unset, the older speed test (age 30) fails at once: its row is completed
// with an error, and a WARN line is logged. Since it was never sent it does not use the call's
// diagnostic, so the newer ping is triggered in the same call.
TEST_F(Loader, SpeedtestWithoutServerFailsAtOnce) {
  SpeedtestEnv env;
  LogCapture logs;
  auto speed = insertTask("diagnostic", json{{"diagnosticType", "speedtest"}}, 30);
  auto ping = insertTask("diagnostic", json{{"diagnosticType", "ping"}, {"host", "h"}}, 20);
  auto& s = session();
  ASSERT_TRUE(LoadPendingTasks(s));
  auto row = readTask(speed);
  EXPECT_EQ(row.status, "failed");
  EXPECT_EQ(row.errorMessage, "speed-test server not configured: set CWMP_SPEEDTEST_IP or SPEEDTEST_DOWNLOAD_URL");
  EXPECT_TRUE(row.completed);
  // The failed speed test was never sent, so the next diagnostic may go in its place.
  ASSERT_EQ(s.PendingRpcs.size(), 1u);
  EXPECT_EQ(s.PendingRpcs[0].TaskID, ping);
  EXPECT_EQ(readTask(ping).status, "in_progress");
  auto line = logs.find("diagnostic task failed");
  ASSERT_TRUE(line);
  EXPECT_EQ((*line)["level"], "WARN");
}

TEST_F(Loader, SpeedtestWithServerIsTriggered) {
  SpeedtestEnv env;
  // The test's setting is restored or removed by env's destructor when the test ends.
  env.set("CWMP_SPEEDTEST_IP", "192.0.2.10");
  auto speed = insertTask("diagnostic", json{{"diagnosticType", "speedtest"}, {"fileSize", "10MB"}});
  auto& s = session();
  ASSERT_TRUE(LoadPendingTasks(s));
  ASSERT_EQ(s.PendingRpcs.size(), 1u);
  const auto& list = s.PendingRpcs[0].Args["parameterList"];
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[1]["name"], "Device.IP.Diagnostics.DownloadDiagnostics.DownloadURL");
  EXPECT_EQ(list[1]["value"], "http://192.0.2.10/10MB.bin");
  EXPECT_EQ(readTask(speed).status, "in_progress");
}

TEST_F(Loader, BatchTasksTakenStayInProgressInTheBatch) {
  auto batch = insertBatch();
  auto a = insertTask("reboot", json::object(), 10, "pending", batch);
  auto b = insertTask("factory_reset", json::object(), 5, "pending", batch);
  auto& s = session();
  ASSERT_TRUE(LoadPendingTasks(s));
  EXPECT_EQ(readTask(a).status, "in_progress");
  EXPECT_EQ(readTask(b).status, "in_progress");
  auto br = readBatch(batch);
  EXPECT_EQ(br.status, "in_progress");
  // Taking batch tasks moves the batch to in_progress, with no task yet counted as completed or
  // failed.
  EXPECT_EQ(br.completed + br.failed, 0);
}

}  // namespace
}  // namespace tallow::provisioning
