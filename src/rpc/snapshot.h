#pragma once
// Configuration snapshots taken in the background after a session.
#include <string>

namespace tallow::rpc {

// Starts nothing yet: the snapshot rules arrive with the snapshot work. Called on a worker
// thread after a session that ended on an empty POST.
void TrySaveSnapshot(const std::string& deviceID, const std::string& dataModel);

}  // namespace tallow::rpc
