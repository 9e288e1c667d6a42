/*
 * Turns a diagnostic task's payload into the ordered SetParameterValues list for the CPE's
 * diagnostics object. GetDiagnosticBasePath supplies the base path and BuildDiagnosticParams picks
 * the builder for the type. Each builder prefixes parameter names with that path through param()
 * and appends DiagnosticsState=Requested last. Payload values are read leniently: a missing or
 * mistyped key falls back to a default. Values that are not strings become text through
 * diagnosticValueText and its formatNumber helper.
 */
#include "provisioning/diagnostics_builder.h"

#include <charconv>
#include <cstdlib>
#include <system_error>

namespace tallow::provisioning {
namespace {

using nlohmann::json;

constexpr std::string_view kTR098WanInterface = "InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANPPPConnection.1";
constexpr std::string_view kTR181WanInterface = "Device.PPP.Interface.1";

constexpr const char* kString = "xsd:string";
constexpr const char* kUnsignedInt = "xsd:unsignedInt";

// A payload that is not an object (an array, a string or null) yields no members, so every key
// falls back as if absent.
const json* member(const json& payload, const char* key) {
  if (!payload.is_object()) return nullptr;
  auto it = payload.find(key);
  return it == payload.end() ? nullptr : &*it;
}

// Keys that count only as strings: anything else is as good as absent.
std::string stringMember(const json& payload, const char* key) {
  const json* v = member(payload, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Keys that count whenever present, whatever their type.
std::string valueMember(const json& payload, const char* key, std::string_view fallback) {
  // A present key wins even when its value is null: {"maxHops": null} gives "<nil>", not the
  // fallback.
  const json* v = member(payload, key);
  return v ? diagnosticValueText(*v) : std::string(fallback);
}

// Unset and set-to-empty both come back as the empty string, which callers treat as not
// configured.
std::string envNonEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// base is expected to end with a dot, so "Device.IP.Diagnostics.IPPing." plus "Host" gives
// "Device.IP.Diagnostics.IPPing.Host".
ParameterValueStruct param(std::string_view base, std::string_view name, std::string value, const char* type) {
  std::string full;
  full.reserve(base.size() + name.size());
  full.append(base).append(name);
  return ParameterValueStruct{std::move(full), std::move(value), type};
}

ParameterValueStruct requested(std::string_view base) { return param(base, "DiagnosticsState", "Requested", kString); }

// A double in its shortest round-trip digits, written as a general-format number: plain
// notation for exponents -4..5, otherwise d.ddde±XX with at least two exponent digits.
std::string formatNumber(double d) {
  char buf[64];
  // Scientific output in shortest round-trip form gives the digits and the exponent in one place.
  // 64 bytes is ample for any finite double.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));  // "-1.2345e+06"

  bool negative = false;
  if (!sci.empty() && sci.front() == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  std::string_view expText = sci.substr(e + 1);
  // from_chars accepts a leading minus but not a plus, so "+06" is trimmed to "06" before parsing.
  if (!expText.empty() && expText.front() == '+') expText.remove_prefix(1);
  std::from_chars(expText.data(), expText.data() + expText.size(), exp);

  std::string out;
  if (negative) out.push_back('-');
  // Worked: 1234567 arrives as "1.234567e+06" with exp 6, so it stays in exponent form as
  // "1.234567e+06". 3e-7 gives "3e-07", with the exponent padded to two digits.
  if (exp < -4 || exp >= 6) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    const int mag = exp < 0 ? -exp : exp;
    if (mag < 10) out.push_back('0');
    out.append(std::to_string(mag));
  } else if (exp < 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out.append(digits);
  } else {
    // Worked: 12.5 arrives as "1.25e+01" with intLen 2, giving "12.5". 100000 arrives as "1e+05"
    // with intLen 6, so five zeros are added to give "100000".
    const auto intLen = static_cast<std::size_t>(exp) + 1;
    if (digits.size() <= intLen) {
      out.append(digits);
      out.append(intLen - digits.size(), '0');
    } else {
      out.append(digits, 0, intLen);
      out.push_back('.');
      out.append(digits, intLen);
    }
  }
  return out;
}

}  // namespace

std::string diagnosticValueText(const json& value) {
  switch (value.type()) {
    case json::value_t::string:
      return value.get<std::string>();
    case json::value_t::number_integer:
      // Integers go through double, so 1000000 is written as "1e+06", not "1000000".
      return formatNumber(static_cast<double>(value.get<std::int64_t>()));
    case json::value_t::number_unsigned:
      return formatNumber(static_cast<double>(value.get<std::uint64_t>()));
    case json::value_t::number_float:
      return formatNumber(value.get<double>());
    case json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case json::value_t::array: {
      std::string out = "[";
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (i) out.push_back(' ');
        out.append(diagnosticValueText(value[i]));
      }
      out.push_back(']');
      return out;
    }
    case json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      // items() walks nlohmann::json's default std::map storage, so keys come out sorted:
      // {"b":2,"a":1} gives "map[a:1 b:2]".
      for (const auto& [k, v] : value.items()) {
        if (!first) out.push_back(' ');
        first = false;
        out.append(k).push_back(':');
        out.append(diagnosticValueText(v));
      }
      out.push_back(']');
      return out;
    }
    case json::value_t::null:
    case json::value_t::discarded:
    case json::value_t::binary:
      break;
  }
  // null, discarded and binary values all render as "<nil>".
  return "<nil>";
}

std::string GetDiagnosticBasePath(std::string_view diagType, bool isTR098) {
  if (diagType == "ping") return isTR098 ? "InternetGatewayDevice.IPPingDiagnostics." : "Device.IP.Diagnostics.IPPing.";
  if (diagType == "traceroute")
    return isTR098 ? "InternetGatewayDevice.TraceRouteDiagnostics." : "Device.IP.Diagnostics.TraceRoute.";
  if (diagType == "speedtest")
    return isTR098 ? "InternetGatewayDevice.DownloadDiagnostics." : "Device.IP.Diagnostics.DownloadDiagnostics.";
  if (diagType == "wifi_scan")
    return isTR098 ? "InternetGatewayDevice.WiFi.NeighboringWiFiDiagnostic." : "Device.WiFi.NeighboringWiFiDiagnostic.";
  // Matching is exact and case-sensitive, so "Ping" gives the empty path.
  return {};
}

Result<std::vector<ParameterValueStruct>> BuildDiagnosticParams(std::string_view diagType, std::string_view basePath,
                                                                 bool isTR098, const json& payload) {
  if (diagType == "ping") return buildPingParams(basePath, isTR098, payload);
  if (diagType == "traceroute") return buildTracerouteParams(basePath, isTR098, payload);
  if (diagType == "speedtest") return buildSpeedtestParams(basePath, isTR098, payload);
  if (diagType == "wifi_scan") return buildWifiScanParams(basePath);
  // An unknown type is not an error: it succeeds with an empty list. wifi_scan ignores both the
  // payload and the data model.
  return std::vector<ParameterValueStruct>{};
}

// On TR-181 ping and traceroute name no interface, so the CPE picks its own route.
std::vector<ParameterValueStruct> buildPingParams(std::string_view base, bool isTR098, const json& payload) {
  std::vector<ParameterValueStruct> out;
  // Only TR-098 gets an Interface, fixed to the first WAN PPP connection. A missing or non-string
  // host is written as an empty Host.
  if (isTR098) out.push_back(param(base, "Interface", std::string(kTR098WanInterface), kString));
  out.push_back(param(base, "Host", stringMember(payload, "host"), kString));
  out.push_back(param(base, "NumberOfRepetitions", valueMember(payload, "numberOfRepetitions", "4"), kUnsignedInt));
  out.push_back(requested(base));
  return out;
}

std::vector<ParameterValueStruct> buildTracerouteParams(std::string_view base, bool isTR098, const json& payload) {
  std::vector<ParameterValueStruct> out;
  if (isTR098) out.push_back(param(base, "Interface", std::string(kTR098WanInterface), kString));
  out.push_back(param(base, "Host", stringMember(payload, "host"), kString));
  out.push_back(param(base, "MaxHopCount", valueMember(payload, "maxHops", "30"), kUnsignedInt));
  out.push_back(param(base, "Timeout", valueMember(payload, "timeout", "5000"), kUnsignedInt));
  out.push_back(requested(base));
  return out;
}

Result<std::vector<ParameterValueStruct>> buildSpeedtestParams(std::string_view base, bool isTR098,
                                                               const json& payload) {
  // The URL is resolved before anything is built, so a missing speed-test server returns the error
  // with no partial list.
  auto url = speedtestDownloadURL(payload);
  if (!url) return std::unexpected(url.error());
  std::vector<ParameterValueStruct> out;
  // Unlike ping and traceroute, the speed test names an interface on both data models.
  out.push_back(param(base, "Interface", std::string(isTR098 ? kTR098WanInterface : kTR181WanInterface), kString));
  out.push_back(param(base, "DownloadURL", std::move(*url), kString));
  out.push_back(param(base, "NumberOfConnections", valueMember(payload, "numberOfConnections", "4"), kUnsignedInt));
  out.push_back(requested(base));
  return out;
}

std::vector<ParameterValueStruct> buildWifiScanParams(std::string_view base) { return {requested(base)}; }

Result<std::string> speedtestDownloadURL(const json& payload) {
  if (std::string url = stringMember(payload, "downloadUrl"); !url.empty()) return url;
  if (std::string url = envNonEmpty("SPEEDTEST_DOWNLOAD_URL"); !url.empty()) return url;
  const std::string server = envNonEmpty("CWMP_SPEEDTEST_IP");
  if (server.empty()) return fail(std::string(kSpeedtestNotConfigured));
  std::string size = stringMember(payload, "fileSize");
  if (size.empty()) size = "100MB";
  return "http://" + server + "/" + size + ".bin";
}

}  // namespace tallow::provisioning
