#pragma once
// Turning a queued RPC (method name and JSON argument object) into the SOAP request the CPE
// receives. This is the one place that fixes which argument keys each method reads and what
// a missing or mistyped value becomes; every producer of queued RPCs fills Args by it.
//
// Args travel through JSON (the session queue in Redis, task payloads from the database), so
// the readers take a JSON value: numbers may be integers or floating-point, lists are JSON
// arrays of any values, records are JSON objects. None of the readers fails: a value of the
// wrong type, or a non-object map, counts as missing.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "soap/message.h"

namespace tallow::provisioning {

// The request envelope for Reboot, Download, AddObject, DeleteObject, FactoryReset,
// GetParameterNames, GetParameterValues and SetParameterValues (names matched exactly);
// empty text for any other method. id becomes the cwmp:ID. args is only read.
std::string buildRpcRequest(std::string_view id, std::string_view method, const nlohmann::json& args);

// The value when it is a string, else "".
std::string stringFromMap(const nlohmann::json& m, std::string_view key);

// An integer unchanged; a floating-point number truncated toward zero; a string holding a
// base-10 integer with optional sign. Text that is not such a number gives 0; values beyond
// the 64-bit range give the largest or smallest 64-bit value. Anything else: 0.
std::int64_t intFromMap(const nlohmann::json& m, std::string_view key);

// The string elements of an array, in order, other elements skipped; otherwise empty.
std::vector<std::string> extractStringSlice(const nlohmann::json& args, std::string_view key);

// Parameters to set: each object element of the array becomes {Name: "name", Value: "value",
// Type: "type"}, each read as a string ("" otherwise; a Type that is not a non-empty string
// becomes "xsd:string"). Other elements are skipped; input order is kept.
std::vector<soap::ParameterValueStruct> extractParamList(const nlohmann::json& args, std::string_view key);

}  // namespace tallow::provisioning
