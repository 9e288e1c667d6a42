/*
 * Checks the CWMP request builders byte for byte against hand-assembled envelopes, and checks that
 * what they write reads back through the envelope reader and the parameter parser. Expected
 * envelopes come from Envelope, which joins the fixed kHead prolog, an already-escaped ID and a
 * literal body. Any change to the prolog, the namespace order or the element order in the builders
 * must therefore be mirrored here. The parameterised Build suite compares strings that are
 * computed when the cases are listed. The RoundTrip tests feed builder output into
 * ParseSoapEnvelope and ParseGPVResponse.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "soap/builder.h"
#include "soap/parser.h"

namespace tallow::soap {
namespace {

// Every built envelope starts with exactly these bytes: the XML declaration, an Envelope under the
// soap prefix with five namespace declarations in this order, and the Header up to the text of
// cwmp:ID with mustUnderstand set to 1, with no white space between elements.
const std::string kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><soap:Envelope "
    "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:soap-enc=\"http://schemas.xmlsoap.org/soap/encoding/\" "
    "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "xmlns:cwmp=\"urn:dslforum-org:cwmp-1-0\"><soap:Header><cwmp:ID soap:mustUnderstand=\"1\">";

// Inserts id and body verbatim, so expected IDs must be written already escaped (see IdIsEscaped)
// while the built side receives them raw; an empty id still yields an empty cwmp:ID element rather
// than dropping the Header.
std::string Envelope(std::string_view id, std::string_view body) {
  return kHead + std::string(id) + "</cwmp:ID></soap:Header><soap:Body>" + std::string(body) +
         "</soap:Body></soap:Envelope>";
}

// One builder call and the text it must produce; name becomes both the test name and the printed
// parameter.
struct BuildCase {
  std::string name;
  std::string built;
  std::string want;
};
// gtest calls this to print a failing parameter; printing only the name keeps two long envelopes
// out of the parameter line, since EXPECT_EQ already shows both strings.
void PrintTo(const BuildCase& c, std::ostream* os) { *os << c.name; }
class Build : public testing::TestWithParam<BuildCase> {};

// Plain string equality, so a different attribute order, quote style or any extra white space
// fails.
TEST_P(Build, WritesTheEnvelopeByteForByte) { EXPECT_EQ(GetParam().built, GetParam().want); }

// A partial path ending in a dot and a full name; the expected arrayType count is 2, the vector
// size.
const std::vector<std::string> kNames = {"InternetGatewayDevice.DeviceInfo.", "Device.WiFi.SSID.1.SSID"};
// The second value holds all five escapable characters plus non-ASCII UTF-8 bytes that must pass
// through unchanged; the third has an empty type, which is written as xsi:type="" rather than
// replaced.
const std::vector<ParameterValueStruct> kParams = {
    {"Device.ManagementServer.PeriodicInformInterval", "300", "xsd:unsignedInt"},
    {"Device.WiFi.SSID.1.SSID", "Caf\xC3\xA9 <5G> & \"more\" 'x'", "xsd:string"},
    {"Device.X_Vendor.Flag", "1", ""}};

// Fills every field except SuccessURL and FailureURL, which the builder still writes as empty
// elements; the & and <> in CommandKey, URL and Password check that each text field is escaped,
// and FileSize 1048576 appears in plain decimal.
DownloadOpts Download() {
  DownloadOpts o;
  o.CommandKey = "fw&1";
  o.FileType = "1 Firmware Upgrade Image";
  o.URL = "http://acs.example/firmware/a.bin?x=1&y=2";
  o.Username = "u";
  o.Password = "p<w>";
  o.FileSize = 1048576;
  o.TargetFileName = "a.bin";
  o.DelaySeconds = 0;
  return o;
}

// Rules the cases pin: NextLevel is written as 1 or 0; every arrayType count equals the vector
// size, [0] included; a default DownloadOpts gives empty text for strings and 0 for FileSize and
// DelaySeconds; empty ParameterKey and CommandKey still produce their elements. The name lambda
// hands each case name to gtest, so names must stay unique and consist of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, Build,
    testing::Values(
        BuildCase{"InformResponse", BuildInformResponse("1"),
                  Envelope("1", "<cwmp:InformResponse><MaxEnvelopes>1</MaxEnvelopes></cwmp:InformResponse>")},
        BuildCase{"EmptyIdKeepsTheHeader", BuildInformResponse(""),
                  Envelope("", "<cwmp:InformResponse><MaxEnvelopes>1</MaxEnvelopes></cwmp:InformResponse>")},
        BuildCase{"IdIsEscaped", BuildTransferCompleteResponse("a&b<\"'>"),
                  Envelope("a&amp;b&lt;&quot;&apos;&gt;",
                           "<cwmp:TransferCompleteResponse></cwmp:TransferCompleteResponse>")},
        BuildCase{"FactoryReset", BuildFactoryReset("f"), Envelope("f", "<cwmp:FactoryReset></cwmp:FactoryReset>")},
        BuildCase{"GetParameterNamesNextLevel", BuildGetParameterNames("g", "Device.", true),
                  Envelope("g",
                           "<cwmp:GetParameterNames><ParameterPath>Device.</ParameterPath><NextLevel>1</NextLevel>"
                           "</cwmp:GetParameterNames>")},
        BuildCase{"GetParameterNamesWholeTree", BuildGetParameterNames("g", "", false),
                  Envelope("g",
                           "<cwmp:GetParameterNames><ParameterPath></ParameterPath><NextLevel>0</NextLevel>"
                           "</cwmp:GetParameterNames>")},
        BuildCase{"GetParameterValues", BuildGetParameterValues("v", kNames),
                  Envelope("v",
                           "<cwmp:GetParameterValues><ParameterNames soap-enc:arrayType=\"xsd:string[2]\">"
                           "<string>InternetGatewayDevice.DeviceInfo.</string><string>Device.WiFi.SSID.1.SSID</string>"
                           "</ParameterNames></cwmp:GetParameterValues>")},
        BuildCase{"GetParameterValuesWithoutNames", BuildGetParameterValues("v", {}),
                  Envelope("v",
                           "<cwmp:GetParameterValues><ParameterNames soap-enc:arrayType=\"xsd:string[0]\">"
                           "</ParameterNames></cwmp:GetParameterValues>")},
        BuildCase{"SetParameterValues", BuildSetParameterValues("s", kParams, "key&1"),
                  Envelope("s",
                           "<cwmp:SetParameterValues><ParameterList "
                           "soap-enc:arrayType=\"cwmp:ParameterValueStruct[3]\">"
                           "<ParameterValueStruct><Name>Device.ManagementServer.PeriodicInformInterval</Name>"
                           "<Value xsi:type=\"xsd:unsignedInt\">300</Value></ParameterValueStruct>"
                           "<ParameterValueStruct><Name>Device.WiFi.SSID.1.SSID</Name><Value xsi:type=\"xsd:string\">"
                           "Caf\xC3\xA9 &lt;5G&gt; &amp; &quot;more&quot; &apos;x&apos;</Value></ParameterValueStruct>"
                           "<ParameterValueStruct><Name>Device.X_Vendor.Flag</Name><Value xsi:type=\"\">1</Value>"
                           "</ParameterValueStruct></ParameterList><ParameterKey>key&amp;1</ParameterKey>"
                           "</cwmp:SetParameterValues>")},
        BuildCase{"SetParameterValuesEmpty", BuildSetParameterValues("s", {}, ""),
                  Envelope("s",
                           "<cwmp:SetParameterValues><ParameterList "
                           "soap-enc:arrayType=\"cwmp:ParameterValueStruct[0]\"></ParameterList>"
                           "<ParameterKey></ParameterKey></cwmp:SetParameterValues>")},
        BuildCase{"Download", BuildDownload("d", Download()),
                  Envelope("d",
                           "<cwmp:Download><CommandKey>fw&amp;1</CommandKey><FileType>1 Firmware Upgrade Image"
                           "</FileType><URL>http://acs.example/firmware/a.bin?x=1&amp;y=2</URL><Username>u</Username>"
                           "<Password>p&lt;w&gt;</Password><FileSize>1048576</FileSize><TargetFileName>a.bin"
                           "</TargetFileName><DelaySeconds>0</DelaySeconds><SuccessURL></SuccessURL><FailureURL>"
                           "</FailureURL></cwmp:Download>")},
        BuildCase{"DownloadAllEmpty", BuildDownload("", DownloadOpts{}),
                  Envelope("",
                           "<cwmp:Download><CommandKey></CommandKey><FileType></FileType><URL></URL><Username>"
                           "</Username><Password></Password><FileSize>0</FileSize><TargetFileName></TargetFileName>"
                           "<DelaySeconds>0</DelaySeconds><SuccessURL></SuccessURL><FailureURL></FailureURL>"
                           "</cwmp:Download>")},
        BuildCase{"Reboot", BuildReboot("r", "reboot 'now'"),
                  Envelope("r", "<cwmp:Reboot><CommandKey>reboot &apos;now&apos;</CommandKey></cwmp:Reboot>")},
        BuildCase{"AddObject", BuildAddObject("a", "Device.NAT.PortMapping.", "k>"),
                  Envelope("a",
                           "<cwmp:AddObject><ObjectName>Device.NAT.PortMapping.</ObjectName><ParameterKey>k&gt;"
                           "</ParameterKey></cwmp:AddObject>")},
        BuildCase{"DeleteObject", BuildDeleteObject("a", "Device.NAT.PortMapping.2.", ""),
                  Envelope("a",
                           "<cwmp:DeleteObject><ObjectName>Device.NAT.PortMapping.2.</ObjectName><ParameterKey>"
                           "</ParameterKey></cwmp:DeleteObject>")}),
    [](const testing::TestParamInfo<BuildCase>& i) { return i.param.name; });

// xmlEscape replaces &, <, >, " and ' and nothing else: an existing reference is escaped again
// (&amp; becomes &amp;amp;), and NUL and newline bytes are kept, so callers must escape raw text
// exactly once.
TEST(XmlEscape, EscapesTheFiveCharactersOnceEach) {
  EXPECT_EQ(xmlEscape(""), "");
  EXPECT_EQ(xmlEscape("plain text"), "plain text");
  EXPECT_EQ(xmlEscape("&amp;"), "&amp;amp;");
  EXPECT_EQ(xmlEscape("<a href=\"x\">'&'</a>"), "&lt;a href=&quot;x&quot;&gt;&apos;&amp;&apos;&lt;/a&gt;");
  EXPECT_EQ(xmlEscape(std::string("a\0b\n", 4)), std::string("a\0b\n", 4));
}

TEST(XmlEscape, EnvelopeWrapsABodyVerbatim) {
  // soapEnvelope escapes the ID but wraps the body as given, so the body's &amp; stays single.
  EXPECT_EQ(soapEnvelope("i&", "<x>&amp;</x>"), Envelope("i&amp;", "<x>&amp;</x>"));
}

// What the server writes it must also be able to read back.
TEST(RoundTrip, SetParameterValuesReadsBackThroughEnvelopeAndParser) {
  // The ID contains a literal &amp;, which the builder escapes to &amp;amp; and the envelope
  // reader decodes back, so the read ID equals the string passed in.
  const std::string env = BuildSetParameterValues("id &amp; more", kParams, "k");
  const auto msg = ParseSoapEnvelope(env);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->MethodName, "SetParameterValues");
  EXPECT_EQ(msg->ID, "id &amp; more");
  // ParseGPVResponse reads a ParameterList under any root, so it can read the request's own list;
  // on failure its result carries error().message.
  const auto params = ParseGPVResponse(*msg);
  ASSERT_TRUE(params) << params.error().message;
  std::vector<ParameterValueStruct> want = kParams;
  want[2].Type = "xsd:string";  // an empty type reads back as the default
  EXPECT_EQ(*params, want);
}

TEST(RoundTrip, EveryRequestNamesItsMethod) {
  // One entry per builder, paired with the local name the envelope reader must report for it.
  const std::vector<std::pair<std::string, std::string>> built = {
      {"InformResponse", BuildInformResponse("1")},
      {"TransferCompleteResponse", BuildTransferCompleteResponse("1")},
      {"GetParameterNames", BuildGetParameterNames("1", "Device.", false)},
      {"GetParameterValues", BuildGetParameterValues("1", kNames)},
      {"SetParameterValues", BuildSetParameterValues("1", kParams, "")},
      {"Download", BuildDownload("1", Download())},
      {"Reboot", BuildReboot("1", "")},
      {"AddObject", BuildAddObject("1", "A.", "")},
      {"DeleteObject", BuildDeleteObject("1", "A.1.", "")},
      {"FactoryReset", BuildFactoryReset("1")}};
  // Each envelope must give its method name and ID 1; ParseGPVResponse returns an empty list
  // rather than failing when a method has no ParameterList, so every entry can go through it.
  for (const auto& [method, env] : built) {
    const auto msg = ParseSoapEnvelope(env);
    ASSERT_TRUE(msg) << method;
    EXPECT_EQ(msg->MethodName, method);
    EXPECT_EQ(msg->ID, "1");
    // Each method element is well-formed XML on its own.
    EXPECT_TRUE(ParseGPVResponse(*msg)) << method;
  }
}

}  // namespace
}  // namespace tallow::soap
