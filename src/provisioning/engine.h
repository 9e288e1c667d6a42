#pragma once
// The pending-task loader: turns the operator tasks queued for a device into RPCs in the
// session's queue, and drives the two-session life of diagnostics (trigger in one session,
// read of the results in a later one).
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "session/context.h"

namespace tallow::provisioning {

// Appends the device's pending tasks to sess.PendingRpcs (after what is already queued) and
// marks them "in_progress"; triggers or takes over at most one diagnostic, and when none was,
// queues the read of at most one triggered diagnostic. Does nothing without a device id.
// Only a failure to read the pending tasks is returned; every other failure is logged.
// The queue is appended to without the session lock: the caller is the one request that
// works on the session, and must not hold the lock (the loader talks to the database).
Result<void> LoadPendingTasks(session::SessionContext& sess);

// The CWMP method a plain task type becomes ("reboot" -> "Reboot", ...); nullopt for
// "diagnostic" (two methods over two sessions) and for every type the loader does not run.
std::optional<std::string_view> rpcMethodForTaskType(std::string_view taskType);

// A fresh random version-4 UUID in its 36-character lower-case text form.
std::string newRpcId();

}  // namespace tallow::provisioning
