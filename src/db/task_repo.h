#pragma once
// The task queue that operators fill: finding a device's tasks, moving them through their
// statuses, storing results, and keeping batch counters right.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "db/time.h"

namespace tallow::db {

inline constexpr const char* kTaskPending = "pending";
inline constexpr const char* kTaskInProgress = "in_progress";
inline constexpr const char* kTaskCompleted = "completed";
inline constexpr const char* kTaskFailed = "failed";

// One row of tasks. Payload: absent for NULL, an empty object when the stored value is not
// a JSON object. Result: absent for NULL or when the stored value is not a JSON object.
struct Task {
  std::string ID;
  std::string DeviceID;
  std::optional<std::string> BatchID;
  std::string Type;
  std::string Status;
  std::optional<nlohmann::json> Payload;
  std::optional<nlohmann::json> Result;
  std::optional<std::string> ErrorMessage;
  int RetryCount = 0;
  int MaxRetries = 0;
  Time CreatedAt{};
  Time UpdatedAt{};
  std::optional<Time> CompletedAt;
};

// Column names as JSON members; times as RFC 3339 text, absent values null.
void to_json(nlohmann::json& j, const Task& t);

// The device's "pending" tasks, oldest first. Errors: "find pending tasks: ...",
// "scan task row: ...".
Result<std::vector<Task>> FindPendingForDevice(const std::string& deviceID);

// The device's "in_progress" tasks of type "diagnostic", oldest first. Errors:
// "find in-progress diagnostics: ...", "scan task row: ...".
Result<std::vector<Task>> FindInProgressDiagnostics(const std::string& deviceID);

// What the pending-task loader reads at each session, from one statement: the device's
// "pending" tasks and its "in_progress" tasks of type "diagnostic", each list oldest first.
// A row of the second list that cannot be decoded spoils only that list.
struct LoaderTasks {
  std::vector<Task> Pending;
  tallow::Result<std::vector<Task>> InProgressDiagnostics;
};

// FindPendingForDevice and FindInProgressDiagnostics in one round trip. Errors: "find
// pending tasks: ..." (the statement), "scan task row: ..." (a pending row).
Result<LoaderTasks> FindLoaderTasks(const std::string& deviceID);

// Error (a missing task included): "find task by id: ...".
Result<Task> FindTaskByID(const std::string& taskID);

// The device's in-progress "download" task whose payload "commandKey" matches. A missing
// row is an error too; errors carry the driver's text without a prefix.
Result<Task> FindDownloadTaskByCommandKey(const std::string& deviceID, const std::string& commandKey);

// Sets the status; a given result replaces the stored one, a non-empty message replaces the
// stored one, and "completed"/"failed" stamp completed_at and recount the task's batch.
// Errors: "marshal task result: ...", "update task status: ..." (also for an unknown id),
// "update batch counters after task status: update batch counters: ...".
Result<void> UpdateTaskStatus(const std::string& taskID, const std::string& status,
                              const std::optional<nlohmann::json>& result, const std::string& errorMessage);

// Recounts completed_devices and failed_devices from the batch's tasks and sets the batch
// "completed" once none is open. Error: "update batch counters: ...".
Result<void> UpdateBatchCounters(const std::string& batchID);

// Error: "increment task retry: ...".
Result<void> IncrementRetry(const std::string& taskID);

// Replaces the whole payload. Errors: "marshal task payload: ...", "update task payload: ...".
Result<void> UpdateTaskPayload(const std::string& taskID, const nlohmann::json& payload);

}  // namespace tallow::db
