#pragma once
// The trigger of a remote diagnostic: the parameters written into the CPE's diagnostics
// object with SetParameterValues, the last of which sets DiagnosticsState to "Requested".
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "session/context.h"

namespace tallow::provisioning {

using ParameterValueStruct = session::ParameterValueStruct;

// The diagnostics object of a type ("ping", "traceroute", "speedtest", "wifi_scan") on the
// device's data model, ending with a dot; empty for any other type.
std::string GetDiagnosticBasePath(std::string_view diagType, bool isTR098);

// The parameters to set, in order, read from the task's payload (a JSON object; anything else
// counts as an empty one). Empty for a type outside the four. Fails only for a speed test that
// has no download URL and no speed-test server configured (see speedtestDownloadURL).
Result<std::vector<ParameterValueStruct>> BuildDiagnosticParams(std::string_view diagType, std::string_view basePath,
                                                                 bool isTR098, const nlohmann::json& payload);

std::vector<ParameterValueStruct> buildPingParams(std::string_view basePath, bool isTR098,
                                                  const nlohmann::json& payload);
std::vector<ParameterValueStruct> buildTracerouteParams(std::string_view basePath, bool isTR098,
                                                        const nlohmann::json& payload);
Result<std::vector<ParameterValueStruct>> buildSpeedtestParams(std::string_view basePath, bool isTR098,
                                                               const nlohmann::json& payload);
std::vector<ParameterValueStruct> buildWifiScanParams(std::string_view basePath);

// Where the CPE downloads the speed-test payload from, first that applies: the payload's
// "downloadUrl" (a non-empty string); $SPEEDTEST_DOWNLOAD_URL; "http://$CWMP_SPEEDTEST_IP/<size>.bin"
// with <size> the payload's "fileSize" (a non-empty string) or "100MB". Both variables are read
// at each call. There is no built-in server: without either variable the result is the error
// kSpeedtestNotConfigured, so a speed test is never pointed at a made-up host.
Result<std::string> speedtestDownloadURL(const nlohmann::json& payload);
inline constexpr std::string_view kSpeedtestNotConfigured =
    "speed-test server not configured: set CWMP_SPEEDTEST_IP or SPEEDTEST_DOWNLOAD_URL";

// The text a payload value is written as: a string unchanged; a number in the shortest form
// that reads back as the same double, exponent form (1e+06, 1e-05) from one million upwards
// and below one ten-thousandth; "true"/"false"; "<nil>" for null; arrays as "[a b]" and
// objects as "map[k:v]" (keys in order), each element in this same form.
std::string diagnosticValueText(const nlohmann::json& value);

}  // namespace tallow::provisioning
