#pragma once
// The server's whole reaction to an Inform: record the device and its events, fill the
// session, announce the device, decide its data model, queue the automatic RPCs and return
// the InformResponse envelope.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "config/config.h"
#include "session/context.h"
#include "soap/message.h"

namespace tallow::rpc {

// Records the Inform and prepares the session. On error nothing is to be sent and the
// session is left as it was (the only failing step is the device upsert).
Result<std::string> HandleInform(session::SessionContext& sess, const soap::InformRequest& inform,
                                 const config::Config& cfg);

// The value of the first candidate path that the list carries, by exact name.
std::optional<std::string> findParam(const std::vector<soap::ParameterValueStruct>& params,
                                     std::initializer_list<std::string_view> candidates);

bool hasEventCode(const std::vector<soap::EventStruct>& events, std::string_view code);

// The host of a connection-request URL that may stand in for a missing WAN address, or
// nullopt when the URL does not parse or its host is empty, "0.0.0.0" or "127.0.0.1".
std::optional<std::string> wanFromConnectionRequestURL(std::string_view url);

// "Device" or "InternetGatewayDevice" from the manufacturer, the OUI and the parameter names.
std::string decideDataModel(std::string_view manufacturer, std::string_view oui,
                            const std::vector<soap::ParameterValueStruct>& params);

}  // namespace tallow::rpc
