// Operator tasks on the real binary: rows inserted into the tasks table are carried out in
// the device's next session by a test CPE that answers like a device, with statuses,
// results, error texts, batch counters and events as operators see them.
#include <gtest/gtest.h>

#include "e2e/cwmp_fixture.h"
#include "redis/client.h"
#include "redis/url.h"

namespace tallow::e2e {
namespace {

// Answers like a device: each request gets the response a healthy CPE would send, unless
// `faults` names a fault code for that method.
class DeviceAnswers {
 public:
  // Maps a method name to a fault code and message. A method listed here gets a fault envelope
  // instead of its normal answer.
  std::map<std::string, std::pair<int, std::string>> faults;  // method → (code, message)
  // Every request is recorded before it is answered, faulted ones included, so tests can look for
  // what the server sent.
  std::vector<ServerRpc> seen;

  std::string answer(const ServerRpc& rpc) {
    seen.push_back(rpc);
    if (auto f = faults.find(rpc.method); f != faults.end()) {
      return faultEnvelope(rpc.id, f->second.first, f->second.second);
    }
    if (rpc.method == "GetParameterValues") {
      std::vector<Param> values;
      // A diagnostics read gets a Complete state, and a request for UpTime gets 4242. Any other
      // GetParameterValues gets an empty list.
      if (rpc.body.find("Diagnostics.") != std::string::npos) {
        values.push_back({"Device.IP.Diagnostics.IPPing.DiagnosticsState", "Complete"});
      } else if (rpc.body.find("Device.DeviceInfo.UpTime") != std::string::npos) {
        values.push_back({"Device.DeviceInfo.UpTime", "4242", "xsd:unsignedInt"});
      }
      return gpvResponse(rpc.id, values);
    }
    if (rpc.method == "SetParameterValues") return spvResponse(rpc.id, 0);
    // AddObject always reports instance 7 with status 0, and DeleteObject reports status 1. The
    // expected task results in the tests below match these values.
    if (rpc.method == "AddObject") return addObjectResponse(rpc.id, 7, 0);
    if (rpc.method == "DeleteObject") return deleteObjectResponse(rpc.id, 1);
    if (rpc.method == "GetParameterNames") {
      return gpnResponse(rpc.id, {{"Device.DeviceInfo.", false}, {"Device.DeviceInfo.ProvisioningCode", true}});
    }
    if (rpc.method == "Download") {
      // Status 1 in a DownloadResponse means the transfer has not finished yet. The task therefore
      // stays in progress until a TransferComplete arrives in a later session.
      return envelope(rpc.id, "<cwmp:DownloadResponse><Status>1</Status><StartTime>0001-01-01T00:00:00Z</StartTime>"
                              "<CompleteTime>0001-01-01T00:00:00Z</CompleteTime></cwmp:DownloadResponse>");
    }
    // Any other method gets an empty response element named after it; for example, Reboot gets
    // RebootResponse.
    return emptyResponse(rpc.id, rpc.method + "Response");
  }
};

class Tasks : public CwmpSession {
 protected:
  // Subscribes to acs:events before the daemon starts, so no event the daemon publishes is missed.
  // The test fails when no Redis URL is configured.
  void SetUp() override {
    CwmpSession::SetUp();
    ASSERT_FALSE(redisURL().empty()) << "TALLOW_TEST_REDIS_URL is not set";
    auto url = redis::ParseUrl(redisURL());
    ASSERT_TRUE(url) << url.error().message;
    auto sub = redis::Connection::Connect(*url, redis::deadlineIn(2s));
    ASSERT_TRUE(sub) << sub.error().message;
    sub_ = std::move(*sub);
    ASSERT_TRUE(sub_->Command({"SUBSCRIBE", "acs:events"}, redis::deadlineIn(2s)));
    startDaemon();
  }

  // A TR-181 device (Device. root) whose Inform carries a BOOT event and reports an interval of
  // 300.
  InformSpec tr181(const std::string& serial) {
    InformSpec s;
    s.serial = serial;
    s.oui = "7C8BCA";
    s.manufacturer = "TP-LINK TECHNOLOGIES CO.";
    s.productClass = "EX520";
    s.events = {{"1 BOOT", ""}};
    s.params = {{"Device.DeviceInfo.SoftwareVersion", "1.0"},
                {"Device.ManagementServer.PeriodicInformInterval", "300", "xsd:unsignedInt"}};
    return s;
  }

  // One whole session; the CPE answers through `dev`.
  void session(const InformSpec& cpeInfo, DeviceAnswers& dev, const std::vector<std::string>& leadingPosts = {}) {
    auto c = cpe();
    HttpReply r = c->post(informEnvelope(cpeInfo));
    ASSERT_EQ(r.status, 200) << daemon_->transcript();
    // Extra posts go between the Inform and the empty post. Each must be answered with a
    // TransferCompleteResponse.
    for (const auto& body : leadingPosts) {
      r = c->post(body);
      ASSERT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(readServerRpc(r.body).method, "TransferCompleteResponse");
    }
    // The empty post ends the CPE's own requests. From then on, each 200 reply carries one server
    // request to answer, and a 204 ends the session.
    r = c->post("");
    // The guard caps the loop at 300 round trips, so a server that keeps sending requests fails
    // the test instead of looping forever.
    for (int guard = 0; r.status == 200 && guard < 300; ++guard) {
      ServerRpc rpc = readServerRpc(r.body);
      ASSERT_FALSE(rpc.method.empty()) << r.body;
      r = c->post(dev.answer(rpc));
    }
    EXPECT_EQ(r.status, 204);
  }

  // Looks up, by serial, the device that an earlier session registered.
  std::string deviceId(const std::string& serial) {
    return sql("SELECT id FROM devices WHERE serial_number = '" + serial + "'")[0][0].as<std::string>();
  }

  std::string addTask(const std::string& device, const std::string& type, const std::string& payload,
                      const std::string& batch = "") {
    // created_at is now() plus a growing number of milliseconds, so tasks added later sort later;
    // the first task gets +1 ms and the second +2 ms. NULLIF turns an empty batch into NULL.
    auto r = sqlp("INSERT INTO tasks (device_id, type, payload, batch_id, created_at) "
                  "VALUES ($1, $2, $3::jsonb, NULLIF($4, '')::uuid, now() + ($5 || ' ms')::interval) RETURNING id",
                  device, type, payload, batch, std::to_string(++order_));
    return r[0][0].as<std::string>();
  }

  struct Row {
    std::string status;
    std::string result;
    std::string error;
    bool completedAt = false;
  };
  // coalesce turns a missing result or error into "". completedAt only records whether
  // completed_at is set.
  Row task(const std::string& id) {
    auto r = sqlp("SELECT status::text, coalesce(result::text, ''), coalesce(error_message, ''), "
                  "completed_at IS NOT NULL FROM tasks WHERE id = $1",
                  id);
    return {r[0][0].as<std::string>(), r[0][1].as<std::string>(), r[0][2].as<std::string>(), r[0][3].as<bool>()};
  }

  // Event names received for a task id within the wait.
  std::vector<std::string> eventsFor(const std::string& taskId, std::chrono::milliseconds wait = 1500ms) {
    // Reads every message that arrives before the deadline into received_, then filters everything
    // received so far. Because received_ accumulates, events drained by an earlier call are still
    // found. The wait always runs to the deadline unless a read fails first.
    auto deadline = redis::deadlineIn(wait);
    for (;;) {
      auto m = sub_->ReadReply(deadline);
      if (!m) break;
      // Only three-element replies are considered. A payload that does not parse as a JSON object
      // is skipped.
      if (m->elements.size() == 3) {
        auto j = nlohmann::json::parse(m->elements[2].str, nullptr, false);
        if (j.is_object()) received_.push_back(j);
      }
    }
    std::vector<std::string> out;
    for (const auto& j : received_) {
      // Matches on data.taskId and collects the top-level event name.
      if (j["data"].value("taskId", "") == taskId) out.push_back(j["event"]);
    }
    return out;
  }

  // This connection stays subscribed for the whole test and is only read from.
  std::unique_ptr<redis::Connection> sub_;
  std::vector<nlohmann::json> received_;
  // Counter behind the created_at offsets in addTask.
  int order_ = 0;
};

// Queues one task of each plain type, plus one unknown type, for a registered device. It checks
// that the next session sends each request, stores status and result, sets completed_at, publishes
// events and updates the batch counters.
TEST_F(Tasks, EveryPlainTaskTypeRunsInTheNextSession) {
  DeviceAnswers dev;
  session(tr181("TASK-1"), dev);
  const std::string device = deviceId("TASK-1");
  // A batch row. All the plain cases are attached to it, so its counters can be checked at the
  // end.
  const std::string batch = sql("INSERT INTO task_batches DEFAULT VALUES RETURNING id")[0][0].as<std::string>();

  struct Case {
    std::string type;
    std::string payload;
    std::string method;
    std::string wantStatus;
    std::string wantResult;  // substring of the stored result
    std::vector<std::string> wantEvents;
  };
  // The ": " spacing in the expected results is how PostgreSQL renders jsonb as text.
  // get_parameter_values expects no events and is not checked for any.
  std::vector<Case> cases = {
      {"reboot", R"({"commandKey":"rb-1"})", "Reboot", "completed", R"("status": "reboot_accepted")", {"task:completed"}},
      {"factory_reset", "null", "FactoryReset", "completed", R"("status": "factory_reset_accepted")", {"task:completed"}},
      {"add_object", R"({"objectName":"Device.NAT.PortMapping."})", "AddObject", "completed",
       R"({"status": 0, "instanceNumber": 7})", {"task:completed"}},
      {"delete_object", R"({"objectName":"Device.NAT.PortMapping.7."})", "DeleteObject", "completed",
       R"({"status": 1})", {"task:completed"}},
      {"get_parameter_names", R"({"parameterPath":"Device.DeviceInfo.","nextLevel":true})", "GetParameterNames",
       "completed", R"("name": "Device.DeviceInfo.ProvisioningCode", "writable": true)", {"task:completed"}},
      {"get_parameter_values", R"({"parameterNames":["Device.DeviceInfo.UpTime"]})", "GetParameterValues",
       "completed", "Device.DeviceInfo.UpTime", {}},
      {"set_parameter_values",
       R"({"parameterList":[{"name":"Device.DeviceInfo.ProvisioningCode","value":"X1","type":"xsd:string"}]})",
       "SetParameterValues", "completed", "", {"task:completed"}},
  };
  std::vector<std::string> ids;
  for (const auto& c : cases) ids.push_back(addTask(device, c.type, c.payload, batch));
  // An unknown type, added last and outside the batch, must stay pending.
  std::string unknown = addTask(device, "teleport", "{}");

  session(tr181("TASK-1"), dev);

  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].type);
    // Passes when any recorded request has the case's method and a non-empty body.
    bool sent = std::any_of(dev.seen.begin(), dev.seen.end(), [&](const ServerRpc& r) {
      return r.method == cases[i].method && r.body.size() > 0;
    });
    EXPECT_TRUE(sent);
    Row row = task(ids[i]);
    EXPECT_EQ(row.status, cases[i].wantStatus) << row.error;
    EXPECT_NE(row.result.find(cases[i].wantResult), std::string::npos) << row.result;
    EXPECT_TRUE(row.completedAt);
    if (!cases[i].wantEvents.empty()) {
      EXPECT_EQ(eventsFor(ids[i]), cases[i].wantEvents);
    }
  }
  EXPECT_EQ(task(unknown).status, "pending");  // a type outside the table is left alone

  // All seven cases completed and none failed, so the batch counts 7 completed and 0 failed and
  // its status is completed.
  auto b = sqlp("SELECT completed_devices, failed_devices, status::text FROM task_batches WHERE id = $1", batch);
  EXPECT_EQ(b[0][0].as<int>(), static_cast<int>(cases.size()));
  EXPECT_EQ(b[0][1].as<int>(), 0);
  EXPECT_EQ(b[0][2].as<std::string>(), "completed");
}

TEST_F(Tasks, FaultsFailTheirTasksAndTheSessionGoesOn) {
  DeviceAnswers dev;
  session(tr181("TASK-2"), dev);
  const std::string device = deviceId("TASK-2");
  std::string spv = addTask(device, "set_parameter_values",
                            R"({"parameterList":[{"name":"Device.X.Bad","value":"1","type":"xsd:string"}]})");
  std::string add = addTask(device, "add_object", R"({"objectName":"Device.Nope."})");
  std::string reboot = addTask(device, "reboot", "{}");
  // The faults are set only after the first session, so registration goes through normally.
  dev.faults = {{"SetParameterValues", {9005, "Invalid parameter name"}},
                {"AddObject", {9002, "Internal error"}}};
  session(tr181("TASK-2"), dev);
  EXPECT_EQ(task(spv).status, "failed");
  // The 9005 fault stores only its message, while 9002 is stored as "[code] message"; the test
  // pins both forms.
  EXPECT_EQ(task(spv).error, "Invalid parameter name");
  EXPECT_EQ(task(add).status, "failed");
  EXPECT_EQ(task(add).error, "[9002] Internal error");
  EXPECT_EQ(task(reboot).status, "completed");  // queued behind the faults, still sent
  // The failed add_object must publish no event within the default 1500 ms wait.
  EXPECT_TRUE(eventsFor(add).empty());
}

TEST_F(Tasks, DownloadIsSettledByATransferCompleteInALaterSession) {
  DeviceAnswers dev;
  session(tr181("TASK-3"), dev);
  const std::string device = deviceId("TASK-3");
  std::string ok = addTask(device, "download",
                           R"({"commandKey":"fw-ok","fileType":"1 Firmware Upgrade Image","url":"http://fw/x.bin","fileSize":1048576})");
  // The second download has no fileType and gives fileSize as a string.
  std::string bad = addTask(device, "download", R"({"commandKey":"fw-bad","url":"http://fw/y.bin","fileSize":"2048"})");
  session(tr181("TASK-3"), dev);
  EXPECT_EQ(task(ok).status, "in_progress");
  auto dl = std::find_if(dev.seen.begin(), dev.seen.end(), [](const ServerRpc& r) { return r.method == "Download"; });
  ASSERT_NE(dl, dev.seen.end());
  EXPECT_NE(dl->body.find("<FileSize>1048576</FileSize>"), std::string::npos) << dl->body;

  InformSpec after = tr181("TASK-3");
  after.events = {{"7 TRANSFER COMPLETE", ""}, {"M Download", "fw-ok"}};
  // Three TransferCompletes: success for fw-ok, fault 9010 for fw-bad, and one with a key that no
  // task has, which must still be acknowledged.
  session(after, dev,
          {transferComplete("tc1", "fw-ok", 0, ""), transferComplete("tc2", "fw-bad", 9010, "Download failed"),
           transferComplete("tc3", "no-such-key", 0, "")});
  Row okRow = task(ok);
  EXPECT_EQ(okRow.status, "completed");
  EXPECT_NE(okRow.result.find(R"("commandKey": "fw-ok")"), std::string::npos) << okRow.result;
  EXPECT_NE(okRow.result.find("completeTime"), std::string::npos);
  Row badRow = task(bad);
  EXPECT_EQ(badRow.status, "failed");
  EXPECT_EQ(badRow.error, "[9010] Download failed");
  EXPECT_EQ(eventsFor(ok), std::vector<std::string>{"task:completed"});
  // The shorter wait is enough because events read by the previous call stay in received_.
  EXPECT_EQ(eventsFor(bad, 200ms), std::vector<std::string>{"task:failed"});
}

// Runs for both a TR-181 and a TR-098 device. The first session registers the device, the second
// triggers a ping through SetParameterValues on the device's diagnostics path, and the third,
// after DIAGNOSTICS COMPLETE, reads that object back.
TEST_F(Tasks, DiagnosticIsTriggeredInOneSessionAndReadInTheNext) {
  struct Case {
    std::string serial;
    bool tr098;
    std::string basePath;
  } cases[] = {
      {"DIAG-181", false, "Device.IP.Diagnostics.IPPing."},
      {"DIAG-098", true, "InternetGatewayDevice.IPPingDiagnostics."},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.serial);
    DeviceAnswers dev;
    InformSpec cpeInfo = tc.tr098 ? huaweiTr098(tc.serial) : tr181(tc.serial);
    cpeInfo.events = {{"1 BOOT", ""}};
    session(cpeInfo, dev);
    const std::string device = deviceId(tc.serial);
    std::string diag = addTask(device, "diagnostic", R"({"diagnosticType":"ping","host":"192.0.2.1"})");
    std::string second = addTask(device, "diagnostic", R"({"diagnosticType":"traceroute","host":"192.0.2.2"})");

    // Clearing seen limits the searches below to this session's requests.
    dev.seen.clear();
    session(cpeInfo, dev);
    auto trigger = std::find_if(dev.seen.begin(), dev.seen.end(), [&](const ServerRpc& r) {
      return r.method == "SetParameterValues" && r.body.find(tc.basePath + "DiagnosticsState") != std::string::npos;
    });
    ASSERT_NE(trigger, dev.seen.end());
    EXPECT_NE(trigger->body.find("192.0.2.1"), std::string::npos);
    EXPECT_EQ(task(diag).status, "in_progress");
    EXPECT_EQ(task(second).status, "pending");  // one diagnostic per session
    // The trigger is recorded as a "_triggered" member in the task's payload.
    auto payload = sqlp("SELECT payload->>'_triggered' FROM tasks WHERE id = $1", diag);
    EXPECT_EQ(payload[0][0].as<std::string>(), "true");

    // The device reports completion; the next session reads the diagnostics object.
    dev.seen.clear();
    InformSpec done = cpeInfo;
    done.events = {{"8 DIAGNOSTICS COMPLETE", ""}};
    // Marking the second diagnostic failed stops it from being triggered in this session, so the
    // session reads the first one's results instead.
    sql("UPDATE tasks SET status = 'failed' WHERE id = '" + second + "'");  // keep the read in this session
    session(done, dev);
    auto read = std::find_if(dev.seen.begin(), dev.seen.end(), [&](const ServerRpc& r) {
      // The read names the diagnostics object path itself as a <string> element.
      return r.method == "GetParameterValues" && r.body.find("<string>" + tc.basePath + "</string>") != std::string::npos;
    });
    EXPECT_NE(read, dev.seen.end());
    // The task is still in_progress after the read.
    EXPECT_EQ(task(diag).status, "in_progress");
  }
}

// A speed test with no speed-test server configured must fail within the session, with an error
// text naming the two variables.
TEST_F(Tasks, SpeedTestWithoutServerFailsAtOnce) {
  DeviceAnswers dev;
  session(tr181("TASK-ST"), dev);
  std::string st = addTask(deviceId("TASK-ST"), "diagnostic", R"({"diagnosticType":"speedtest"})");
  session(tr181("TASK-ST"), dev);
  Row row = task(st);
  EXPECT_EQ(row.status, "failed");
  EXPECT_EQ(row.error, "speed-test server not configured: set CWMP_SPEEDTEST_IP or SPEEDTEST_DOWNLOAD_URL");
}

}  // namespace
}  // namespace tallow::e2e
