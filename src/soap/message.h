#pragma once
// The records of the CWMP codec: what the envelope reader and the message parsers hand out,
// and what the request builders take. Every string is stored as the CPE sent it, with entity
// and character references decoded.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallow::soap {

// One namespace declaration as written in a start tag: `xmlns:Prefix="URI"` (Prefix is
// empty for a default declaration). Both views point into the request body, undecoded.
struct NamespaceDecl {
  std::string_view Prefix;
  std::string_view URI;
};

// Declarations in lookup order: the first one whose prefix matches wins.
using Namespaces = std::vector<NamespaceDecl>;

// A read envelope (see ParseSoapEnvelope).
struct CwmpMessage {
  // Local name of the first element inside the SOAP Body ("Inform", "Fault", ...); never empty.
  std::string MethodName;
  // The whole text of that element, from its '<' through the end of its closing (or
  // self-closing) tag. A view into the request body: valid as long as the body is held.
  std::string_view MethodBody;
  // The cwmp:ID header, white space trimmed and references decoded; empty when absent.
  std::string ID;
  // Namespace declarations in scope of the method element from outside it: those of the SOAP
  // Body tag, then those of the Envelope tag. Views into the request body. The parsers use
  // them to resolve the xsi prefix of Value type attributes that CPEs declare on the Envelope.
  Namespaces EnvelopeNamespaces;
};

// A parameter as a name/value/type triple. Type is an XML schema type name such as
// "xsd:string" or "xsd:unsignedInt"; the parsers use "xsd:string" when the CPE gave none.
struct ParameterValueStruct {
  std::string Name;
  std::string Value;
  std::string Type;
  bool operator==(const ParameterValueStruct&) const = default;
};

struct DeviceIdStruct {
  std::string OUI;
  std::string Manufacturer;
  std::string ProductClass;
  std::string SerialNumber;
  bool operator==(const DeviceIdStruct&) const = default;
};

struct EventStruct {
  std::string EventCode;  // e.g. "0 BOOTSTRAP", "8 DIAGNOSTICS COMPLETE"
  std::string CommandKey;
  bool operator==(const EventStruct&) const = default;
};

struct InformRequest {
  DeviceIdStruct DeviceId;
  std::vector<EventStruct> Event;  // document order
  std::int64_t MaxEnvelopes = 0;
  std::string CurrentTime;  // as sent
  std::int64_t RetryCount = 0;
  std::vector<ParameterValueStruct> ParameterList;  // document order
};

struct CwmpFaultDetail {
  std::string FaultCode;
  std::string FaultString;
  bool operator==(const CwmpFaultDetail&) const = default;
};

struct CwmpFault {
  std::int64_t FaultCode = 0;
  std::string FaultString;
  std::optional<CwmpFaultDetail> Detail;  // never filled by the parsers
  bool operator==(const CwmpFault&) const = default;
};

struct TransferCompleteRequest {
  std::string CommandKey;
  CwmpFault FaultStruct;  // code 0 and empty string mean success
  std::string StartTime;     // as sent
  std::string CompleteTime;  // as sent
};

struct AddObjectResponse {
  std::int64_t InstanceNumber = 0;
  std::int64_t Status = 0;
  bool operator==(const AddObjectResponse&) const = default;
};

struct DeleteObjectResponse {
  std::int64_t Status = 0;
  bool operator==(const DeleteObjectResponse&) const = default;
};

// One entry of a GetParameterNames response. Stored by the response handling as a JSON
// object with the keys "name" and "writable".
struct ParameterInfo {
  std::string Name;
  bool Writable = false;
  bool operator==(const ParameterInfo&) const = default;
};

// The arguments of a Download request, in the order they are written.
struct DownloadOpts {
  std::string CommandKey;
  std::string FileType;
  std::string URL;
  std::string Username;
  std::string Password;
  std::int64_t FileSize = 0;
  std::string TargetFileName;
  std::int64_t DelaySeconds = 0;
};

}  // namespace tallow::soap
