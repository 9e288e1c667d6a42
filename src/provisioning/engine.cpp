#include "provisioning/engine.h"

#include <uuid/uuid.h>

#include <array>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/task_repo.h"
#include "log/log.h"
#include "provisioning/diagnostics_builder.h"

namespace tallow::provisioning {

namespace {

using nlohmann::json;

struct TypeRow {
  std::string_view type;
  std::string_view method;
};

// The task types that become one RPC each, with their payload handed over unchanged as the
// RPC's arguments.
constexpr std::array<TypeRow, 8> kPlainTypes{{
    {"reboot", "Reboot"},
    {"download", "Download"},
    {"add_object", "AddObject"},
    {"delete_object", "DeleteObject"},
    {"factory_reset", "FactoryReset"},
    {"get_parameter_names", "GetParameterNames"},
    {"get_parameter_values", "GetParameterValues"},
    {"set_parameter_values", "SetParameterValues"},
}};

constexpr std::string_view kDiagnosticType = "diagnostic";

// The payload as the RPC arguments: a task without a payload (or with one that is not an
// object) goes out with empty arguments.
json payloadOf(const db::Task& task) {
  if (task.Payload && task.Payload->is_object()) return *task.Payload;
  return json::object();
}

std::string diagnosticTypeOf(const json& payload) {
  auto it = payload.find("diagnosticType");
  if (it != payload.end() && it->is_string()) return it->get<std::string>();
  return {};
}

bool isTriggered(const json& payload) {
  auto it = payload.find("_triggered");
  return it != payload.end() && it->is_boolean() && it->get<bool>();
}

void markInProgress(const std::string& taskId) {
  auto r = db::UpdateTaskStatus(taskId, "in_progress", std::nullopt, "");
  if (!r) log::warn("failed to update task status", {{"taskId", taskId}, {"error", r.error()}});
}

session::PendingRpc rpcFor(const db::Task& task, std::string_view method, json args) {
  session::PendingRpc rpc;
  rpc.ID = newRpcId();
  rpc.Method = std::string(method);
  rpc.Args = std::move(args);
  rpc.TaskID = task.ID;
  return rpc;
}

// Queues the trigger of a pending diagnostic, or takes one over that the CPE already accepted.
// Returns whether the task now counts as this call's diagnostic.
bool takeDiagnostic(session::SessionContext& sess, const db::Task& task, bool isTR098) {
  json payload = payloadOf(task);
  std::string diagType = diagnosticTypeOf(payload);
  std::string basePath = GetDiagnosticBasePath(diagType, isTR098);
  if (basePath.empty()) return false;  // not a diagnostic we can run: stays "pending"

  if (!isTriggered(payload)) {
    auto params = BuildDiagnosticParams(diagType, basePath, isTR098, payload);
    if (!params) {
      // The request cannot be formed (no speed-test server, for one): sending it anyway
      // would point the CPE at a host that does not exist, so the task ends here.
      log::warn("diagnostic task failed", {{"taskId", task.ID}, {"error", params.error()}});
      auto r = db::UpdateTaskStatus(task.ID, "failed", std::nullopt, params.error().message);
      if (!r) log::warn("failed to update task status", {{"taskId", task.ID}, {"error", r.error()}});
      return false;
    }
    json list = json::array();
    for (const auto& p : *params) list.push_back({{"name", p.Name}, {"value", p.Value}, {"type", p.Type}});
    session::PendingRpc rpc =
        rpcFor(task, "SetParameterValues", json{{"parameterList", std::move(list)}, {"parameterKey", ""}});
    rpc.IsDiagnosticTrigger = true;
    sess.PendingRpcs.push_back(std::move(rpc));

    auto host = payload.find("host");
    std::string hostJson = host != payload.end() ? host->dump() : std::string();
    if (host != payload.end()) {
      log::info("diagnostic SPV queued",
                {{"taskId", task.ID}, {"diagType", diagType}, {"host", log::Raw{hostJson}}});
    } else {
      log::info("diagnostic SPV queued", {{"taskId", task.ID}, {"diagType", diagType}, {"host", log::Null{}}});
    }
  }
  markInProgress(task.ID);
  return true;
}

// Queues the read of the oldest in-progress diagnostic whose trigger the CPE has accepted.
void queueDiagnosticRead(session::SessionContext& sess, const Result<std::vector<db::Task>>& tasks, bool isTR098) {
  if (!tasks) {
    log::warn("failed to load in-progress diagnostics", {{"error", tasks.error()}});
    return;
  }
  for (const auto& task : *tasks) {
    json payload = payloadOf(task);
    if (!isTriggered(payload)) continue;
    std::string diagType = diagnosticTypeOf(payload);
    std::string basePath = GetDiagnosticBasePath(diagType, isTR098);
    if (basePath.empty()) continue;

    session::PendingRpc rpc =
        rpcFor(task, "GetParameterValues", json{{"parameterNames", json::array({basePath})}});
    rpc.IsDiagnosticResult = true;
    rpc.DiagnosticType = diagType;
    sess.PendingRpcs.push_back(std::move(rpc));
    log::info("diagnostic GPV queued (reading results)", {{"taskId", task.ID}, {"diagType", diagType}});
    return;
  }
}

}  // namespace

std::optional<std::string_view> rpcMethodForTaskType(std::string_view taskType) {
  for (const auto& row : kPlainTypes) {
    if (row.type == taskType) return row.method;
  }
  return std::nullopt;
}

std::string newRpcId() {
  uuid_t raw;
  uuid_generate_random(raw);
  char text[37];
  uuid_unparse_lower(raw, text);
  return std::string(text, 36);
}

Result<void> LoadPendingTasks(session::SessionContext& sess) {
  if (sess.DeviceID.empty()) return ok();
  const bool isTR098 = sess.DataModel == session::kDataModelIGD;

  // Both phases' tasks come from one read taken before phase 1 changes anything. Phase 1
  // cannot change what phase 2 would read: the only diagnostic it moves to "in_progress" is
  // the one it takes, and taking one skips phase 2.
  auto tasks = db::FindLoaderTasks(sess.DeviceID);
  if (!tasks) return fail(wrap("find pending tasks", tasks.error()));

  bool diagnosticTaken = false;
  for (const auto& task : tasks->Pending) {
    if (auto method = rpcMethodForTaskType(task.Type)) {
      sess.PendingRpcs.push_back(rpcFor(task, *method, payloadOf(task)));
      markInProgress(task.ID);
    } else if (task.Type == kDiagnosticType) {
      if (diagnosticTaken) {
        log::info("skipping diagnostic, another already queued this session", {{"taskId", task.ID}});
        continue;
      }
      diagnosticTaken = takeDiagnostic(sess, task, isTR098);
    }
    // Any other type is not ours to run: it stays "pending", unlogged.
  }

  if (!diagnosticTaken) queueDiagnosticRead(sess, tasks->InProgressDiagnostics, isTR098);
  return ok();
}

}  // namespace tallow::provisioning
