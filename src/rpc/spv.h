#pragma once
// SetParameterValues answers: an accepted diagnostic trigger marks its task "_triggered" so a
// later session reads the results; any other task with nothing left to read completes.
#include <cstdint>
#include <string>

#include "common/error.h"
#include "session/context.h"

namespace tallow::rpc {

// status is the SetParameterValuesResponse's Status; taskId the TaskID of the RPC answered.
// Returns an error only when an ordinary task could not be completed.
Result<void> HandleSPVResponse(session::SessionContext& sess, std::int64_t status, const std::string& taskId);

}  // namespace tallow::rpc
