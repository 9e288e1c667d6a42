#pragma once
// GetParameterValues answers: the reported values are kept for the device record, routed to
// the WiFi and WAN collectors, and complete the task that asked for them; a diagnostic read is
// handed to the judging of diagnostic results instead.
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "session/context.h"

namespace tallow::rpc {

using SessionParams = std::vector<session::ParameterValueStruct>;

// Where the GPV handling hands an answer on. An empty member means that stage does not exist
// in this build yet and is skipped: without a WiFi or WAN collector nothing is collected, and
// without a judge a diagnostic read leaves its task "in_progress" (it is read again in a later
// session). The collectors and the judge fill in defaultGpvStages() in gpv.cpp.
struct GpvStages {
  std::function<Result<void>(session::SessionContext&, const SessionParams&)> processWifi;
  std::function<Result<void>(session::SessionContext&, const SessionParams&)> processWan;
  std::function<Result<void>(session::SessionContext&, const SessionParams&, const std::string& taskId)>
      diagnosticResult;
};

// The stages of the running server.
const GpvStages& defaultGpvStages();

// taskId is the TaskID of the RPC that was answered (empty for the server's own requests).
// Only the error of the diagnostic judging is returned; every other failure is logged.
// Takes the session lock around its write of PendingParameterUpdates: call it without the lock.
Result<void> HandleGPVResponse(session::SessionContext& sess, const SessionParams& params, const std::string& taskId);
Result<void> HandleGPVResponse(session::SessionContext& sess, const SessionParams& params, const std::string& taskId,
                               const GpvStages& stages);

// Routing tests: whether any parameter name contains one of the WiFi / WAN markers.
bool hasWifiParams(const SessionParams& params);
bool hasWanParams(const SessionParams& params);

// The stored result of an ordinary GPV task: name -> value text, a repeated name keeping its
// last value.
nlohmann::json gpvTaskResult(const SessionParams& params);

}  // namespace tallow::rpc
