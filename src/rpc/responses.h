#pragma once
// What the server does with each answer a CPE posts after its Inform: which task the answer
// belongs to, how that task's status and result are written, which event is published, and
// which answers go on to the GetParameterValues / SetParameterValues handling.
//
// Every failure here (an answer that does not parse, a task update that fails, a download task
// that cannot be found) is logged and swallowed; the exchange goes on with the next RPC.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "session/context.h"
#include "soap/message.h"

namespace tallow::rpc {

// Files the CPE's answer to the server's last RPC, or a Fault in its place: "RebootResponse",
// "FactoryResetResponse", "AddObjectResponse", "DeleteObjectResponse",
// "GetParameterNamesResponse", "GetParameterValuesResponse", "SetParameterValuesResponse",
// "Fault". Any other method name is ignored. The caller sends the next RPC afterwards.
// Must be called without the session lock held.
void HandleCpeAnswer(session::SessionContext& sess, const soap::CwmpMessage& msg);

// The Fault branch: fails the task of the last sent RPC, with the fault message alone for
// 9005 and "[code] message" otherwise. No event.
void handleFault(session::SessionContext& sess, const soap::CwmpMessage& msg);

// A TransferComplete: finds the in-progress download task of the device by command key and
// completes or fails it. Returns the TransferCompleteResponse envelope (to be written with
// status 200, ending the request) when the message parsed, nullopt when it did not (the
// caller then goes on as after any answer).
std::optional<std::string> HandleTransferComplete(session::SessionContext& sess, const soap::CwmpMessage& msg);

// The task id of the last sent RPC; empty when there is none or it was the server's own.
std::string findTaskIdForResponse(const session::SessionContext& sess);

// The codec's parameter triples as the session's, field by field, in order.
std::vector<session::ParameterValueStruct> soapToSessionParams(const std::vector<soap::ParameterValueStruct>& params);

// The error message stored on a task that a CPE fault ended: the message alone for 9005
// (invalid parameter name), "[code] message" for every other code.
std::string faultTaskError(std::int64_t faultCode, std::string_view faultString);

// The stored result of a GetParameterNames task: [{"name": ..., "writable": ...}, ...].
nlohmann::json gpnTaskResult(const std::vector<soap::ParameterInfo>& names);

}  // namespace tallow::rpc
