/*
 * Maps rows of the tasks table to Task values and runs the status, retry and payload updates on
 * them. Every SELECT lists the same thirteen columns in one order, so decodeTask reads them by
 * position, and decodeList and FindLoaderTasks wrap its failures as "scan task row".
 * UpdateTaskStatus stamps completion for final statuses and, when the row names a batch, calls
 * UpdateBatchCounters, which recounts that batch under a row lock. Named Statements go through
 * execPrepared, bare strings through execParams.
 */
#include "db/task_repo.h"

#include <chrono>

#include <fmt/format.h>

#include "db/detail/json.h"
#include "db/detail/pg.h"

namespace tallow::db {

using detail::execParams;
using detail::execPrepared;
using detail::Statement;
using nlohmann::json;

namespace {

// This column order is what decodeTask's indices 0..12 rely on; inserting or reordering a column
// shifts every index there.
#define TASK_COLUMNS                                                                                        \
  "id, device_id, batch_id, type, status, payload, result, error_message, retry_count, max_retries, " \
  "created_at, updated_at, completed_at"

const Statement kFindPending{"task_find_pending",
                             "SELECT " TASK_COLUMNS
                             " FROM tasks WHERE device_id = $1 AND status = 'pending' ORDER BY created_at ASC"};
const Statement kFindInProgressDiagnostics{
    "task_find_in_progress_diagnostics",
    "SELECT " TASK_COLUMNS
    " FROM tasks WHERE device_id = $1 AND status = 'in_progress' AND type = 'diagnostic' ORDER BY created_at ASC"};
// The status test on its own first lets the (device_id, status, created_at) index serve it.
const Statement kFindLoaderTasks{
    "task_find_loader_tasks",
    "SELECT " TASK_COLUMNS
    " FROM tasks WHERE device_id = $1 AND status IN ('pending', 'in_progress')"
    " AND (status = 'pending' OR type = 'diagnostic') ORDER BY created_at ASC"};
const Statement kFindByID{"task_find_by_id", "SELECT " TASK_COLUMNS " FROM tasks WHERE id = $1"};
// A NULL parameter keeps the stored value through COALESCE, so callers pass nullopt to leave
// result, error_message or completed_at as they are; RETURNING batch_id yields no row when the id
// is unknown.
const Statement kUpdateStatus{"task_update_status", R"SQL(
UPDATE tasks SET status = $2::task_status,
                 result = COALESCE($3::jsonb, result),
                 error_message = COALESCE($4, error_message),
                 completed_at = COALESCE($5::timestamptz, completed_at),
                 updated_at = NOW()
WHERE id = $1
RETURNING batch_id)SQL"};

// These are bare strings, passed to execParams or run inside the batch transaction, not named
// Statements for execPrepared.
const char* const kFindDownloadByCommandKey =
    "SELECT " TASK_COLUMNS
    " FROM tasks WHERE device_id = $1 AND type = 'download' AND status = 'in_progress'"
    " AND payload->>'commandKey' = $2 LIMIT 1";
const char* const kIncrementRetry = "UPDATE tasks SET retry_count = retry_count + 1, updated_at = NOW() WHERE id = $1";
const char* const kUpdatePayload = "UPDATE tasks SET payload = $2::jsonb, updated_at = NOW() WHERE id = $1";
const char* const kLockBatch = "SELECT 1 FROM task_batches WHERE id = $1 FOR UPDATE";
// The counts are recomputed from scratch rather than incremented, so running it twice gives the
// same numbers. Example: tasks completed, failed and pending give completed_devices 1,
// failed_devices 1, status in_progress.
const char* const kRecountBatch = R"SQL(
UPDATE task_batches SET
  completed_devices = (SELECT count(*) FROM tasks WHERE batch_id = $1 AND status = 'completed'),
  failed_devices = (SELECT count(*) FROM tasks WHERE batch_id = $1 AND status = 'failed'),
  status = CASE
    WHEN EXISTS (SELECT 1 FROM tasks WHERE batch_id = $1 AND status IN ('pending', 'in_progress'))
    THEN 'in_progress'::task_status
    ELSE 'completed'::task_status
  END,
  updated_at = NOW()
WHERE id = $1)SQL";

#undef TASK_COLUMNS

// NULL gives nullopt. Text that is not a JSON object, such as [1,2], 5 or unparsable text, gives
// an empty object when emptyWhenUndecodable is set and nullopt otherwise.
std::optional<json> decodeObject(const pqxx::field& f, bool emptyWhenUndecodable) {
  if (f.is_null()) return std::nullopt;
  auto j = detail::parseJSON(std::string_view(f.c_str(), f.size()));
  if (j && j->is_object()) return std::move(*j);
  if (emptyWhenUndecodable) return json::object();
  return std::nullopt;
}

// Fields 0..9 are read inside try because conversions such as as<int> throw, and the exception
// text becomes the error. The three timestamps return Results instead, and only completed_at may
// be NULL.
Result<Task> decodeTask(const pqxx::row& r) {
  Task t;
  try {
    t.ID = detail::textOrEmpty(r[0]);
    t.DeviceID = detail::textOrEmpty(r[1]);
    t.BatchID = detail::optText(r[2]);
    t.Type = detail::textOrEmpty(r[3]);
    t.Status = detail::textOrEmpty(r[4]);
    t.Payload = decodeObject(r[5], true);
    t.Result = decodeObject(r[6], false);
    t.ErrorMessage = detail::optText(r[7]);
    t.RetryCount = r[8].as<int>();
    t.MaxRetries = r[9].as<int>();
  } catch (const std::exception& e) {
    return fail(detail::errorText(e));
  }
  auto created = detail::optTime(r[10]);
  auto updated = detail::optTime(r[11]);
  auto completed = detail::optTime(r[12]);
  if (!created) return fail(created.error());
  if (!updated) return fail(updated.error());
  if (!completed) return fail(completed.error());
  if (!*created || !*updated) return fail("created_at or updated_at is NULL");
  t.CreatedAt = **created;
  t.UpdatedAt = **updated;
  t.CompletedAt = *completed;
  return t;
}

// Takes the query's Result so callers can pass execPrepared's output directly. A statement error
// gets queryPrefix, and the first undecodable row aborts the whole list.
Result<std::vector<Task>> decodeList(const Result<pqxx::result>& r, const char* queryPrefix) {
  if (!r) return fail(wrap(queryPrefix, r.error()));
  std::vector<Task> out;
  out.reserve(r->size());
  for (const auto& row : *r) {
    auto t = decodeTask(row);
    if (!t) return fail(wrap("scan task row", t.error()));
    out.push_back(std::move(*t));
  }
  return out;
}

// Only these two statuses are final; they trigger the completed_at stamp and the batch recount in
// UpdateTaskStatus.
bool isFinal(const std::string& status) { return status == kTaskCompleted || status == kTaskFailed; }

}  // namespace

void to_json(json& j, const Task& t) {
  auto optStr = [](const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); };
  j = json{{"id", t.ID},
           {"device_id", t.DeviceID},
           {"batch_id", optStr(t.BatchID)},
           {"type", t.Type},
           {"status", t.Status},
           {"payload", t.Payload ? *t.Payload : json(nullptr)},
           {"result", t.Result ? *t.Result : json(nullptr)},
           {"error_message", optStr(t.ErrorMessage)},
           {"retry_count", t.RetryCount},
           {"max_retries", t.MaxRetries},
           {"created_at", FormatTimestamp(t.CreatedAt)},
           {"updated_at", FormatTimestamp(t.UpdatedAt)},
           {"completed_at", t.CompletedAt ? json(FormatTimestamp(*t.CompletedAt)) : json(nullptr)}};
}

Result<std::vector<Task>> FindPendingForDevice(const std::string& deviceID) {
  return decodeList(execPrepared(kFindPending, deviceID), "find pending tasks");
}

Result<std::vector<Task>> FindInProgressDiagnostics(const std::string& deviceID) {
  return decodeList(execPrepared(kFindInProgressDiagnostics, deviceID), "find in-progress diagnostics");
}

// Decodes each row once and routes it by its status column. The SQL condition ensures that a row
// which is not pending is an in-progress diagnostic.
Result<LoaderTasks> FindLoaderTasks(const std::string& deviceID) {
  auto r = execPrepared(kFindLoaderTasks, deviceID);
  if (!r) return fail(wrap("find pending tasks", r.error()));
  LoaderTasks out;
  for (const auto& row : *r) {
    // Status is compared as raw text before decoding, so routing works even for a row that later
    // fails to decode.
    const bool pending = std::string_view(row[4].c_str(), row[4].size()) == kTaskPending;
    // Once the diagnostics Result holds an error, its remaining rows are skipped without decoding;
    // pending rows are still read.
    if (!pending && !out.InProgressDiagnostics) continue;  // that list already failed
    auto t = decodeTask(row);
    if (!t) {
      if (pending) return fail(wrap("scan task row", t.error()));
      // A bad diagnostic row replaces that whole list with an error but does not fail the call, so
      // the pending list still reaches the loader.
      out.InProgressDiagnostics = fail(wrap("scan task row", t.error()));
      continue;
    }
    (pending ? out.Pending : *out.InProgressDiagnostics).push_back(std::move(*t));
  }
  return out;
}

Result<Task> FindTaskByID(const std::string& taskID) {
  static constexpr const char* kPrefix = "find task by id";
  auto r = execPrepared(kFindByID, taskID);
  if (!r) return fail(wrap(kPrefix, r.error()));
  // An unknown id is an error carrying kNoRows, not an empty Task.
  if (r->empty()) return fail(wrap(kPrefix, detail::kNoRows));
  auto t = decodeTask((*r)[0]);
  if (!t) return fail(wrap(kPrefix, t.error()));
  return t;
}

Result<Task> FindDownloadTaskByCommandKey(const std::string& deviceID, const std::string& commandKey) {
  auto r = execParams(kFindDownloadByCommandKey, deviceID, commandKey);
  if (!r) return fail(r.error());
  if (r->empty()) return fail(detail::kNoRows);
  return decodeTask((*r)[0]);
}

Result<void> UpdateTaskStatus(const std::string& taskID, const std::string& status,
                              const std::optional<json>& result, const std::string& errorMessage) {
  std::optional<std::string> resultText;
  if (result) {
    auto t = detail::dumpJSON(*result);
    if (!t) return fail(wrap("marshal task result", t.error()));
    resultText = std::move(*t);
  }
  std::optional<std::string> completedAt;
  // A final status gets the server's current time, sent as text and cast with ::timestamptz. Any
  // other status passes nullopt, which keeps an earlier stamp.
  if (isFinal(status)) completedAt = FormatTimestamp(std::chrono::system_clock::now());
  std::optional<std::string> message;
  // An empty message is sent as NULL, so it never clears a stored error_message.
  if (!errorMessage.empty()) message = errorMessage;

  auto r = execPrepared(kUpdateStatus, taskID, status, resultText, message, completedAt);
  if (!r) return fail(wrap("update task status", r.error()));
  if (r->empty()) return fail(wrap("update task status", detail::kNoRows));
  auto batch = detail::optText((*r)[0][0]);
  // A task with a NULL batch_id skips the recount. A recount failure is reported after the status
  // statement has already run.
  if (isFinal(status) && batch) {
    auto b = UpdateBatchCounters(*batch);
    if (!b) return fail(wrap("update batch counters after task status", b.error()));
  }
  return ok();
}

Result<void> UpdateBatchCounters(const std::string& batchID) {
  // The recount runs after taking the batch row's lock, in its own transaction, so its
  // snapshot includes every task change committed before it: two sessions finishing the
  // last tasks of a batch at the same moment cannot both count without the other's.
  auto r = detail::withConnection([&](detail::PgConnection& pc) {
    // If either statement throws, commit is never reached, and pqxx::work rolls back when it is
    // destroyed.
    pqxx::work tx(pc.conn);
    tx.exec_params(kLockBatch, batchID);
    auto res = tx.exec_params(kRecountBatch, batchID);
    tx.commit();
    return res;
  });
  if (!r) return fail(wrap("update batch counters", r.error()));
  return ok();
}

Result<void> IncrementRetry(const std::string& taskID) {
  // The affected-row count is not checked, so an unknown id still returns ok.
  auto r = execParams(kIncrementRetry, taskID);
  if (!r) return fail(wrap("increment task retry", r.error()));
  return ok();
}

Result<void> UpdateTaskPayload(const std::string& taskID, const json& payload) {
  // Serialisation happens before any database call, so a payload that cannot be dumped never
  // reaches the table.
  auto t = detail::dumpJSON(payload);
  if (!t) return fail(wrap("marshal task payload", t.error()));
  auto r = execParams(kUpdatePayload, taskID, *t);
  if (!r) return fail(wrap("update task payload", r.error()));
  return ok();
}

}  // namespace tallow::db
