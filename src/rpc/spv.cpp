/*
 * Decides what a SetParameterValuesResponse means for the task behind it. An answer to a
 * diagnostic trigger only sets "_triggered" in the task payload. An answer whose task still has a
 * diagnostic-result read queued in this session leaves the task as it is. Any other answer
 * completes the task with the CPE's status and publishes "task:completed". An answer with no task
 * id changes nothing.
 */
#include "rpc/spv.h"

#include <nlohmann/json.hpp>

#include "db/task_repo.h"
#include "events/publisher.h"
#include "log/log.h"

namespace tallow::rpc {

namespace {

using nlohmann::json;

// The CPE accepted the diagnostic's parameters and runs the test on its own: remember that in
// the payload, so that the loader reads the results in a later session.
void acknowledgeTrigger(const std::string& taskId) {
  auto task = db::FindTaskByID(taskId);
  if (!task) {
    log::warn("failed to find task for diagnostic trigger", {{"taskId", taskId}, {"error", task.error()}});
    return;
  }
  // Every existing payload key is kept. A missing or non-object payload starts again as an empty
  // object, so "_triggered" is the only key added.
  json payload = task->Payload && task->Payload->is_object() ? *task->Payload : json::object();
  payload["_triggered"] = true;
  auto r = db::UpdateTaskPayload(taskId, payload);
  if (!r) log::warn("failed to set _triggered on diagnostic task", {{"taskId", taskId}, {"error", r.error()}});
  log::info("diagnostic SPV acknowledged, _triggered flag set; results will be read in next session",
            {{"taskId", taskId}});
}

// True when a queued RPC of this session carries the same task id and is marked as a
// diagnostic-result read.
bool hasQueuedDiagnosticRead(const session::SessionContext& sess, const std::string& taskId) {
  for (const auto& rpc : sess.PendingRpcs) {
    if (rpc.TaskID == taskId && rpc.IsDiagnosticResult) return true;
  }
  return false;
}

}  // namespace

Result<void> HandleSPVResponse(session::SessionContext& sess, std::int64_t status, const std::string& taskId) {
  const bool trigger = sess.LastSentRpc && sess.LastSentRpc->IsDiagnosticTrigger;
  log::info("SetParameterValuesResponse received",
            {{"serial", sess.SerialNumber}, {"status", status}, {"taskId", taskId}, {"isDiagTrigger", trigger}});
  // An RPC without a task id has no task to record, so the answer is only logged.
  if (taskId.empty()) return ok();

  if (trigger) {
    acknowledgeTrigger(taskId);
    return ok();
  }
  if (hasQueuedDiagnosticRead(sess, taskId)) {
    log::info("diagnostic SPV acknowledged, GPV result read queued", {{"taskId", taskId}});
    return ok();
  }

  // The stored result holds the CPE's Status, e.g. {"status": 0}, with an empty error. The event
  // is published only after this write succeeds; a failed write returns its error and publishes
  // nothing.
  auto r = db::UpdateTaskStatus(taskId, "completed", json{{"status", status}}, "");
  if (!r) {
    log::warn("failed to update task status after SPV", {{"taskId", taskId}, {"error", r.error()}});
    return fail(r.error());
  }
  events::PublishEvent("task:completed", json{{"taskId", taskId}, {"deviceId", sess.DeviceID}});
  return ok();
}

}  // namespace tallow::rpc
