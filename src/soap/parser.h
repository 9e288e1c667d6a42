#pragma once
// Reading what a CPE posts: the SOAP envelope reader and one parser per CWMP message.
//
//   auto msg = soap::ParseSoapEnvelope(body);        // no message: treat like an empty POST
//   if (msg && msg->MethodName == "Inform") {
//     auto inform = soap::ParseInform(*msg);         // Result<InformRequest>
//     ...
//   }
//
// The envelope reader never fails: it scans text and hands out a view of the method element.
// The parsers decode that element as a standalone, strictly well-formed XML document (tags
// must match, only the predefined entities, valid UTF-8 and XML characters; a DOCTYPE is
// refused). Elements are matched by local name at exact paths below the method element,
// whatever their prefix; character data is never trimmed. Decoding failures are returned as
// "soap: parse <Message>: <cause>", where the cause names the XML error and its line.
//
// All functions are pure and thread-safe.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "soap/message.h"

namespace tallow::soap {

// Reads an envelope without an XML parse: finds the SOAP Body (any prefix), names its first
// element, takes the cwmp:ID header and the namespace declarations of the Envelope and Body
// tags. Returns nullopt when no method can be read (empty body, no or empty Body, no named
// element in it). MethodBody and EnvelopeNamespaces point into body.
std::optional<CwmpMessage> ParseSoapEnvelope(std::string_view body);

// In every parser, `outer` holds the namespace declarations in scope outside the method
// element; they resolve the prefix of a Value's xsi:type attribute when the method element
// does not declare it. The CwmpMessage overloads pass the message's EnvelopeNamespaces.

// Root element must be named "Inform". Errors: "soap: parse Inform: ...".
Result<InformRequest> ParseInform(std::string_view body, const Namespaces& outer = {});
Result<InformRequest> ParseInform(const CwmpMessage& msg);

// ParameterList/ParameterValueStruct of a GetParameterValuesResponse; no list gives an empty
// result. Errors: "soap: parse GPVResponse: ...".
Result<std::vector<ParameterValueStruct>> ParseGPVResponse(std::string_view body, const Namespaces& outer = {});
Result<std::vector<ParameterValueStruct>> ParseGPVResponse(const CwmpMessage& msg);

// ParameterList/ParameterInfoStruct of a GetParameterNamesResponse. Writable is true only for
// the exact text "1". A malformed response gives an empty list: this parser reports nothing.
std::vector<ParameterInfo> ParseGPNResponse(std::string_view body);

// Status of a SetParameterValuesResponse, white space trimmed; text that is not a decimal
// integer gives 0. Errors: "soap: parse SPVResponse: ...".
Result<std::int64_t> ParseSPVResponse(std::string_view body);

// Root element must be named "TransferComplete". A FaultCode that is not a decimal integer
// fails the parse; no FaultStruct means code 0 and an empty string (success).
// Errors: "soap: parse TransferComplete: ...".
Result<TransferCompleteRequest> ParseTransferComplete(std::string_view body);

// A SOAP Fault element: the code and string of the CWMP fault in its detail; the SOAP
// faultstring stands in for an empty CWMP fault string. Errors: "soap: parse Fault: ...".
Result<CwmpFault> ParseFault(std::string_view body);

// Numbers are not trimmed: text that is not exactly a decimal integer gives 0.
// Errors: "soap: parse AddObjectResponse: ..." and "soap: parse DeleteObjectResponse: ...".
Result<AddObjectResponse> ParseAddObjectResponse(std::string_view body);
Result<DeleteObjectResponse> ParseDeleteObjectResponse(std::string_view body);

}  // namespace tallow::soap
