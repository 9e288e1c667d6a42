#pragma once
// Writing what the server sends to a CPE: one function per CWMP message, each returning the
// whole SOAP envelope. The first argument of every builder is the ID echoed in the cwmp:ID
// header (always written, also when empty). Every text argument is XML-escaped; nothing is
// validated, and the builders cannot fail. Each envelope is written into one buffer sized
// up front, so a call costs one heap allocation.
//
// Envelope: <?xml ...?><soap:Envelope xmlns:soap=... xmlns:soap-enc=... xmlns:xsd=...
// xmlns:xsi=... xmlns:cwmp="urn:dslforum-org:cwmp-1-0"><soap:Header><cwmp:ID
// soap:mustUnderstand="1">ID</cwmp:ID></soap:Header><soap:Body>BODY</soap:Body></soap:Envelope>
// without any white space between the pieces.
//
// All functions are pure and thread-safe.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "soap/message.h"

namespace tallow::soap {

std::string BuildInformResponse(std::string_view id);  // announces MaxEnvelopes 1
std::string BuildTransferCompleteResponse(std::string_view id);
std::string BuildGetParameterNames(std::string_view id, std::string_view parameterPath, bool nextLevel);
std::string BuildGetParameterValues(std::string_view id, std::span<const std::string> names);
// Types are written as given (an empty Type gives an empty xsi:type attribute).
std::string BuildSetParameterValues(std::string_view id, std::span<const ParameterValueStruct> params,
                                    std::string_view key);
std::string BuildDownload(std::string_view id, const DownloadOpts& opts);
std::string BuildReboot(std::string_view id, std::string_view commandKey);
std::string BuildAddObject(std::string_view id, std::string_view objectName, std::string_view paramKey);
std::string BuildDeleteObject(std::string_view id, std::string_view objectName, std::string_view paramKey);
std::string BuildFactoryReset(std::string_view id);

// The text escaping of the builders: & < > " ' become &amp; &lt; &gt; &quot; &apos;.
std::string xmlEscape(std::string_view text);

// The envelope around an already written method body; the ID is escaped.
std::string soapEnvelope(std::string_view id, std::string_view body);

}  // namespace tallow::soap
