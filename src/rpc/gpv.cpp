/*
 * Handles a GetParameterValues answer in three stages. First, each reported value is copied into
 * the session's pending parameter updates under the session lock. Unless the read belongs to a
 * diagnostic task, the list then goes to the WiFi and WAN stages whose markers occur in any name.
 * Last, a diagnostic read goes to the judge, and any other read marks its task completed with a
 * name-to-value map. The stages come from defaultGpvStages(), whose members are all empty, so by
 * default only the pending updates and the task row are written.
 */
#include "rpc/gpv.h"

#include <array>
#include <mutex>
#include <string_view>

#include "db/task_repo.h"
#include "log/log.h"

namespace tallow::rpc {

namespace {

using nlohmann::json;

// Matched as substrings anywhere in a name, so "WiFi." hits "Device.WiFi.SSID.1.SSID" and
// "WLANConfiguration." hits the InternetGatewayDevice WLAN paths.
constexpr std::array<std::string_view, 2> kWifiMarkers{"WiFi.", "WLANConfiguration."};
// The same substring test applies here, so the vendor prefixes match wherever they occur and the
// two DeviceInfo entries send uptime and model-name reads to the WAN stage; one list can match
// both marker sets and reach both stages.
constexpr std::array<std::string_view, 11> kWanMarkers{
    "PPP.",        "DNS.",  "Routing.", "Optical.", "WANPPPConnection.", "WANIPConnection.", "WANDevice.",
    "X_HW_", "X_DATACOM", "DeviceInfo.UpTime", "DeviceInfo.ModelName"};

// Stops at the first name that contains any marker; an empty parameter list gives false.
template <std::size_t N>
bool anyNameContains(const SessionParams& params, const std::array<std::string_view, N>& markers) {
  for (const auto& p : params) {
    for (auto m : markers) {
      if (p.Name.find(m) != std::string::npos) return true;
    }
  }
  return false;
}

// A read counts as diagnostic only when it has a task id and the RPC last sent was flagged as a
// diagnostic result read; the server's own requests, with an empty task id, never are.
bool isDiagnosticRead(const session::SessionContext& sess, const std::string& taskId) {
  return !taskId.empty() && sess.LastSentRpc && sess.LastSentRpc->IsDiagnosticResult;
}

}  // namespace

// Function-local static, built once on first call and shared for the program's lifetime; with
// every member empty, each stage is skipped.
const GpvStages& defaultGpvStages() {
  // The WiFi and WAN collectors and the diagnostic judging plug in here as they are built.
  static const GpvStages stages{};
  return stages;
}

bool hasWifiParams(const SessionParams& params) { return anyNameContains(params, kWifiMarkers); }
bool hasWanParams(const SessionParams& params) { return anyNameContains(params, kWanMarkers); }

json gpvTaskResult(const SessionParams& params) {
  json result = json::object();
  for (const auto& p : params) result[p.Name] = p.Value;
  return result;
}

Result<void> HandleGPVResponse(session::SessionContext& sess, const SessionParams& params, const std::string& taskId) {
  return HandleGPVResponse(sess, params, taskId, defaultGpvStages());
}

Result<void> HandleGPVResponse(session::SessionContext& sess, const SessionParams& params, const std::string& taskId,
                               const GpvStages& stages) {
  log::info("GetParameterValuesResponse received",
            {{"serial", sess.SerialNumber}, {"count", params.size()}, {"taskId", taskId}});
  // Without a DeviceID the answer is dropped whole: nothing is stored, no task is touched, and
  // success is returned.
  if (sess.DeviceID.empty()) return ok();

  {
    std::lock_guard lock(sess.mu);
    // A name already pending is overwritten, so a repeated name keeps the last value seen in this
    // session.
    for (const auto& p : params) sess.PendingParameterUpdates[p.Name] = session::ParameterUpdate{p.Value, p.Type};
  }

  const bool diagnosticRead = isDiagnosticRead(sess, taskId);
  if (!diagnosticRead) {
    if (stages.processWifi && hasWifiParams(params)) {
      auto r = stages.processWifi(sess, params);
      if (!r) log::warn("failed to process WiFi parameters", {{"error", r.error()}});
    }
    if (stages.processWan && hasWanParams(params)) {
      auto r = stages.processWan(sess, params);
      if (!r) log::warn("failed to process WAN parameters", {{"error", r.error()}});
    }
  }

  if (taskId.empty()) return ok();

  if (diagnosticRead) {
    if (!stages.diagnosticResult) return ok();  // no judge yet: the task stays "in_progress"
    return stages.diagnosticResult(sess, params, taskId);
  }

  // The error text is left empty; a failed update is only logged and ok is still returned, so the
  // caller never sees it.
  auto r = db::UpdateTaskStatus(taskId, "completed", gpvTaskResult(params), "");
  if (!r) log::warn("failed to update task status after GPV", {{"taskId", taskId}, {"error", r.error()}});
  return ok();
}

}  // namespace tallow::rpc
