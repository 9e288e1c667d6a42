/*
 * Checks how loosely typed JSON task arguments become CWMP SOAP requests, and the helpers that
 * pull single values out of them. Each table case names a method and arguments, and compares
 * buildRpcRequest's output with the builder called directly on the expected values. So each case
 * states only an extraction rule: wrong-typed values fall back to empty or zero, numbers truncate
 * and clamp to int64, and unsupported method names give an empty string. Every case also runs
 * after a dump-and-parse round trip.
 */
#include "provisioning/rpc_args.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "soap/builder.h"

namespace tallow::soap {
// gtest uses this to print each struct when an equality between ParameterValueStruct vectors
// fails.
void PrintTo(const ParameterValueStruct& p, std::ostream* os) {
  *os << "{" << p.Name << "=" << p.Value << " " << p.Type << "}";
}
}  // namespace tallow::soap

namespace tallow::provisioning {
namespace {

using nlohmann::json;
using soap::ParameterValueStruct;

// The bounds that intFromMap clamps out-of-range numbers and digit strings to.
constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();

// A queued RPC and the request it must become. The expected envelope is written by calling the
// builder with the values the arguments should yield, so each case states the extraction only.
struct RequestCase {
  // Also used as the instantiated test's name, so it must stay a valid gtest name of letters,
  // digits and underscores.
  std::string name;
  std::string method;
  json args;
  // The full expected envelope; empty for methods the builder does not support.
  std::string want;
  // Fragment the request must hold, independent of how the builder lays out the rest.
  std::string fragment;
};

// Failure messages show only the case name instead of the whole struct.
void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

// A fixed id, so the envelope under test and the expected one can compare equal byte for byte.
constexpr const char* kId = "7d0f3c1e-1111-4a2b-8c3d-000000000001";

// Sets only URL, size and delay; every other field keeps the DownloadOpts default.
soap::DownloadOpts download(std::int64_t fileSize, std::int64_t delay, std::string url = "") {
  soap::DownloadOpts o;
  o.URL = std::move(url);
  o.FileSize = fileSize;
  o.DelaySeconds = delay;
  return o;
}

std::string gpv(std::vector<std::string> names) { return soap::BuildGetParameterValues(kId, names); }
std::string spv(std::vector<ParameterValueStruct> params, std::string key = "") {
  return soap::BuildSetParameterValues(kId, params, key);
}

// Among the rules shown: a numeric commandKey counts as missing, fractions truncate toward zero
// (1.9 to 1, -1.9 to -1), and nextLevel is true only for the boolean true. parameterNames must be
// an array, and an SPV type that is missing or empty becomes xsd:string.
std::vector<RequestCase> requestCases() {
  const ParameterValueStruct interval{"Device.ManagementServer.PeriodicInformInterval", "300", "xsd:unsignedInt"};
  return {
      {"RebootWithCommandKey", "Reboot", {{"commandKey", "ck-1"}}, soap::BuildReboot(kId, "ck-1"),
       "<CommandKey>ck-1</CommandKey>"},
      {"RebootWithoutCommandKey", "Reboot", json::object(), soap::BuildReboot(kId, ""), "<CommandKey></CommandKey>"},
      {"RebootCommandKeyNumberIsMissing", "Reboot", {{"commandKey", 5}}, soap::BuildReboot(kId, ""),
       "<CommandKey></CommandKey>"},
      {"RebootArgsNotAnObject", "Reboot", json::array({"commandKey", "x"}), soap::BuildReboot(kId, ""),
       "<CommandKey></CommandKey>"},
      {"FactoryResetIgnoresArgs", "FactoryReset", {{"commandKey", "x"}}, soap::BuildFactoryReset(kId),
       "<cwmp:FactoryReset></cwmp:FactoryReset>"},
      {"DownloadAllEightValues",
       "Download",
       {{"commandKey", "fw-42"},
        {"fileType", "1 Firmware Upgrade Image"},
        {"url", "http://acs/firmware/42"},
        {"username", "u"},
        {"password", "p&w"},
        {"fileSize", 1048576},
        {"targetFileName", "fw.bin"},
        {"delaySeconds", 0},
        {"unknownKey", "ignored"}},
       soap::BuildDownload(kId, soap::DownloadOpts{"fw-42", "1 Firmware Upgrade Image", "http://acs/firmware/42", "u",
                                                   "p&w", 1048576, "fw.bin", 0}),
       "<FileSize>1048576</FileSize>"},
      {"DownloadFileSizeAsFloat", "Download", {{"fileSize", 1048576.0}}, soap::BuildDownload(kId, download(1048576, 0)),
       "<FileSize>1048576</FileSize>"},
      {"DownloadFileSizeAsText", "Download", {{"fileSize", "1048576"}}, soap::BuildDownload(kId, download(1048576, 0)),
       "<FileSize>1048576</FileSize>"},
      {"DownloadFractionsTruncate", "Download", {{"fileSize", 1.9}, {"delaySeconds", -1.9}},
       soap::BuildDownload(kId, download(1, -1)), "<FileSize>1</FileSize>"},
      {"DownloadDelayNegativeText", "Download", {{"delaySeconds", "-5"}}, soap::BuildDownload(kId, download(0, -5)),
       "<DelaySeconds>-5</DelaySeconds>"},
      {"DownloadNonNumericTextIsZero", "Download", {{"fileSize", "abc"}, {"delaySeconds", true}},
       soap::BuildDownload(kId, download(0, 0)), "<FileSize>0</FileSize>"},
      {"DownloadWithoutUrlSendsEmptyUrl", "Download", json::object(), soap::BuildDownload(kId, download(0, 0)),
       "<URL></URL>"},
      {"AddObject", "AddObject", {{"objectName", "Device.NAT.PortMapping."}, {"parameterKey", "k"}},
       soap::BuildAddObject(kId, "Device.NAT.PortMapping.", "k"), "<ObjectName>Device.NAT.PortMapping.</ObjectName>"},
      {"DeleteObjectWithoutKey", "DeleteObject", {{"objectName", "Device.NAT.PortMapping.3."}},
       soap::BuildDeleteObject(kId, "Device.NAT.PortMapping.3.", ""), "<ParameterKey></ParameterKey>"},
      {"GetParameterNamesNextLevelTrue", "GetParameterNames", {{"parameterPath", "Device."}, {"nextLevel", true}},
       soap::BuildGetParameterNames(kId, "Device.", true), "<NextLevel>1</NextLevel>"},
      {"GetParameterNamesNextLevelNumberOneIsFalse", "GetParameterNames",
       {{"parameterPath", "Device."}, {"nextLevel", 1}}, soap::BuildGetParameterNames(kId, "Device.", false),
       "<NextLevel>0</NextLevel>"},
      {"GetParameterNamesNextLevelTextTrueIsFalse", "GetParameterNames", {{"nextLevel", "true"}},
       soap::BuildGetParameterNames(kId, "", false), "<NextLevel>0</NextLevel>"},
      {"GetParameterValuesStrings", "GetParameterValues",
       {{"parameterNames", {"Device.DeviceInfo.", "Device.WiFi.SSID.1.SSID"}}},
       gpv({"Device.DeviceInfo.", "Device.WiFi.SSID.1.SSID"}), "<string>Device.WiFi.SSID.1.SSID</string>"},
      {"GetParameterValuesMixedKeepsStringsInOrder", "GetParameterValues",
       {{"parameterNames", {"A.", 1, "B.", nullptr, json::object(), "C."}}}, gpv({"A.", "B.", "C."}),
       "xsd:string[3]"},
      {"GetParameterValuesSingleStringIsEmpty", "GetParameterValues", {{"parameterNames", "Device."}}, gpv({}),
       "xsd:string[0]"},
      {"SetParameterValuesFull", "SetParameterValues",
       {{"parameterList", {{{"name", interval.Name}, {"value", "300"}, {"type", "xsd:unsignedInt"}}}},
        {"parameterKey", "inform-prov"}},
       spv({interval}, "inform-prov"), "<ParameterKey>inform-prov</ParameterKey>"},
      {"SetParameterValuesMissingOrEmptyTypeIsString", "SetParameterValues",
       {{"parameterList", {{{"name", "A"}, {"value", "1"}}, {{"name", "B"}, {"value", "2"}, {"type", ""}}}}},
       spv({{"A", "1", "xsd:string"}, {"B", "2", "xsd:string"}}), "cwmp:ParameterValueStruct[2]"},
      {"SetParameterValuesNumberValueIsEmpty", "SetParameterValues",
       {{"parameterList", {{{"name", "A"}, {"value", 300}, {"type", "xsd:unsignedInt"}}}}},
       spv({{"A", "", "xsd:unsignedInt"}}), "<Name>A</Name>"},
      {"SetParameterValuesSkipsNonObjectElements", "SetParameterValues",
       {{"parameterList", {"junk", {{"name", "A"}, {"value", "a"}}, 7, {{"name", "B"}, {"value", "b"}}}}},
       spv({{"A", "a", "xsd:string"}, {"B", "b", "xsd:string"}}), "cwmp:ParameterValueStruct[2]"},
      {"SetParameterValuesListNotArrayIsEmpty", "SetParameterValues",
       {{"parameterList", {{"name", "A"}, {"value", "a"}}}}, spv({}), "cwmp:ParameterValueStruct[0]"},
      {"MethodInLowerCaseGivesNothing", "reboot", {{"commandKey", "x"}}, "", ""},
      {"GetRPCMethodsGivesNothing", "GetRPCMethods", json::object(), "", ""},
      {"TaskTypeNameGivesNothing", "factory_reset", json::object(), "", ""},
  };
}

class BuildRpcRequestTest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(BuildRpcRequestTest, NativeArgs) {
  const auto& c = GetParam();
  // A copy taken before the call, to show buildRpcRequest leaves its arguments unchanged.
  const json before = c.args;
  const std::string got = buildRpcRequest(kId, c.method, c.args);
  EXPECT_EQ(got, c.want);
  // In the three cases with an empty fragment, find("") returns 0, so this check always passes for
  // them.
  EXPECT_NE(got.find(c.fragment), std::string::npos) << got;
  EXPECT_EQ(c.args, before);
}

// The queue is stored in Redis and task payloads come from the database, both as JSON text.
TEST_P(BuildRpcRequestTest, ArgsAfterJsonRoundTrip) {
  const auto& c = GetParam();
  // Arguments parsed back from text must give the same envelope as the native JSON they were
  // dumped from.
  EXPECT_EQ(buildRpcRequest(kId, c.method, json::parse(c.args.dump())), c.want);
}

// The lambda names each instantiation after its case's name field.
INSTANTIATE_TEST_SUITE_P(Table, BuildRpcRequestTest, ::testing::ValuesIn(requestCases()),
                         [](const auto& info) { return info.param.name; });

struct IntCase {
  json value;  // stored under "n"; discarded means the key is absent
  std::int64_t want;
};

// Integers pass through, and an unsigned value past int64 clamps to kMax. Floats truncate toward
// zero and clamp. Strings must be an optional sign followed only by decimal digits, and such a
// string clamps on overflow. Any other string gives 0: spaces, decimals, exponents, hex, or
// "99999999999999999999x" despite its overflowing digits. Booleans, null, arrays and objects also
// give 0.
TEST(IntFromMap, EveryValueForm) {
  const IntCase cases[] = {
      {json(json::value_t::discarded), 0},
      {42, 42},
      {-42, -42},
      {json(std::uint64_t{18446744073709551615u}), kMax},
      {1.9, 1},
      {-1.9, -1},
      {0.5, 0},
      {1e300, kMax},
      {-1e300, kMin},
      {9223372036854775807.0, kMax},
      {"1048576", 1048576},
      {"+7", 7},
      {"-5", -5},
      {"-0", 0},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"9223372036854775808", kMax},
      {"99999999999999999999999", kMax},
      {"-99999999999999999999999", kMin},
      {"1.9", 0},
      {"1e3", 0},
      {" 5", 0},
      {"5 ", 0},
      {"", 0},
      {"-", 0},
      {"+-5", 0},
      {"--5", 0},
      {"0x10", 0},
      {"99999999999999999999x", 0},
      {true, 0},
      {nullptr, 0},
      {json::array({1}), 0},
      {json::object({{"n", 1}}), 0},
  };
  for (const auto& c : cases) {
    json m = json::object();
    // A discarded value leaves the key absent, which must give 0.
    if (!c.value.is_discarded()) m["n"] = c.value;
    EXPECT_EQ(intFromMap(m, "n"), c.want) << m.dump();
  }
  // A map that is not an object gives 0 instead of throwing.
  EXPECT_EQ(intFromMap(json(5), "n"), 0);
  EXPECT_EQ(intFromMap(json(nullptr), "n"), 0);
}

// Only a string value returns its text. Any other type, a missing key or a non-object map gives
// "".
TEST(StringFromMap, OnlyStringsCount) {
  const json m = {{"s", "text"}, {"e", ""}, {"n", 1}, {"b", true}, {"z", nullptr}, {"a", {"x"}}};
  EXPECT_EQ(stringFromMap(m, "s"), "text");
  for (const char* key : {"e", "n", "b", "z", "a", "missing"}) EXPECT_EQ(stringFromMap(m, key), "") << key;
  EXPECT_EQ(stringFromMap(json::array({"s"}), "s"), "");
}

// Elements keep their order. A non-string name or value becomes empty, and a missing or non-string
// type becomes xsd:string. An element that is not an object, like the trailing array, is dropped.
TEST(ExtractParamList, KeepsOrderAndDefaults) {
  const json args = {{"parameterList",
                      {{{"name", "B"}, {"value", "2"}, {"type", "xsd:boolean"}},
                       {{"name", 5}, {"value", false}, {"type", 7}},
                       {{"value", "only"}},
                       json::array({"name", "C"})}}};
  const std::vector<ParameterValueStruct> want = {
      {"B", "2", "xsd:boolean"}, {"", "", "xsd:string"}, {"", "only", "xsd:string"}};
  EXPECT_EQ(extractParamList(args, "parameterList"), want);
  EXPECT_EQ(extractParamList(json::parse(args.dump()), "parameterList"), want);
  // A key that is absent gives an empty list.
  EXPECT_TRUE(extractParamList(args, "other").empty());
}

// Only an array is read, and its non-string elements are dropped. A single string, an object or a
// missing key gives an empty list.
TEST(ExtractStringSlice, ArraysOnly) {
  const json args = {{"names", {"a", 1, "b", true, "c"}}, {"one", "a"}, {"obj", {{"a", "b"}}}};
  EXPECT_EQ(extractStringSlice(args, "names"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(extractStringSlice(args, "one").empty());
  EXPECT_TRUE(extractStringSlice(args, "obj").empty());
  EXPECT_TRUE(extractStringSlice(args, "missing").empty());
}

}  // namespace
}  // namespace tallow::provisioning
