// The task events that CPE answers publish on "acs:events", received by a SUBSCRIBE.
// Needs PostgreSQL (TALLOW_TEST_DATABASE_URL) and Redis (TALLOW_TEST_REDIS_URL); fails
// without either.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "events/publisher.h"
#include "redis/client.h"
#include "rpc/responses.h"
#include "rpc/responses_pgsupport.h"
#include "rpc/spv.h"
#include "soap/message.h"

namespace tallow::rpc {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Adds Redis to the task database fixture: a connection subscribed to the events channel, a
// separate client that publishes the end marker, and the default publisher the handlers use. Each
// test acts, then calls received() to collect what was published.
class TaskEvents : public testing::TaskDbTest {
 protected:
  void SetUp() override {
    // If the base setup failed fatally, Redis setup is skipped and the test stops.
    testing::TaskDbTest::SetUp();
    if (HasFatalFailure()) return;
    const char* url = std::getenv("TALLOW_TEST_REDIS_URL");
    ASSERT_TRUE(url != nullptr && *url != '\0') << "TALLOW_TEST_REDIS_URL is not set";
    auto parsed = redis::ParseUrl(url);
    ASSERT_TRUE(parsed) << parsed.error().message;
    auto conn = redis::Connection::Connect(*parsed, redis::deadlineIn(3s));
    ASSERT_TRUE(conn) << conn.error().message;
    sub_ = std::move(*conn);
    // The subscription is made before any action, because Redis pub/sub delivers only to
    // subscribers already listening when a message is published.
    auto r = sub_->Command({"SUBSCRIBE", events::kChannel}, redis::deadlineIn(3s));
    ASSERT_TRUE(r) << r.error().message;
    // The marker goes out on its own client, because a connection in subscribed mode may only
    // issue subscription commands.
    publisher_ = std::make_unique<redis::Client>(*parsed);
    // The handlers publish through this default publisher, which TearDown closes with
    // CloseDefault.
    auto init = events::InitPublisher(url);
    ASSERT_TRUE(init) << init.error().message;
    sess.DeviceID = deviceId;
    sess.SerialNumber = "SN-EV";
  }
  void TearDown() override {
    (void)events::CloseDefault();
    sub_.reset();
    publisher_.reset();
    testing::TaskDbTest::TearDown();
  }

  // Every message received up to a marker that this test publishes after the action, keeping
  // only those about this test's device (other tests may publish at the same time).
  std::vector<json> received() {
    // The marker carries a fresh id, so a marker published by another test cannot end this read
    // early.
    const std::string marker = json{{"event", "test:marker"}, {"data", {{"id", provisioning::newRpcId()}}}}.dump();
    auto pub = publisher_->Publish(events::kChannel, marker, redis::deadlineIn(3s));
    EXPECT_TRUE(pub) << pub.error().message;
    std::vector<json> out;
    // Reads one reply at a time, each with a 5 s deadline. A timeout records a failure and returns
    // whatever was collected so far.
    for (;;) {
      auto r = sub_->ReadReply(redis::deadlineIn(5s));
      if (!r) {
        ADD_FAILURE() << "no marker: " << r.error().message;
        break;
      }
      // Pub/sub messages arrive as three-element arrays ending in the payload; other replies, such
      // as the subscribe confirmation, are skipped.
      if (r->type != redis::Reply::Type::Array || r->elements.size() != 3) continue;
      if (r->elements[2].str == marker) break;
      auto msg = json::parse(r->elements[2].str);
      // Keeps only events for this test's device; any other device's events are dropped.
      if (msg["data"].value("deviceId", "") == deviceId) out.push_back(std::move(msg));
    }
    return out;
  }

  // The method "X" is arbitrary: the answer's own method name decides how it is handled, and only
  // the TaskID matters here.
  void sent(const std::string& taskId) {
    session::PendingRpc rpc;
    rpc.ID = provisioning::newRpcId();
    rpc.Method = "X";
    rpc.TaskID = taskId;
    sess.LastSentRpc = rpc;
  }

  session::SessionContext sess;
  std::unique_ptr<redis::Connection> sub_;
  std::unique_ptr<redis::Client> publisher_;
};

// The message id is fixed at "1"; these tests check only what is published, not the reply.
soap::CwmpMessage message(std::string_view name, std::string_view body) {
  soap::CwmpMessage m;
  m.MethodName = std::string(name);
  m.MethodBody = body;
  m.ID = "1";
  return m;
}

// Each case maps an answer to the one event it should publish, or to none.
TEST_F(TaskEvents, AnswersThatEndATaskPublishWhatTheyShould) {
  struct Case {
    const char* name;
    const char* method;
    const char* body;
    bool withTask;
    bool taskExists;  // false: the update fails
    const char* wantEvent;  // nullptr: nothing published
  };
  // A reboot publishes task:completed even when its task update fails, whereas SetParameterValues
  // publishes nothing in that case. GetParameterValues and Fault answers publish no event at all.
  const Case cases[] = {
      {"reboot", "RebootResponse", "<RebootResponse/>", true, true, "task:completed"},
      {"reboot whose update fails", "RebootResponse", "<RebootResponse/>", true, false, "task:completed"},
      {"reboot without task", "RebootResponse", "<RebootResponse/>", false, true, nullptr},
      {"factory reset", "FactoryResetResponse", "<FactoryResetResponse/>", true, true, "task:completed"},
      {"add object", "AddObjectResponse",
       "<AddObjectResponse><InstanceNumber>2</InstanceNumber><Status>0</Status></AddObjectResponse>", true, true,
       "task:completed"},
      {"delete object", "DeleteObjectResponse", "<DeleteObjectResponse><Status>0</Status></DeleteObjectResponse>",
       true, true, "task:completed"},
      {"parameter names", "GetParameterNamesResponse", "<GetParameterNamesResponse/>", true, true,
       "task:completed"},
      {"parameter values", "GetParameterValuesResponse", "<GetParameterValuesResponse/>", true, true, nullptr},
      {"set values", "SetParameterValuesResponse",
       "<SetParameterValuesResponse><Status>0</Status></SetParameterValuesResponse>", true, true, "task:completed"},
      {"set values whose update fails", "SetParameterValuesResponse",
       "<SetParameterValuesResponse><Status>0</Status></SetParameterValuesResponse>", true, false, nullptr},
      {"fault", "Fault",
       "<Fault><detail><Fault><FaultCode>9002</FaultCode><FaultString>e</FaultString></Fault></detail></Fault>",
       true, true, nullptr},
  };
  for (const auto& c : cases) {
    std::string taskId;
    // For a missing task, a fresh id is used that no row has, so the update fails; without a task,
    // taskId stays empty.
    if (c.withTask) taskId = c.taskExists ? insertTask("reboot", json::object(), 0, "in_progress") : provisioning::newRpcId();
    sent(taskId);
    std::string body = c.body;
    HandleCpeAnswer(sess, message(c.method, body));
    auto got = received();
    // When nothing is expected, the failure message shows the first event that did arrive.
    if (!c.wantEvent) {
      EXPECT_TRUE(got.empty()) << c.name << ": " << (got.empty() ? "" : got[0].dump());
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0]["event"], c.wantEvent) << c.name;
    // The event data holds exactly taskId and deviceId.
    EXPECT_EQ(got[0]["data"], json({{"taskId", taskId}, {"deviceId", deviceId}})) << c.name;
  }
}

// Fault code "0" leads to task:completed and any other code to task:failed. Each case's command
// key is unique, so the lookup finds only its own task.
TEST_F(TaskEvents, TransferCompletePublishesOnlyAfterASuccessfulUpdate) {
  struct Case {
    const char* name;
    const char* code;
    const char* wantEvent;
  };
  const Case cases[] = {{"success", "0", "task:completed"}, {"failure", "9010", "task:failed"}};
  for (const auto& c : cases) {
    std::string key = std::string("fw-") + c.name;
    // LastSentRpc is not set for this task; the TransferComplete finds it by command key alone.
    auto task = insertTask("download", json{{"commandKey", key}}, 0, "in_progress");
    std::string body = "<TransferComplete><CommandKey>" + key + "</CommandKey><FaultStruct><FaultCode>" + c.code +
                       "</FaultCode><FaultString>Download failed</FaultString></FaultStruct></TransferComplete>";
    ASSERT_TRUE(HandleTransferComplete(sess, message("TransferComplete", body))) << c.name;
    auto got = received();
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0]["event"], c.wantEvent) << c.name;
    EXPECT_EQ(got[0]["data"], json({{"taskId", task}, {"deviceId", deviceId}})) << c.name;
  }
  // No matching task: answered, nothing published.
  std::string body = "<TransferComplete><CommandKey>fw-none</CommandKey></TransferComplete>";
  // An unmatched key is still answered successfully.
  ASSERT_TRUE(HandleTransferComplete(sess, message("TransferComplete", body)));
  EXPECT_TRUE(received().empty());
}

}  // namespace
}  // namespace tallow::rpc
