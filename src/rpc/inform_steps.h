#pragma once
// The steps of Inform handling that queue RPCs of their own: auto-provisioning, data
// collection, and the bootstrap checks (factory-reset recovery or a configuration snapshot).
#include <cstdint>
#include <optional>
#include <string>

#include "config/config.h"
#include "session/context.h"
#include "soap/message.h"

namespace tallow::rpc {

struct InformTiming {
  std::int64_t previousInformMs = 0;  // the device row's last_inform_at before this Inform, 0 when none
  std::int64_t lastCollectionMs = 0;  // the row's updated_at before this Inform, 0 when none
};

struct InformStepInput {
  session::SessionContext& sess;
  const soap::InformRequest& inform;
  const config::Config& cfg;
  std::string dataModel;
  std::string deviceId;
  InformTiming timing;
  std::string pppoeUser;  // empty when the Inform carried none
  std::optional<std::string> wanAddress;  // after the connection-request URL fallback
};

void queueAutoProvisioning(const InformStepInput& in);
void queueDataCollection(const InformStepInput& in);
void runBootstrapChecks(const InformStepInput& in);

}  // namespace tallow::rpc
