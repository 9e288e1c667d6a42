/*
 * Tests turning a diagnostic request, a type plus a JSON payload, into the ordered name/value/type
 * triples written to a device. GetDiagnosticBasePath maps four lower-case type names to a TR-181
 * or TR-098 base path and any other text to an empty path. BuildDiagnosticParams appends leaf
 * names to that base and renders payload values with diagnosticValueText. For speed tests it takes
 * the download URL from speedtestDownloadURL, which checks the payload and then two environment
 * variables on each call. SpeedtestEnv pins those variables for one test and restores them
 * afterwards.
 */
#include "provisioning/diagnostics_builder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace tallow::session {
// Found by argument-dependent lookup, so failures print the triples.
void PrintTo(const ParameterValueStruct& p, std::ostream* os) {
  *os << "{" << p.Name << "=" << p.Value << " " << p.Type << "}";
}
}  // namespace tallow::session

namespace tallow::provisioning {
namespace {

using nlohmann::json;
using Params = std::vector<ParameterValueStruct>;

// Sets (or, with nullopt, unsets) the two speed-test variables for one test and restores them.
class SpeedtestEnv {
 public:
  // Each variable is saved before it is changed, so the destructor can put back the exact prior
  // state.
  SpeedtestEnv(std::optional<std::string> downloadURL, std::optional<std::string> speedtestIP) {
    save("SPEEDTEST_DOWNLOAD_URL", downloadURL);
    save("CWMP_SPEEDTEST_IP", speedtestIP);
  }
  ~SpeedtestEnv() {
    // A saved nullopt means the variable was absent, so it is unset again rather than set to an
    // empty value.
    for (const auto& [name, old] : saved_) {
      if (old) ::setenv(name.c_str(), old->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  // Copying is deleted because a copy's destructor would restore the variables a second time.
  SpeedtestEnv(const SpeedtestEnv&) = delete;
  SpeedtestEnv& operator=(const SpeedtestEnv&) = delete;

 private:
  // getenv's result is copied into a string before setenv runs, since setenv may invalidate that
  // pointer.
  void save(const char* name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

constexpr const char* kIGDWan = "InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANPPPConnection.1";

TEST(DiagnosticBasePath, EachTypeOnBothDataModels) {
  struct Case {
    const char* type;
    const char* tr181;
    const char* tr098;
  };
  const Case cases[] = {
      {"ping", "Device.IP.Diagnostics.IPPing.", "InternetGatewayDevice.IPPingDiagnostics."},
      {"traceroute", "Device.IP.Diagnostics.TraceRoute.", "InternetGatewayDevice.TraceRouteDiagnostics."},
      {"speedtest", "Device.IP.Diagnostics.DownloadDiagnostics.", "InternetGatewayDevice.DownloadDiagnostics."},
      {"wifi_scan", "Device.WiFi.NeighboringWiFiDiagnostic.", "InternetGatewayDevice.WiFi.NeighboringWiFiDiagnostic."},
      {"Ping", "", ""},
      {"dns", "", ""},
      {"", "", ""},
  };
  // Matching is exact: "Ping" with a capital letter and unknown types give an empty base on both
  // models.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(GetDiagnosticBasePath(c.type, false), c.tr181);
    EXPECT_EQ(GetDiagnosticBasePath(c.type, true), c.tr098);
  }
}

struct ParamsCase {
  std::string name;
  std::string type;
  bool isTR098;
  json payload;
  Params want;
};

void PrintTo(const ParamsCase& c, std::ostream* os) { *os << c.name; }

class BuildDiagnosticParamsTest : public ::testing::TestWithParam<ParamsCase> {};

TEST_P(BuildDiagnosticParamsTest, WritesTheListInOrder) {
  const auto& c = GetParam();
  SpeedtestEnv env(std::nullopt, "10.9.8.7");
  // The base path comes from GetDiagnosticBasePath, so these cases also depend on its mapping.
  auto got = BuildDiagnosticParams(c.type, GetDiagnosticBasePath(c.type, c.isTR098), c.isTR098, c.payload);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(*got, c.want);
}

const std::string kPing181 = "Device.IP.Diagnostics.IPPing.";
const std::string kPing098 = "InternetGatewayDevice.IPPingDiagnostics.";
const std::string kTrace181 = "Device.IP.Diagnostics.TraceRoute.";
const std::string kTrace098 = "InternetGatewayDevice.TraceRouteDiagnostics.";
const std::string kDl181 = "Device.IP.Diagnostics.DownloadDiagnostics.";
const std::string kDl098 = "InternetGatewayDevice.DownloadDiagnostics.";

// Rules traced by the cases: on TR-098 an Interface entry naming the WAN PPP connection comes
// first, while on TR-181 only the speed test has one, Device.PPP.Interface.1.
// DiagnosticsState=Requested comes last in every list. Missing values take defaults of 4
// repetitions, 30 hops, a 5000 timeout and a 100MB file. A non-string host becomes empty and a
// non-string fileSize uses the default name. Other values of any JSON type become text, so null
// gives "<nil>" and true gives "true" even for unsignedInt fields. A non-object payload acts as
// empty, and an unknown type gives an empty list.
INSTANTIATE_TEST_SUITE_P(
    Table, BuildDiagnosticParamsTest,
    ::testing::Values(
        ParamsCase{"PingTR181DefaultRepetitions",
                   "ping",
                   false,
                   {{"host", "8.8.8.8"}},
                   {{kPing181 + "Host", "8.8.8.8", "xsd:string"},
                    {kPing181 + "NumberOfRepetitions", "4", "xsd:unsignedInt"},
                    {kPing181 + "DiagnosticsState", "Requested", "xsd:string"}}},
        ParamsCase{"PingTR098NamesTheWanInterfaceFirst",
                   "ping",
                   true,
                   {{"host", "8.8.8.8"}},
                   {{kPing098 + "Interface", kIGDWan, "xsd:string"},
                    {kPing098 + "Host", "8.8.8.8", "xsd:string"},
                    {kPing098 + "NumberOfRepetitions", "4", "xsd:unsignedInt"},
                    {kPing098 + "DiagnosticsState", "Requested", "xsd:string"}}},
        ParamsCase{"PingHostNotStringAndRepetitionsAsText",
                   "ping",
                   false,
                   {{"host", 42}, {"numberOfRepetitions", "10"}},
                   {{kPing181 + "Host", "", "xsd:string"},
                    {kPing181 + "NumberOfRepetitions", "10", "xsd:unsignedInt"},
                    {kPing181 + "DiagnosticsState", "Requested", "xsd:string"}}},
        ParamsCase{"PingRepetitionsOfOneMillionInExponentForm",
                   "ping",
                   false,
                   {{"host", "h"}, {"numberOfRepetitions", 1000000}},
                   {{kPing181 + "Host", "h", "xsd:string"},
                    {kPing181 + "NumberOfRepetitions", "1e+06", "xsd:unsignedInt"},
                    {kPing181 + "DiagnosticsState", "Requested", "xsd:string"}}},
        ParamsCase{"PingNullRepetitionsCountsAsPresent",
                   "ping",
                   false,
                   {{"numberOfRepetitions", nullptr}},
                   {{kPing181 + "Host", "", "xsd:string"},
                    {kPing181 + "NumberOfRepetitions", "<nil>", "xsd:unsignedInt"},
                    {kPing181 + "DiagnosticsState", "Requested", "xsd:string"}}},
        ParamsCase{"PingPayloadNotAnObject",
                   "ping",
                   false,
                   json::array({"host"}),
                   {{kPing181 + "Host", "", "xsd:string"},
                    {kPing181 + "NumberOfRepetitions", "4", "xsd:unsignedInt"},
                    {kPing181 + "DiagnosticsState", "Requested", "xsd:string"}}},
        ParamsCase{"TracerouteTR181NumbersAsJsonNumbers",
                   "traceroute",
                   false,
                   {{"host", "example.net"}, {"maxHops", 20}, {"timeout", 3000.0}},
                   {{kTrace181 + "Host", "example.net", "xsd:string"},
                    {kTrace181 + "MaxHopCount", "20", "xsd:unsignedInt"},
                    {kTrace181 + "Timeout", "3000", "xsd:unsignedInt"},
                    {kTrace181 + "DiagnosticsState", "Requested", "xsd:string"}}},
        ParamsCase{"TracerouteTR098Defaults",
                   "traceroute",
                   true,
                   json::object(),
                   {{kTrace098 + "Interface", kIGDWan, "xsd:string"},
                    {kTrace098 + "Host", "", "xsd:string"},
                    {kTrace098 + "MaxHopCount", "30", "xsd:unsignedInt"},
                    {kTrace098 + "Timeout", "5000", "xsd:unsignedInt"},
                    {kTrace098 + "DiagnosticsState", "Requested", "xsd:string"}}},
        ParamsCase{"SpeedtestTR181FileSizeText",
                   "speedtest",
                   false,
                   {{"fileSize", "10MB"}, {"numberOfConnections", 8}},
                   {{kDl181 + "Interface", "Device.PPP.Interface.1", "xsd:string"},
                    {kDl181 + "DownloadURL", "http://10.9.8.7/10MB.bin", "xsd:string"},
                    {kDl181 + "NumberOfConnections", "8", "xsd:unsignedInt"},
                    {kDl181 + "DiagnosticsState", "Requested", "xsd:string"}}},
        ParamsCase{"SpeedtestTR098FileSizeNumberUsesDefaultName",
                   "speedtest",
                   true,
                   {{"fileSize", 10}, {"numberOfConnections", true}},
                   {{kDl098 + "Interface", kIGDWan, "xsd:string"},
                    {kDl098 + "DownloadURL", "http://10.9.8.7/100MB.bin", "xsd:string"},
                    {kDl098 + "NumberOfConnections", "true", "xsd:unsignedInt"},
                    {kDl098 + "DiagnosticsState", "Requested", "xsd:string"}}},
        ParamsCase{"WifiScanOnlyItsState",
                   "wifi_scan",
                   true,
                   {{"host", "ignored"}},
                   {{"InternetGatewayDevice.WiFi.NeighboringWiFiDiagnostic.DiagnosticsState", "Requested",
                     "xsd:string"}}},
        ParamsCase{"UnknownTypeEmpty", "dns", false, {{"host", "h"}}, {}}),
    [](const auto& info) { return info.param.name; });

struct NumberCase {
  std::string json;
  std::string want;
};

// Integers print plainly and "4.0" becomes "4"; a magnitude of 1e6 or more, or below 1e-4,
// switches to exponent form with at least two exponent digits, e.g. 1234567 gives "1.234567e+06"
// while 999999 stays plain. The 64-bit maximum becomes a double printed with the shortest
// round-trip digits. Strings print raw, null is "<nil>", arrays are space-separated in brackets,
// and objects print as "map[...]" with keys sorted, so "b" given first still follows "a".
TEST(DiagnosticValueText, DefaultTextFormOfEveryJsonValue) {
  const NumberCase cases[] = {
      {"4", "4"},
      {"5000", "5000"},
      {"4.0", "4"},
      {"-5", "-5"},
      {"0", "0"},
      {"2.5", "2.5"},
      {"0.1", "0.1"},
      {"999999", "999999"},
      {"123456.5", "123456.5"},
      {"1000000", "1e+06"},
      {"1000000.0", "1e+06"},
      {"1234567", "1.234567e+06"},
      {"-2500000", "-2.5e+06"},
      {"1e21", "1e+21"},
      {"1e100", "1e+100"},
      {"18446744073709551615", "1.8446744073709552e+19"},
      {"0.0001", "0.0001"},
      {"0.00012", "0.00012"},
      {"0.00001", "1e-05"},
      {"1.5e-7", "1.5e-07"},
      {"\"10\"", "10"},
      {"\"\"", ""},
      {"true", "true"},
      {"false", "false"},
      {"null", "<nil>"},
      {"[1, \"a\", null]", "[1 a <nil>]"},
      {"{\"b\": 2, \"a\": [true]}", "map[a:[true] b:2]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(diagnosticValueText(json::parse(c.json)), c.want) << c.json;
  }
}

struct URLCase {
  std::string name;
  std::optional<std::string> downloadURLEnv;
  std::optional<std::string> speedtestIPEnv;
  json payload;
  std::string want;  // "" means the not-configured error
};

void PrintTo(const URLCase& c, std::ostream* os) { *os << c.name; }

class SpeedtestDownloadURLTest : public ::testing::TestWithParam<URLCase> {};

TEST_P(SpeedtestDownloadURLTest, FirstSourceThatApplies) {
  const auto& c = GetParam();
  SpeedtestEnv env(c.downloadURLEnv, c.speedtestIPEnv);
  auto got = BuildDiagnosticParams("speedtest", GetDiagnosticBasePath("speedtest", false), false, c.payload);
  if (c.want.empty()) {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, "speed-test server not configured: set CWMP_SPEEDTEST_IP or SPEEDTEST_DOWNLOAD_URL");
    return;
  }
  ASSERT_TRUE(got.has_value()) << got.error().message;
  // The TR-181 speed-test list has four entries, and DownloadURL is second, after Interface.
  ASSERT_EQ(got->size(), 4u);
  EXPECT_EQ((*got)[1].Name, "Device.IP.Diagnostics.DownloadDiagnostics.DownloadURL");
  EXPECT_EQ((*got)[1].Value, c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SpeedtestDownloadURLTest,
    ::testing::Values(
        URLCase{"PayloadWinsOverEnvironment", "http://env/x.bin", "10.0.0.1",
                {{"downloadUrl", "http://payload/y.bin"}}, "http://payload/y.bin"},
        URLCase{"DownloadUrlEnvWinsOverAddress", "http://env/x.bin", "10.0.0.1", json::object(), "http://env/x.bin"},
        URLCase{"EmptyPayloadUrlFallsThrough", "http://env/x.bin", std::nullopt, {{"downloadUrl", ""}},
                "http://env/x.bin"},
        URLCase{"NonStringPayloadUrlFallsThrough", std::nullopt, "10.0.0.1", {{"downloadUrl", 5}},
                "http://10.0.0.1/100MB.bin"},
        URLCase{"AddressAndFileSizeText", std::nullopt, "10.0.0.1", {{"fileSize", "1GB"}}, "http://10.0.0.1/1GB.bin"},
        URLCase{"EmptyDownloadUrlEnvUsesAddress", "", "speed.example:8080", json::object(),
                "http://speed.example:8080/100MB.bin"},
        URLCase{"EmptyFileSizeUsesDefault", std::nullopt, "10.0.0.1", {{"fileSize", ""}}, "http://10.0.0.1/100MB.bin"},
        URLCase{"NothingConfigured", std::nullopt, std::nullopt, {{"fileSize", "1GB"}}, ""},
        URLCase{"BothVariablesEmpty", "", "", json::object(), ""},
        URLCase{"PayloadUrlNeedsNoServer", std::nullopt, std::nullopt, {{"downloadUrl", "http://p/z.bin"}},
                "http://p/z.bin"}),
    [](const auto& info) { return info.param.name; });

// Two guards in turn set different addresses; had the address been cached at first use, the second
// call would still return 10.0.0.1.
TEST(SpeedtestDownloadURL, ReadsTheEnvironmentAtEachCall) {
  const json payload = json::object();
  {
    SpeedtestEnv env(std::nullopt, "10.0.0.1");
    EXPECT_EQ(speedtestDownloadURL(payload).value(), "http://10.0.0.1/100MB.bin");
  }
  {
    SpeedtestEnv env(std::nullopt, "10.0.0.2");
    EXPECT_EQ(speedtestDownloadURL(payload).value(), "http://10.0.0.2/100MB.bin");
  }
}

}  // namespace
}  // namespace tallow::provisioning
