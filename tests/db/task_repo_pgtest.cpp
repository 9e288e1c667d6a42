/*
 * Tests the task repository against a live database. Each test starts from two devices and one
 * batch created in SetUp. addTask inserts raw rows with a chosen status, JSON columns and a
 * created_at backdated by a number of seconds, so ordering can be controlled. Results are checked
 * through ids(), which keeps the order, and field(), which reads any column or expression as
 * PostgreSQL text. The tests cover finder filtering and ordering, row decoding, error texts, what
 * status updates change on the task and on its batch counters (also under concurrent updates),
 * retry and payload updates, and JSON serialisation.
 */
#include "db/task_repo.h"

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/pg_fixture.h"

namespace tallow::db {
namespace {

using ::testing::ElementsAre;
using nlohmann::json;

class TaskRepoTest : public testing::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    // If the base fixture already failed fatally, the inserts below are skipped and the test
    // reports that first failure.
    if (HasFatalFailure()) return;
    device_ = sql("INSERT INTO devices (serial_number) VALUES ('T1') RETURNING id")[0][0].as<std::string>();
    other_ = sql("INSERT INTO devices (serial_number) VALUES ('T2') RETURNING id")[0][0].as<std::string>();
    // The batch takes every column from its defaults; the tests below expect its status to start
    // as "pending" and its counters to start at zero.
    batch_ = sql("INSERT INTO task_batches DEFAULT VALUES RETURNING id")[0][0].as<std::string>();
  }

  // Inserts a task created `ageSec` seconds ago; payload and result are JSON text or NULL.
  std::string addTask(const std::string& device, const std::string& type, const std::string& status, int ageSec,
                      std::optional<std::string> payload = std::nullopt,
                      std::optional<std::string> result = std::nullopt,
                      std::optional<std::string> batch = std::nullopt) {
    // An empty optional binds as NULL. The casts happen in SQL, so an unknown status or non-JSON
    // text fails the insert itself. A larger ageSec means an older row: 100 is older than 10.
    return sqlp("INSERT INTO tasks (device_id, type, status, payload, result, batch_id, created_at)"
                " VALUES ($1, $2, $3::task_status, $4::jsonb, $5::jsonb, $6, now() - make_interval(secs => $7))"
                " RETURNING id",
                device, type, status, payload, result, batch, ageSec)[0][0]
        .as<std::string>();
  }

  // Keeps the repository's order so that ElementsAre can check ordering as well as membership.
  static std::vector<std::string> ids(const std::vector<Task>& tasks) {
    std::vector<std::string> out;
    for (const auto& t : tasks) out.push_back(t.ID);
    return out;
  }

  // col is placed into the query text, so it may be an expression such as "updated_at >
  // created_at". The ::text cast gives PostgreSQL's own rendering, e.g. "true" or jsonb with a
  // space after each colon. Only the id is a bound parameter.
  std::string field(const std::string& table, const std::string& id, const std::string& col) {
    auto r = sqlp("SELECT (" + col + ")::text FROM " + table + " WHERE id = $1", id);
    return r[0][0].is_null() ? "<null>" : r[0][0].as<std::string>();
  }

  std::string device_, other_, batch_;
};

TEST_F(TaskRepoTest, FindersSelectByDeviceStatusAndTypeOldestFirst) {
  auto none = FindPendingForDevice(device_);
  ASSERT_TRUE(none.has_value()) << none.error().message;
  EXPECT_TRUE(none->empty());

  auto newer = addTask(device_, "reboot", "pending", 10);
  auto older = addTask(device_, "getParameterValues", "pending", 100);
  addTask(device_, "reboot", "in_progress", 200);
  addTask(other_, "reboot", "pending", 300);
  auto diagOld = addTask(device_, "diagnostic", "in_progress", 50);
  auto diagNew = addTask(device_, "diagnostic", "in_progress", 5);
  auto diagPending = addTask(device_, "diagnostic", "pending", 500);
  addTask(device_, "diagnostic", "completed", 500);

  auto pending = FindPendingForDevice(device_);
  ASSERT_TRUE(pending.has_value()) << pending.error().message;
  // Only pending rows of this device count, oldest first: ages 500, 100 and 10. The completed
  // diagnostic, the in-progress reboot and the other device's task are all excluded.
  EXPECT_THAT(ids(*pending), ElementsAre(diagPending, older, newer));
  auto diags = FindInProgressDiagnostics(device_);
  ASSERT_TRUE(diags.has_value()) << diags.error().message;
  // Only in-progress rows of type "diagnostic" count, oldest first: age 50 before age 5.
  EXPECT_THAT(ids(*diags), ElementsAre(diagOld, diagNew));

  // The loader's single read splits into exactly the two lists above: the in-progress
  // reboot and the other device's task belong to neither.
  auto both = FindLoaderTasks(device_);
  ASSERT_TRUE(both.has_value()) << both.error().message;
  EXPECT_THAT(ids(both->Pending), ElementsAre(diagPending, older, newer));
  ASSERT_TRUE(both->InProgressDiagnostics.has_value());
  EXPECT_THAT(ids(*both->InProgressDiagnostics), ElementsAre(diagOld, diagNew));
  for (const auto& t : both->Pending) EXPECT_EQ(t.Status, kTaskPending);
  for (const auto& t : *both->InProgressDiagnostics) EXPECT_EQ(t.Type, "diagnostic");

  // The other device has one pending reboot and no diagnostics; the diagnostics list is still
  // present, only empty.
  auto none2 = FindLoaderTasks(other_);
  ASSERT_TRUE(none2.has_value()) << none2.error().message;
  EXPECT_EQ(none2->Pending.size(), 1u);
  ASSERT_TRUE(none2->InProgressDiagnostics.has_value());
  EXPECT_TRUE(none2->InProgressDiagnostics->empty());

  auto bad = FindLoaderTasks("not-a-uuid");
  ASSERT_FALSE(bad.has_value());
  // The error carries the pending query's label even though FindLoaderTasks was called.
  EXPECT_THAT(bad.error().message, ::testing::StartsWith("find pending tasks: ERROR: invalid input syntax for type uuid"));
}

// Payload and Result decode differently. A JSON object is kept for both. A SQL NULL gives no value
// for both. A jsonb string, array or null becomes an empty object for Payload but no value for
// Result.
TEST_F(TaskRepoTest, RowDecodingFillsEveryFieldAndToleratesBadJSON) {
  struct Case {
    std::optional<std::string> payload;
    std::optional<std::string> result;
    std::optional<json> wantPayload;
    std::optional<json> wantResult;
  } cases[] = {
      {R"({"commandKey": "k", "n": 1})", R"({"ok": true})", json{{"commandKey", "k"}, {"n", 1}}, json{{"ok", true}}},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {R"("just text")", R"("just text")", json::object(), std::nullopt},
      {R"([1, 2])", R"([1, 2])", json::object(), std::nullopt},
      {"null", "null", json::object(), std::nullopt},
  };
  for (const auto& c : cases) {
    // Labels any failure with the payload text, or "NULL" when the column is NULL.
    SCOPED_TRACE(c.payload.value_or("NULL"));
    auto id = addTask(device_, "reboot", "pending", 1, c.payload, c.result, batch_);
    auto t = FindTaskByID(id);
    ASSERT_TRUE(t.has_value()) << t.error().message;
    EXPECT_EQ(t->ID, id);
    EXPECT_EQ(t->DeviceID, device_);
    EXPECT_EQ(t->BatchID, batch_);
    EXPECT_EQ(t->Type, "reboot");
    EXPECT_EQ(t->Status, "pending");
    EXPECT_EQ(t->Payload, c.wantPayload);
    EXPECT_EQ(t->Result, c.wantResult);
    EXPECT_FALSE(t->ErrorMessage.has_value());
    EXPECT_EQ(t->RetryCount, 0);
    // addTask sets neither retry column, so these values come from the table defaults.
    EXPECT_EQ(t->MaxRetries, 3);
    // created_at is backdated by one second while updated_at is left to the table, so it lands
    // later.
    EXPECT_LT(t->CreatedAt, t->UpdatedAt);
    EXPECT_FALSE(t->CompletedAt.has_value());
  }
  // Without a batch argument the column is NULL and BatchID stays empty.
  auto plain = FindTaskByID(addTask(device_, "reboot", "pending", 1));
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->BatchID.has_value());
}

TEST_F(TaskRepoTest, MissingTasksGiveTheirErrorTexts) {
  const std::string unknown = "00000000-0000-4000-8000-000000000000";
  auto byId = FindTaskByID(unknown);
  ASSERT_FALSE(byId.has_value());
  // A well-formed but unknown uuid yields "no rows". The update and the download finder report the
  // same condition, each with its own prefix, and the finder with none.
  EXPECT_EQ(byId.error().message, "find task by id: no rows in result set");

  auto upd = UpdateTaskStatus(unknown, kTaskCompleted, std::nullopt, "");
  ASSERT_FALSE(upd.has_value());
  EXPECT_EQ(upd.error().message, "update task status: no rows in result set");

  auto dl = FindDownloadTaskByCommandKey(device_, "nope");
  ASSERT_FALSE(dl.has_value());
  EXPECT_EQ(dl.error().message, "no rows in result set");

  auto badId = FindTaskByID("not-a-uuid");
  ASSERT_FALSE(badId.has_value());
  EXPECT_THAT(badId.error().message, ::testing::StartsWith("find task by id: ERROR: invalid input syntax for type uuid"));

  // The task exists; it is the status text that the task_status enum rejects.
  auto badStatus = UpdateTaskStatus(addTask(device_, "reboot", "pending", 1), "done", std::nullopt, "");
  ASSERT_FALSE(badStatus.has_value());
  EXPECT_THAT(badStatus.error().message,
              ::testing::StartsWith("update task status: ERROR: invalid input value for enum task_status: \"done\""));
}

TEST_F(TaskRepoTest, DownloadTaskIsFoundByItsCommandKeyOnly) {
  auto match = addTask(device_, "download", "in_progress", 1, R"({"commandKey": "fw-1"})");
  addTask(device_, "download", "pending", 1, R"({"commandKey": "fw-2"})");
  addTask(device_, "reboot", "in_progress", 1, R"({"commandKey": "fw-3"})");
  addTask(other_, "download", "in_progress", 1, R"({"commandKey": "fw-4"})");
  struct Case {
    std::string device, key;
    bool found;
  } cases[] = {
      {device_, "fw-1", true}, {device_, "fw-2", false}, {device_, "fw-3", false},
      {device_, "fw-4", false}, {other_, "fw-4", true},  {device_, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto t = FindDownloadTaskByCommandKey(c.device, c.key);
    EXPECT_EQ(t.has_value(), c.found);
    // Only the fw-1 hit is checked by id; the fw-4 hit on other_ is checked for presence only.
    if (t && c.key == "fw-1") {
      EXPECT_EQ(t->ID, match);
    }
  }
}

TEST_F(TaskRepoTest, StatusUpdatesTouchOnlyWhatTheyCarry) {
  auto id = addTask(device_, "getParameterValues", "pending", 1, std::nullopt, R"({"previous": 1})", batch_);

  // Moving to in_progress changes status and updated_at only. completed_at, error_message and
  // result stay as they were, and the batch is not recounted, so its status stays "pending".
  ASSERT_TRUE(UpdateTaskStatus(id, kTaskInProgress, std::nullopt, "").has_value());
  EXPECT_EQ(field("tasks", id, "status"), "in_progress");
  EXPECT_EQ(field("tasks", id, "completed_at"), "<null>");
  EXPECT_EQ(field("tasks", id, "error_message"), "<null>");
  EXPECT_EQ(field("tasks", id, "result"), R"({"previous": 1})");
  EXPECT_EQ(field("tasks", id, "updated_at > created_at"), "true");
  EXPECT_EQ(field("task_batches", batch_, "status"), "pending") << "in_progress must not recount the batch";

  // A terminal status stamps completed_at, stores a non-empty message and recounts the batch, here
  // to one failed device.
  ASSERT_TRUE(UpdateTaskStatus(id, kTaskFailed, std::nullopt, "CPE fault 9002").has_value());
  EXPECT_EQ(field("tasks", id, "error_message"), "CPE fault 9002");
  EXPECT_EQ(field("tasks", id, "result"), R"({"previous": 1})");
  EXPECT_EQ(field("tasks", id, "completed_at IS NOT NULL"), "true");
  EXPECT_EQ(field("task_batches", batch_, "failed_devices"), "1");

  // An empty message and no result keep what is stored; a result replaces it.
  ASSERT_TRUE(UpdateTaskStatus(id, kTaskCompleted, std::nullopt, "").has_value());
  EXPECT_EQ(field("tasks", id, "error_message"), "CPE fault 9002");
  EXPECT_EQ(field("tasks", id, "result"), R"({"previous": 1})");
  ASSERT_TRUE(UpdateTaskStatus(id, kTaskCompleted, json{{"values", json::array({"a"})}}, "").has_value());
  EXPECT_EQ(field("tasks", id, "result"), R"({"values": ["a"]})");
}

// The batch holds three tasks. The extra completed task outside it must never be counted.
TEST_F(TaskRepoTest, BatchCountersFollowTasksThroughTheLastOne) {
  auto a = addTask(device_, "reboot", "in_progress", 3, std::nullopt, std::nullopt, batch_);
  auto b = addTask(device_, "reboot", "in_progress", 2, std::nullopt, std::nullopt, batch_);
  auto c = addTask(other_, "reboot", "pending", 1, std::nullopt, std::nullopt, batch_);
  addTask(other_, "reboot", "completed", 1);  // outside the batch
  struct Step {
    std::string task, status, completed, failed, batchStatus;
  } steps[] = {
      {a, kTaskCompleted, "1", "0", "in_progress"},
      {b, kTaskFailed, "1", "1", "in_progress"},
      {c, kTaskInProgress, "1", "1", "in_progress"},
      {c, kTaskCompleted, "2", "1", "completed"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.task + " " + s.status);
    ASSERT_TRUE(UpdateTaskStatus(s.task, s.status, std::nullopt, "").has_value());
    // An in_progress update does no recount, so the counters are only checked after terminal
    // updates.
    if (s.status == kTaskInProgress) continue;  // no recount
    EXPECT_EQ(field("task_batches", batch_, "completed_devices"), s.completed);
    EXPECT_EQ(field("task_batches", batch_, "failed_devices"), s.failed);
    EXPECT_EQ(field("task_batches", batch_, "status"), s.batchStatus);
  }
}

TEST_F(TaskRepoTest, ConcurrentCompletionsLeaveExactBatchCounters) {
  std::vector<std::string> tasks;
  // The {} arguments leave payload and result empty, so those columns are NULL.
  for (int i = 0; i < 24; ++i) tasks.push_back(addTask(device_, "reboot", "in_progress", 1, {}, {}, batch_));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    // t is captured by value so each thread keeps its own stride start. tasks and failures are
    // shared by reference: tasks is only read, failures is atomic.
    threads.emplace_back([&, t] {
      // Thread t handles indices t, t+8 and t+16, so the 24 tasks are split three per thread with
      // no overlap.
      for (std::size_t i = t; i < tasks.size(); i += 8) {
        // Indices 0, 3, …, 21 fail: 8 failures and 16 completions, which are the exact counts
        // expected below, with no lost or double-counted update.
        auto status = i % 3 == 0 ? kTaskFailed : kTaskCompleted;
        if (!UpdateTaskStatus(tasks[i], status, std::nullopt, "")) failures++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(field("task_batches", batch_, "completed_devices"), "16");
  EXPECT_EQ(field("task_batches", batch_, "failed_devices"), "8");
  EXPECT_EQ(field("task_batches", batch_, "status"), "completed");
}

TEST_F(TaskRepoTest, RetryAndPayloadUpdates) {
  // The payload starts with keys "a" and "b".
  auto id = addTask(device_, "diagnostic", "in_progress", 1, R"({"a": 1, "b": 2})");
  ASSERT_TRUE(IncrementRetry(id).has_value());
  ASSERT_TRUE(IncrementRetry(id).has_value());
  ASSERT_TRUE(UpdateTaskPayload(id, json{{"a", 3}}).has_value());
  auto t = FindTaskByID(id);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->RetryCount, 2);
  // Key "b" is gone, so the update overwrote the column instead of merging.
  EXPECT_EQ(t->Payload, (json{{"a", 3}})) << "the payload is replaced whole";

  auto bad = IncrementRetry("x");
  ASSERT_FALSE(bad.has_value());
  // "x" is not a valid uuid, so the database rejects both calls and each error carries its
  // operation prefix.
  EXPECT_THAT(bad.error().message, ::testing::StartsWith("increment task retry: ERROR:"));
  auto badPayload = UpdateTaskPayload("x", json::object());
  ASSERT_FALSE(badPayload.has_value());
  EXPECT_THAT(badPayload.error().message, ::testing::StartsWith("update task payload: ERROR:"));
}

TEST_F(TaskRepoTest, TaskJsonUsesColumnNames) {
  auto t = FindTaskByID(addTask(device_, "reboot", "pending", 0, R"({"k": "v"})"));
  ASSERT_TRUE(t.has_value());
  // The conversion to JSON uses the snake_case column names. Empty optionals become JSON null, and
  // timestamps use the same FormatTimestamp text.
  json j = *t;
  EXPECT_EQ(j["device_id"], device_);
  EXPECT_EQ(j["payload"], (json{{"k", "v"}}));
  EXPECT_TRUE(j["result"].is_null());
  EXPECT_TRUE(j["completed_at"].is_null());
  EXPECT_EQ(j["created_at"], FormatTimestamp(t->CreatedAt));
}

}  // namespace
}  // namespace tallow::db
