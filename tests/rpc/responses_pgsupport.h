#pragma once
// For the task-handling *_pgtest: the shared PostgreSQL fixture (schema, emptied tables, the
// process pool; a missing TALLOW_TEST_DATABASE_URL fails the test), a device row per test,
// and helpers to put tasks and batches in and read them back.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "db/pg_fixture.h"
#include "provisioning/engine.h"

namespace tallow::testing {

struct TaskRow {
  std::string status;
  std::optional<nlohmann::json> payload;
  std::optional<nlohmann::json> result;
  std::optional<std::string> errorMessage;
  bool completed = false;  // completed_at set
};

struct BatchRow {
  int completed = 0;
  int failed = 0;
  std::string status;
};

class TaskDbTest : public PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (HasFatalFailure()) return;
    deviceId = insertDevice();
  }

  std::string insertDevice() {
    auto r = sqlp("INSERT INTO devices (serial_number) VALUES ($1) RETURNING id::text",
                  "test-" + provisioning::newRpcId());
    return r[0][0].as<std::string>();
  }

  // A task created `ageSeconds` ago (older tasks come first in the queue). A null payload is
  // stored as SQL NULL.
  std::string insertTask(const std::string& type, const nlohmann::json& payload, int ageSeconds = 0,
                         const std::string& status = "pending", const std::optional<std::string>& batchId = {},
                         const std::optional<std::string>& device = {}) {
    std::optional<std::string> payloadText;
    if (!payload.is_null()) payloadText = payload.dump();
    auto r = sqlp(
        "INSERT INTO tasks (device_id, batch_id, type, status, payload, created_at) "
        "VALUES ($1::uuid, $2::uuid, $3, $4::task_status, $5::jsonb, now() - make_interval(secs => $6::int)) "
        "RETURNING id::text",
        device.value_or(deviceId), batchId, type, status, payloadText, ageSeconds);
    return r[0][0].as<std::string>();
  }

  std::string insertBatch() {
    auto r = sql("INSERT INTO task_batches (status) VALUES ('in_progress') RETURNING id::text");
    return r[0][0].as<std::string>();
  }

  TaskRow readTask(const std::string& id) {
    auto r = sqlp(
        "SELECT status::text, payload::text, result::text, error_message, completed_at IS NOT NULL "
        "FROM tasks WHERE id = $1::uuid",
        id);
    TaskRow t;
    t.status = r[0][0].as<std::string>();
    if (!r[0][1].is_null()) t.payload = nlohmann::json::parse(r[0][1].as<std::string>());
    if (!r[0][2].is_null()) t.result = nlohmann::json::parse(r[0][2].as<std::string>());
    if (!r[0][3].is_null()) t.errorMessage = r[0][3].as<std::string>();
    t.completed = r[0][4].as<bool>();
    return t;
  }

  BatchRow readBatch(const std::string& id) {
    auto r = sqlp("SELECT completed_devices, failed_devices, status::text FROM task_batches WHERE id = $1::uuid", id);
    return BatchRow{r[0][0].as<int>(), r[0][1].as<int>(), r[0][2].as<std::string>()};
  }

  std::string deviceId;
};

}  // namespace tallow::testing
