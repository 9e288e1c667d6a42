/*
 * Does nothing with the device id and data model it is given.
 */
#include "rpc/snapshot.h"

namespace tallow::rpc {

void TrySaveSnapshot(const std::string&, const std::string&) {}

}  // namespace tallow::rpc
