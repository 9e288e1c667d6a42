/*
 * Builds the SOAP request for a queued RPC from its method name and JSON argument object, reading
 * each argument with lenient readers that never fail. buildRpcRequest picks a soap builder by
 * exact method name and fills its fields through stringFromMap, intFromMap, boolTrue,
 * extractStringSlice and extractParamList. All of these readers look keys up through member, so a
 * non-object map or an absent key reads as missing. Numbers in any JSON form are clamped into the
 * signed 64-bit range rather than wrapping.
 */
#include "provisioning/rpc_args.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "soap/builder.h"

namespace tallow::provisioning {
namespace {

using nlohmann::json;

// Saturation bounds shared by truncateDouble, parseDecimal and the unsigned branch of intFromMap.
constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();

// Null when m is not an object or lacks key; every reader below treats null as missing.
const json* member(const json& m, std::string_view key) {
  if (!m.is_object()) return nullptr;
  auto it = m.find(key);
  return it == m.end() ? nullptr : &*it;
}

std::int64_t truncateDouble(double d) {
  // NaN compares false with every bound below, so it has to be caught first; it reads as 0.
  if (std::isnan(d)) return 0;
  // 2^63 is exactly representable; everything from it upwards saturates.
  if (d >= 9223372036854775808.0) return kMax;
  // -2^63 itself passes this test and converts exactly to kMin; -2.7 gives -2, and 1e19 gives
  // kMax.
  if (d < -9223372036854775808.0) return kMin;
  return static_cast<std::int64_t>(d);  // conversion truncates toward zero
}

// Base-10 with an optional '+' or '-' and at least one digit, nothing else around it.
std::int64_t parseDecimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Rejects an empty string, a lone sign and a doubled sign such as "+-5" or "--5".
  if (s.empty() || s.front() == '+' || s.front() == '-') return 0;
  std::uint64_t mag = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), mag, 10);
  // Trailing text makes the whole value 0, so "12abc" gives 0 rather than 12.
  if (ec == std::errc::invalid_argument || (ec == std::errc{} && ptr != s.data() + s.size())) return 0;
  if (ec == std::errc::result_out_of_range) {
    // Only out of range if the whole text is digits; otherwise it is not a number at all.
    for (char c : s) {
      if (c < '0' || c > '9') return 0;
    }
    // "99999999999999999999" gives kMax and "-99999999999999999999" gives kMin.
    return negative ? kMin : kMax;
  }
  // mag can reach 2^64-1; "-9223372036854775808" has mag 2^63, which is above kMax, and maps to
  // kMin, which is exactly that value.
  if (negative) return mag > static_cast<std::uint64_t>(kMax) ? kMin : -static_cast<std::int64_t>(mag);
  return mag > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(mag);
}

bool boolTrue(const json& m, std::string_view key) {
  const json* v = member(m, key);
  // Only a JSON true counts; the string "true" or the number 1 reads as false.
  return v && v->is_boolean() && v->get<bool>();
}

}  // namespace

std::string stringFromMap(const json& m, std::string_view key) {
  const json* v = member(m, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::int64_t intFromMap(const json& m, std::string_view key) {
  const json* v = member(m, key);
  if (!v) return 0;
  switch (v->type()) {
    case json::value_t::number_integer:
      return v->get<std::int64_t>();
    case json::value_t::number_unsigned: {
      const auto u = v->get<std::uint64_t>();
      // nlohmann stores parsed non-negative integers as number_unsigned; values past kMax, such as
      // 18446744073709551615, clamp to kMax.
      return u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(u);
    }
    case json::value_t::number_float:
      return truncateDouble(v->get<double>());
    case json::value_t::string:
      // A numeric string such as "120" is accepted too, so integer arguments may arrive quoted.
      return parseDecimal(v->get_ref<const std::string&>());
    default:
      return 0;
  }
}

std::vector<std::string> extractStringSlice(const json& args, std::string_view key) {
  std::vector<std::string> out;
  const json* v = member(args, key);
  if (!v || !v->is_array()) return out;
  out.reserve(v->size());
  for (const auto& e : *v) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

std::vector<soap::ParameterValueStruct> extractParamList(const json& args, std::string_view key) {
  std::vector<soap::ParameterValueStruct> out;
  const json* v = member(args, key);
  if (!v || !v->is_array()) return out;
  out.reserve(v->size());
  for (const auto& e : *v) {
    if (!e.is_object()) continue;
    std::string type = stringFromMap(e, "type");
    // An absent, non-string or empty type all default to xsd:string.
    if (type.empty()) type = "xsd:string";
    out.push_back(soap::ParameterValueStruct{stringFromMap(e, "name"), stringFromMap(e, "value"), std::move(type)});
  }
  return out;
}

std::string buildRpcRequest(std::string_view id, std::string_view method, const json& args) {
  if (method == "Reboot") return soap::BuildReboot(id, stringFromMap(args, "commandKey"));
  if (method == "Download") {
    soap::DownloadOpts opts;
    opts.CommandKey = stringFromMap(args, "commandKey");
    opts.FileType = stringFromMap(args, "fileType");
    opts.URL = stringFromMap(args, "url");
    opts.Username = stringFromMap(args, "username");
    opts.Password = stringFromMap(args, "password");
    // Both integer fields go through intFromMap, so a missing or malformed fileSize or
    // delaySeconds becomes 0.
    opts.FileSize = intFromMap(args, "fileSize");
    opts.TargetFileName = stringFromMap(args, "targetFileName");
    opts.DelaySeconds = intFromMap(args, "delaySeconds");
    return soap::BuildDownload(id, opts);
  }
  if (method == "AddObject")
    return soap::BuildAddObject(id, stringFromMap(args, "objectName"), stringFromMap(args, "parameterKey"));
  if (method == "DeleteObject")
    return soap::BuildDeleteObject(id, stringFromMap(args, "objectName"), stringFromMap(args, "parameterKey"));
  if (method == "FactoryReset") return soap::BuildFactoryReset(id);
  if (method == "GetParameterNames")
    return soap::BuildGetParameterNames(id, stringFromMap(args, "parameterPath"), boolTrue(args, "nextLevel"));
  if (method == "GetParameterValues") return soap::BuildGetParameterValues(id, extractStringSlice(args, "parameterNames"));
  if (method == "SetParameterValues")
    return soap::BuildSetParameterValues(id, extractParamList(args, "parameterList"),
                                         stringFromMap(args, "parameterKey"));
  // An unknown or differently cased method name, such as "reboot", yields an empty string, not an
  // error.
  return {};
}

}  // namespace tallow::provisioning
