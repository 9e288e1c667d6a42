/*
 * Dispatches the CPE's answers to the RPC the server last sent. An answer's task is the TaskID of
 * the session's LastSentRpc, except for TransferComplete, which finds its download task by command
 * key because that download may have gone out in an earlier session. Each handler parses the body,
 * logs, and writes the task's status. Parse failures and failed status writes are only logged,
 * never returned. Completions publish "task:completed"; a Fault marks the task failed without
 * publishing.
 */
#include "rpc/responses.h"

#include <fmt/format.h>

#include <utility>

#include "db/task_repo.h"
#include "events/publisher.h"
#include "log/log.h"
#include "rpc/gpv.h"
#include "rpc/spv.h"
#include "soap/builder.h"
#include "soap/parser.h"

namespace tallow::rpc {

namespace {

using nlohmann::json;

// The CWMP fault code for an invalid parameter name; it is logged separately and its fault string
// is stored without the code prefix.
constexpr std::int64_t kFaultInvalidParameterName = 9005;

void publishTaskEvent(const char* event, const std::string& taskId, const std::string& deviceId) {
  events::PublishEvent(event, json{{"taskId", taskId}, {"deviceId", deviceId}});
}

// Reboot and FactoryReset answers carry nothing to read: the task is done once the CPE
// accepts. The event goes out even when the row could not be written, so that a watcher
// learns the device acted on it.
void handleAccepted(session::SessionContext& sess, const char* received, const char* updateFailed,
                    const char* resultStatus) {
  std::string taskId = findTaskIdForResponse(sess);
  log::info(received, {{"serial", sess.SerialNumber}, {"taskId", taskId}});
  // With no task id nothing is written or published.
  if (taskId.empty()) return;
  auto r = db::UpdateTaskStatus(taskId, "completed", json{{"status", resultStatus}}, "");
  if (!r) log::warn(updateFailed, {{"taskId", taskId}, {"error", r.error()}});
  publishTaskEvent("task:completed", taskId, sess.DeviceID);
}

// An empty task id skips both the write and the event; otherwise the event is published even when
// the write failed.
void completeTask(const session::SessionContext& sess, const std::string& taskId, json result,
                  const char* updateFailed) {
  if (taskId.empty()) return;
  auto r = db::UpdateTaskStatus(taskId, "completed", std::move(result), "");
  if (!r) log::warn(updateFailed, {{"taskId", taskId}, {"error", r.error()}});
  publishTaskEvent("task:completed", taskId, sess.DeviceID);
}

void handleAddObject(session::SessionContext& sess, const soap::CwmpMessage& msg) {
  // On a parse failure the task is left in its current status.
  auto parsed = soap::ParseAddObjectResponse(msg.MethodBody);
  if (!parsed) {
    log::warn("failed to parse AddObjectResponse", {{"error", parsed.error()}, {"serial", sess.SerialNumber}});
    return;
  }
  std::string taskId = findTaskIdForResponse(sess);
  log::info("AddObjectResponse received", {{"serial", sess.SerialNumber},
                                           {"taskId", taskId},
                                           {"instanceNumber", parsed->InstanceNumber},
                                           {"status", parsed->Status}});
  completeTask(sess, taskId, json{{"instanceNumber", parsed->InstanceNumber}, {"status", parsed->Status}},
               "failed to update add_object task");
}

void handleDeleteObject(session::SessionContext& sess, const soap::CwmpMessage& msg) {
  auto parsed = soap::ParseDeleteObjectResponse(msg.MethodBody);
  if (!parsed) {
    log::warn("failed to parse DeleteObjectResponse", {{"error", parsed.error()}, {"serial", sess.SerialNumber}});
    return;
  }
  std::string taskId = findTaskIdForResponse(sess);
  log::info("DeleteObjectResponse received",
            {{"serial", sess.SerialNumber}, {"taskId", taskId}, {"status", parsed->Status}});
  completeTask(sess, taskId, json{{"status", parsed->Status}}, "failed to update delete_object task");
}

void handleGPN(session::SessionContext& sess, const soap::CwmpMessage& msg) {
  // This parse has no failure path here, so the task is completed with whatever names it returns.
  auto names = soap::ParseGPNResponse(msg.MethodBody);
  std::string taskId = findTaskIdForResponse(sess);
  log::info("GetParameterNamesResponse received",
            {{"serial", sess.SerialNumber}, {"count", names.size()}, {"taskId", taskId}});
  completeTask(sess, taskId, json{{"parameters", gpnTaskResult(names)}}, "failed to update GPN task");
}

void handleGPV(session::SessionContext& sess, const soap::CwmpMessage& msg) {
  auto parsed = soap::ParseGPVResponse(msg);
  if (!parsed) {
    log::warn("failed to parse GPVResponse", {{"error", parsed.error()}, {"serial", sess.SerialNumber}});
    return;
  }
  // HandleGPVResponse takes the session lock itself, so it is called here without it.
  auto r = HandleGPVResponse(sess, soapToSessionParams(*parsed), findTaskIdForResponse(sess));
  if (!r) log::warn("HandleGPVResponse error", {{"error", r.error()}, {"serial", sess.SerialNumber}});
}

void handleSPV(session::SessionContext& sess, const soap::CwmpMessage& msg) {
  auto status = soap::ParseSPVResponse(msg.MethodBody);
  if (!status) {
    log::warn("failed to parse SPVResponse", {{"error", status.error()}, {"serial", sess.SerialNumber}});
    return;
  }
  auto r = HandleSPVResponse(sess, *status, findTaskIdForResponse(sess));
  if (!r) log::warn("HandleSPVResponse error", {{"error", r.error()}, {"serial", sess.SerialNumber}});
}

}  // namespace

// Empty when nothing was sent or the sent RPC had no task; every handler treats an empty id as "no
// task to update".
std::string findTaskIdForResponse(const session::SessionContext& sess) {
  return sess.LastSentRpc ? sess.LastSentRpc->TaskID : std::string();
}

std::vector<session::ParameterValueStruct> soapToSessionParams(const std::vector<soap::ParameterValueStruct>& params) {
  std::vector<session::ParameterValueStruct> out;
  out.reserve(params.size());
  for (const auto& p : params) out.push_back({p.Name, p.Value, p.Type});
  return out;
}

// For example, 9005 with "Invalid parameter name" is stored as "Invalid parameter name", while
// 9002 with "Internal error" becomes "[9002] Internal error".
std::string faultTaskError(std::int64_t faultCode, std::string_view faultString) {
  if (faultCode == kFaultInvalidParameterName) return std::string(faultString);
  return fmt::format("[{}] {}", faultCode, faultString);
}

// One {"name", "writable"} object per entry, in response order.
json gpnTaskResult(const std::vector<soap::ParameterInfo>& names) {
  json list = json::array();
  for (const auto& n : names) list.push_back(json{{"name", n.Name}, {"writable", n.Writable}});
  return list;
}

// A parse failure returns before the task is touched, leaving it in its current status.
void handleFault(session::SessionContext& sess, const soap::CwmpMessage& msg) {
  std::string taskId = findTaskIdForResponse(sess);
  auto fault = soap::ParseFault(msg.MethodBody);
  if (!fault) {
    log::warn("failed to parse Fault", {{"error", fault.error()}, {"serial", sess.SerialNumber}});
    return;
  }
  log::warn("CPE Fault received", {{"serial", sess.SerialNumber},
                                   {"faultCode", fault->FaultCode},
                                   {"faultMsg", fault->FaultString},
                                   {"taskId", taskId}});
  // 9005 only adds a log line; the task is still marked failed below.
  if (fault->FaultCode == kFaultInvalidParameterName) {
    log::info("Fault 9005 - invalid parameter, skipping and continuing", {{"serial", sess.SerialNumber}});
  }
  if (taskId.empty()) return;
  auto r = db::UpdateTaskStatus(taskId, "failed", std::nullopt, faultTaskError(fault->FaultCode, fault->FaultString));
  if (!r) log::warn("failed to update task status for fault", {{"taskId", taskId}, {"error", r.error()}});
}

// Any other method name is ignored without a log line.
void HandleCpeAnswer(session::SessionContext& sess, const soap::CwmpMessage& msg) {
  const std::string& m = msg.MethodName;
  if (m == "RebootResponse") {
    handleAccepted(sess, "RebootResponse received", "failed to update reboot task", "reboot_accepted");
  } else if (m == "FactoryResetResponse") {
    handleAccepted(sess, "FactoryResetResponse received", "failed to update factory_reset task",
                   "factory_reset_accepted");
  } else if (m == "AddObjectResponse") {
    handleAddObject(sess, msg);
  } else if (m == "DeleteObjectResponse") {
    handleDeleteObject(sess, msg);
  } else if (m == "GetParameterNamesResponse") {
    handleGPN(sess, msg);
  } else if (m == "GetParameterValuesResponse") {
    handleGPV(sess, msg);
  } else if (m == "SetParameterValuesResponse") {
    handleSPV(sess, msg);
  } else if (m == "Fault") {
    handleFault(sess, msg);
  }
}

// A parse failure gives nullopt, so no TransferCompleteResponse is built; otherwise the response
// echoes msg.ID even when no task matched.
std::optional<std::string> HandleTransferComplete(session::SessionContext& sess, const soap::CwmpMessage& msg) {
  auto tc = soap::ParseTransferComplete(msg.MethodBody);
  if (!tc) {
    log::warn("failed to parse TransferComplete", {{"error", tc.error()}, {"serial", sess.SerialNumber}});
    return std::nullopt;
  }
  const auto& fault = tc->FaultStruct;
  log::info("TransferComplete", {{"serial", sess.SerialNumber},
                                 {"commandKey", tc->CommandKey},
                                 {"faultCode", fault.FaultCode},
                                 {"faultString", fault.FaultString}});

  // The download may have gone out in an earlier session, so the task is found by the
  // command key it was sent with, not through the last sent RPC.
  if (!sess.DeviceID.empty() && !tc->CommandKey.empty()) {
    // A lookup error and a missing task are both logged at debug level only.
    auto task = db::FindDownloadTaskByCommandKey(sess.DeviceID, tc->CommandKey);
    if (!task) {
      log::debug("no matching download task for TransferComplete",
                 {{"commandKey", tc->CommandKey}, {"error", task.error()}});
    } else if (fault.FaultCode != 0) {
      auto r = db::UpdateTaskStatus(task->ID, "failed", std::nullopt, fmt::format("[{}] {}", fault.FaultCode, fault.FaultString));
      if (!r) {
        log::warn("failed to update download task to failed", {{"taskId", task->ID}, {"error", r.error()}});
      } else {
        log::warn("Download task failed",
                  {{"taskId", task->ID}, {"serial", sess.SerialNumber}, {"faultCode", fault.FaultCode}});
        publishTaskEvent("task:failed", task->ID, sess.DeviceID);
      }
    } else {
      json result{{"commandKey", tc->CommandKey}, {"startTime", tc->StartTime}, {"completeTime", tc->CompleteTime}};
      auto r = db::UpdateTaskStatus(task->ID, "completed", std::move(result), "");
      if (!r) {
        log::warn("failed to update download task to completed", {{"taskId", task->ID}, {"error", r.error()}});
      } else {
        log::info("Download task completed", {{"taskId", task->ID}, {"serial", sess.SerialNumber}});
        publishTaskEvent("task:completed", task->ID, sess.DeviceID);
      }
    }
  }
  return soap::BuildTransferCompleteResponse(msg.ID);
}

}  // namespace tallow::rpc
