/*
 * Tests the method-element parsers. Each takes the text of one method element, usually MethodBody
 * from the envelope reader, plus optional namespace declarations handed over from the envelope.
 * Seven of them return an expected-style result whose error reads "soap: parse <Name>: <cause> at
 * line <n>"; ParseGPNResponse returns a plain vector that is empty for malformed text. The
 * fragment is parsed as XML: malformed text fails, any DOCTYPE is refused, and fields are taken
 * only at exact element paths below the root, matched by local name. The Inform and
 * TransferComplete parsers check the root's local name, while the GPV parser accepts any root.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "soap/parser.h"

namespace tallow::soap {
namespace {

using testing::HasSubstr;
using testing::StartsWith;

constexpr std::string_view kXsi = "http://www.w3.org/2001/XMLSchema-instance";

// rootAttrs goes straight after the element name, so it must begin with a space, as kXsiDecl does.
std::string Inform(std::string_view inner, std::string_view rootAttrs = "") {
  return "<cwmp:Inform" + std::string(rootAttrs) + ">" + std::string(inner) + "</cwmp:Inform>";
}

// Wraps one entry named A.B whose Value element, if any, is valueElement; the undeclared soap-enc
// prefix on arrayType does not stop the parsers.
std::string ParamList(std::string_view valueElement) {
  return "<ParameterList soap-enc:arrayType=\"cwmp:ParameterValueStruct[1]\"><ParameterValueStruct>"
         "<Name>A.B</Name>" +
         std::string(valueElement) + "</ParameterValueStruct></ParameterList>";
}

TEST(ParseInform, ReadsATypicalInform) {
  const std::string body = R"(<cwmp:Inform>
  <DeviceId><Manufacturer>Acme &amp; Co</Manufacturer><OUI>00A0C9</OUI>
    <ProductClass>HG8245</ProductClass><SerialNumber>ABC123</SerialNumber></DeviceId>
  <Event soap-enc:arrayType="cwmp:EventStruct[2]">
    <EventStruct><EventCode>0 BOOTSTRAP</EventCode><CommandKey></CommandKey></EventStruct>
    <EventStruct><EventCode>M Download</EventCode><CommandKey>fw-1</CommandKey></EventStruct>
  </Event>
  <MaxEnvelopes>1</MaxEnvelopes><CurrentTime>2024-05-01T10:00:00+02:00</CurrentTime><RetryCount>2</RetryCount>
  <ParameterList soap-enc:arrayType="cwmp:ParameterValueStruct[2]">
    <ParameterValueStruct><Name>InternetGatewayDevice.DeviceInfo.UpTime</Name>
      <Value xsi:type="xsd:unsignedInt">213138</Value></ParameterValueStruct>
    <ParameterValueStruct><Name>InternetGatewayDevice.ManagementServer.ConnectionRequestURL</Name>
      <Value xsi:type="xsd:string">http://10.0.0.1:7547/</Value></ParameterValueStruct>
  </ParameterList>
</cwmp:Inform>)";
  // The body declares no xsi prefix itself; this list, in the shape ParseSoapEnvelope collects,
  // binds it so the xsi:type attributes resolve.
  const Namespaces outer = {{"xsi", kXsi}};
  const auto r = ParseInform(body, outer);
  ASSERT_TRUE(r) << r.error().message;
  // &amp; in the manufacturer is decoded to a single &.
  EXPECT_EQ(r->DeviceId, (DeviceIdStruct{"00A0C9", "Acme & Co", "HG8245", "ABC123"}));
  // An empty CommandKey element reads as an empty string, and events keep their document order.
  EXPECT_EQ(r->Event, (std::vector<EventStruct>{{"0 BOOTSTRAP", ""}, {"M Download", "fw-1"}}));
  EXPECT_EQ(r->MaxEnvelopes, 1);
  EXPECT_EQ(r->CurrentTime, "2024-05-01T10:00:00+02:00");
  EXPECT_EQ(r->RetryCount, 2);
  EXPECT_EQ(r->ParameterList,
            (std::vector<ParameterValueStruct>{
                {"InternetGatewayDevice.DeviceInfo.UpTime", "213138", "xsd:unsignedInt"},
                {"InternetGatewayDevice.ManagementServer.ConnectionRequestURL", "http://10.0.0.1:7547/", "xsd:string"}}));
}

// No field is required: absent Event and ParameterList give empty vectors, and an empty
// SerialNumber is kept rather than rejected.
TEST(ParseInform, ReturnsEmptyFieldsUnjudged) {
  const auto r = ParseInform("<Inform><DeviceId><SerialNumber></SerialNumber></DeviceId></Inform>");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->DeviceId.SerialNumber, "");
  EXPECT_TRUE(r->Event.empty());
  EXPECT_TRUE(r->ParameterList.empty());
}

// Only the root's local name is compared, and it must equal Inform exactly; the error quotes the
// name as written, prefix included.
TEST(ParseInform, RootMustBeInformWhateverItsPrefix) {
  EXPECT_TRUE(ParseInform("<x:Inform/>"));
  EXPECT_TRUE(ParseInform("<Inform/>"));
  const auto r = ParseInform("<cwmp:GetRPCMethods/>");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "soap: parse Inform: expected element <Inform> but have <cwmp:GetRPCMethods> at line 1");
  EXPECT_FALSE(ParseInform("<InformX/>"));
}

// xsi:type resolution: the Value's own declarations, then its ancestors inside the method
// element, then the declarations handed over from the envelope.
struct TypeCase {
  std::string name;
  // Attribute text appended to the method element's start tag, with a leading space.
  std::string rootAttrs;
  std::string value;
  // Declarations handed in as if from the envelope; among duplicates the earlier entry wins.
  Namespaces outer;
  // Expected Type; xsd:string is what a missing or unresolved type becomes.
  std::string type;
};
void PrintTo(const TypeCase& c, std::ostream* os) { *os << c.name; }
class ValueType : public testing::TestWithParam<TypeCase> {};

TEST_P(ValueType, ResolvesXsiType) {
  const TypeCase& c = GetParam();
  // The Inform and GPV parsers read parameter lists the same way, so every case runs through both
  // and they must agree.
  for (bool gpv : {false, true}) {
    const std::string list = ParamList(c.value);
    std::vector<ParameterValueStruct> params;
    if (gpv) {
      auto r = ParseGPVResponse("<cwmp:GetParameterValuesResponse" + c.rootAttrs + ">" + list +
                                    "</cwmp:GetParameterValuesResponse>",
                                c.outer);
      ASSERT_TRUE(r) << r.error().message;
      params = *r;
    } else {
      auto r = ParseInform(Inform(list, c.rootAttrs), c.outer);
      ASSERT_TRUE(r) << r.error().message;
      params = r->ParameterList;
    }
    ASSERT_EQ(params.size(), 1u);
    EXPECT_EQ(params[0].Type, c.type) << (gpv ? "GPV response" : "Inform");
    EXPECT_EQ(params[0].Name, "A.B");
  }
}

// Leading space so it can be appended straight into a start tag.
const std::string kXsiDecl = " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"";

// With no Value element or no attribute the type is xsd:string. The attribute counts only when its
// prefix resolves to kXsi, whatever the prefix is called. A declaration on the method element
// shadows the envelope's, so urn:other there leaves the default. Among duplicate outer
// declarations the first counts, and outer URIs are reference-decoded before comparing. An
// unprefixed type and an empty value are ignored. With two Value elements the last sets the type,
// and a declaration on a sibling goes out of scope at that sibling's end.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValueType,
    testing::Values(
        TypeCase{"NoAttribute", "", "<Value>1</Value>", {{"xsi", kXsi}}, "xsd:string"},
        TypeCase{"NoValueElement", "", "", {{"xsi", kXsi}}, "xsd:string"},
        TypeCase{"DeclaredOnEnvelopeOnly", "", "<Value xsi:type=\"xsd:unsignedInt\">1</Value>", {{"xsi", kXsi}},
                 "xsd:unsignedInt"},
        TypeCase{"DeclaredOnMethodElement", kXsiDecl, "<Value xsi:type=\"xsd:int\">1</Value>", {}, "xsd:int"},
        TypeCase{"DeclaredOnValueItself", "",
                 "<Value xsi:type=\"xsd:boolean\"" + kXsiDecl + ">1</Value>", {}, "xsd:boolean"},
        TypeCase{"AnyPrefixBoundToXsi", "", "<Value i:type=\"xsd:dateTime\">x</Value>", {{"i", kXsi}},
                 "xsd:dateTime"},
        TypeCase{"UndeclaredPrefix", "", "<Value xsi:type=\"xsd:int\">1</Value>", {}, "xsd:string"},
        TypeCase{"PrefixBoundElsewhere", "", "<Value xsi:type=\"xsd:int\">1</Value>", {{"xsi", "urn:other"}},
                 "xsd:string"},
        TypeCase{"InnerDeclarationShadowsEnvelope", " xmlns:xsi=\"urn:other\"",
                 "<Value xsi:type=\"xsd:int\">1</Value>", {{"xsi", kXsi}}, "xsd:string"},
        TypeCase{"FirstOuterDeclarationWins", "", "<Value xsi:type=\"xsd:int\">1</Value>",
                 {{"xsi", kXsi}, {"xsi", "urn:other"}}, "xsd:int"},
        TypeCase{"OuterUriWithReferences", "", "<Value xsi:type=\"xsd:int\">1</Value>",
                 {{"xsi", "http://www.w3.org/2001/XMLSchema&#x2D;instance"}}, "xsd:int"},
        TypeCase{"UnprefixedTypeIsNotXsi", kXsiDecl, "<Value type=\"xsd:int\">1</Value>", {}, "xsd:string"},
        TypeCase{"EmptyTypeDefaults", kXsiDecl, "<Value xsi:type=\"\">1</Value>", {}, "xsd:string"},
        TypeCase{"LastOccurrenceWins", kXsiDecl,
                 "<Value xsi:type=\"xsd:int\">1</Value><Value xsi:type=\"xsd:long\">2</Value>", {}, "xsd:long"},
        TypeCase{"DeclarationOutOfScopeAfterSibling", "",
                 "<Other" + kXsiDecl + "/><Value xsi:type=\"xsd:int\">1</Value>", {}, "xsd:string"}),
    [](const testing::TestParamInfo<TypeCase>& i) { return i.param.name; });

// Integer fields of the XML form: white space around, empty is 0, other text fails.
struct IntCase {
  std::string name;
  std::string element;  // "" leaves the element out
  std::optional<std::int64_t> want;  // nullopt: the parse fails
};
void PrintTo(const IntCase& c, std::ostream* os) { *os << c.name; }
class XmlInteger : public testing::TestWithParam<IntCase> {};

// The same text is tried as RetryCount in an Inform and as FaultCode inside a TransferComplete's
// FaultStruct, so both parsers must apply one integer rule.
TEST_P(XmlInteger, DecodesOrFailsTheWholeParse) {
  const IntCase& c = GetParam();
  // The RetryCount tags are always written, so the Empty case exercises an element with empty
  // text.
  const auto inform = ParseInform(Inform("<RetryCount>" + c.element + "</RetryCount>"));
  const auto tc = ParseTransferComplete("<TransferComplete><FaultStruct><FaultCode>" + c.element +
                                        "</FaultCode></FaultStruct></TransferComplete>");
  if (c.want) {
    ASSERT_TRUE(inform) << inform.error().message;
    EXPECT_EQ(inform->RetryCount, *c.want);
    ASSERT_TRUE(tc) << tc.error().message;
    EXPECT_EQ(tc->FaultStruct.FaultCode, *c.want);
  } else {
    ASSERT_FALSE(inform);
    EXPECT_THAT(inform.error().message, StartsWith("soap: parse Inform: invalid integer"));
    ASSERT_FALSE(tc);
    EXPECT_THAT(tc.error().message, StartsWith("soap: parse TransferComplete: invalid integer"));
  }
}

// The range is that of int64: 9223372036854775807 reads as INT64_MAX and one more fails.
// Surrounding white space is trimmed and a leading + or - is accepted. Text that is only white
// space fails while empty text reads as 0, and decimals, hex and inner spaces all fail.
INSTANTIATE_TEST_SUITE_P(Cases, XmlInteger,
                         testing::Values(IntCase{"Plain", "7", 7}, IntCase{"SurroundingWhiteSpace", "\n 1 \t", 1},
                                         IntCase{"Empty", "", 0}, IntCase{"Signed", "-3", -3},
                                         IntCase{"PlusSign", "+4", 4}, IntCase{"Max", "9223372036854775807", INT64_MAX},
                                         IntCase{"Overflow", "9223372036854775808", std::nullopt},
                                         IntCase{"WhiteSpaceOnly", "  ", std::nullopt},
                                         IntCase{"NotANumber", "abc", std::nullopt},
                                         IntCase{"Decimal", "1.0", std::nullopt},
                                         IntCase{"Hex", "0x10", std::nullopt},
                                         IntCase{"InnerSpace", "1 2", std::nullopt}),
                         [](const testing::TestParamInfo<IntCase>& i) { return i.param.name; });

TEST(ParseInform, MissingIntegersAreZeroAndErrorsCarryTheLine) {
  auto ok = ParseInform("<Inform><MaxEnvelopes> 1 </MaxEnvelopes></Inform>");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->MaxEnvelopes, 1);
  EXPECT_EQ(ok->RetryCount, 0);
  auto bad = ParseInform("<Inform>\n<RetryCount>x</RetryCount></Inform>");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "soap: parse Inform: invalid integer \"x\" in <RetryCount> at line 2");
}

// Fields are taken only at their exact path below the root and matched by local name, so a:OUI and
// b:Name count, while the same names under Wrapper, Extra or Item are ignored. Value joins only
// its direct text, so v<x>inner</x>w gives vw, and the nested RetryCount's text is skipped,
// leaving 5.
TEST(ParseInform, MatchesOnlyExactPathsBelowTheRoot) {
  const auto r = ParseInform(
      "<Inform>"
      "<Wrapper><DeviceId><OUI>wrong</OUI></DeviceId></Wrapper>"
      "<DeviceId><Extra><OUI>wrong</OUI></Extra><a:OUI>right</a:OUI></DeviceId>"
      "<ParameterValueStruct><Name>outside the list</Name></ParameterValueStruct>"
      "<ParameterList><Item><ParameterValueStruct><Name>nested too deep</Name></ParameterValueStruct></Item>"
      "<b:ParameterValueStruct><b:Name>n</b:Name><Value>v<x>inner</x>w</Value></b:ParameterValueStruct>"
      "</ParameterList>"
      "<RetryCount><RetryCount>junk is not read</RetryCount>5</RetryCount>"
      "</Inform>");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->DeviceId.OUI, "right");
  EXPECT_EQ(r->RetryCount, 5);
  EXPECT_EQ(r->ParameterList, (std::vector<ParameterValueStruct>{{"n", "vw", "xsd:string"}}));
}

// Named and numeric references are decoded and CDATA is taken literally, so its &amp; stays;
// unlike integers and the envelope ID, Name and Value keep their white space.
TEST(ParseInform, TextIsDecodedButNotTrimmed) {
  const auto r = ParseGPVResponse(
      "<R><ParameterList><ParameterValueStruct><Name> A.B\n</Name>"
      "<Value>&lt;&amp;&gt;&quot;&apos;&#65;&#x42;<![CDATA[<raw>&amp;]]>\xC3\xA9 </Value>"
      "</ParameterValueStruct></ParameterList></R>");
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].Name, " A.B\n");
  EXPECT_EQ((*r)[0].Value, "<&>\"'AB<raw>&amp;\xC3\xA9 ");
}

// Scalars are assigned per element, not per struct: the second DeviceId sets only SerialNumber, so
// OUI 1 survives. Within one EventStruct or ParameterValueStruct the last repeated child wins,
// while repeated Event and ParameterList elements add to the same list. An entry without Value
// gets empty text and xsd:string.
TEST(ParseInform, LastOccurrenceWinsAndListsAccumulate) {
  const auto r = ParseInform(
      "<Inform><DeviceId><OUI>1</OUI><SerialNumber>first</SerialNumber></DeviceId>"
      "<DeviceId><SerialNumber>second</SerialNumber></DeviceId>"
      "<Event><EventStruct><EventCode>1 BOOT</EventCode></EventStruct></Event>"
      "<Event><EventStruct><EventCode>2 PERIODIC</EventCode><EventCode>6 CONNECTION REQUEST</EventCode>"
      "</EventStruct></Event>"
      "<ParameterList><ParameterValueStruct><Name>a</Name><Name>b</Name><Value>1</Value></ParameterValueStruct>"
      "</ParameterList><ParameterList><ParameterValueStruct><Name>c</Name></ParameterValueStruct></ParameterList>"
      "</Inform>");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->DeviceId.OUI, "1");
  EXPECT_EQ(r->DeviceId.SerialNumber, "second");
  EXPECT_EQ(r->Event, (std::vector<EventStruct>{{"1 BOOT", ""}, {"6 CONNECTION REQUEST", ""}}));
  EXPECT_EQ(r->ParameterList,
            (std::vector<ParameterValueStruct>{{"b", "1", "xsd:string"}, {"c", "", "xsd:string"}}));
}

// Every parser, its error prefix, and whether it reports errors at all.
struct Parser {
  std::string prefix;  // "" for the GPN parser, which reports nothing
  std::function<std::optional<std::string>(std::string_view)> run;  // error text, nullopt on success
};

// Turns any result with a bool test and error().message into the message or nullopt, so parsers
// with different value types fit one std::function signature.
template <class R>
std::optional<std::string> errorOf(const R& r) {
  return r ? std::nullopt : std::optional<std::string>(r.error().message);
}

// Built once, on first use. ParseGPNResponse is left out because it returns a plain vector with no
// error to check; the tests check its result for emptiness separately.
const std::vector<Parser>& AllParsers() {
  static const std::vector<Parser> parsers = {
      {"soap: parse Inform: ", [](std::string_view b) { return errorOf(ParseInform(b)); }},
      {"soap: parse GPVResponse: ", [](std::string_view b) { return errorOf(ParseGPVResponse(b)); }},
      {"soap: parse SPVResponse: ", [](std::string_view b) { return errorOf(ParseSPVResponse(b)); }},
      {"soap: parse TransferComplete: ", [](std::string_view b) { return errorOf(ParseTransferComplete(b)); }},
      {"soap: parse Fault: ", [](std::string_view b) { return errorOf(ParseFault(b)); }},
      {"soap: parse AddObjectResponse: ", [](std::string_view b) { return errorOf(ParseAddObjectResponse(b)); }},
      {"soap: parse DeleteObjectResponse: ",
       [](std::string_view b) { return errorOf(ParseDeleteObjectResponse(b)); }},
  };
  return parsers;
}

struct MalformedCase {
  std::string name;
  std::string inner;  // placed inside <Inform>/<TransferComplete>-compatible roots
  std::string cause;  // expected part of the error text
};
void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }
class Malformed : public testing::TestWithParam<MalformedCase> {};

// Each cause is tried under an Inform root and a TransferComplete root. Those two parsers check
// the root name, so each runs only against its own root; every other parser runs against both.
TEST_P(Malformed, FailsEveryParserWithItsPrefix) {
  const MalformedCase& c = GetParam();
  for (std::string_view root : {"Inform", "TransferComplete"}) {
    const std::string body = "<cwmp:" + std::string(root) + ">" + c.inner + "</cwmp:" + std::string(root) + ">";
    for (const Parser& p : AllParsers()) {
      if (root == "TransferComplete" && p.prefix.starts_with("soap: parse Inform")) continue;
      if (root == "Inform" && p.prefix.starts_with("soap: parse TransferComplete")) continue;
      const auto err = p.run(body);
      // Every parser must refuse the text; an acceptance fails the test and stops the loop.
      ASSERT_TRUE(err.has_value()) << p.prefix << " accepted " << body;
      EXPECT_THAT(*err, StartsWith(p.prefix));
      EXPECT_THAT(*err, HasSubstr(c.cause));
      EXPECT_THAT(*err, HasSubstr(" at line "));
    }
    // The GPN parser has no error channel, so malformed text must show up as an empty result.
    EXPECT_TRUE(ParseGPNResponse(body).empty());
  }
}

// The cause text is matched as a substring. The prefix counts in tag matching, so a:Status closed
// by b:Status mismatches. Only predefined entities are known, so &nbsp; is undefined. Invalid,
// overlong and surrogate UTF-8 and raw control bytes, NUL included, are not well-formed, and &#1;
// names a character XML does not allow. An unclosed child is reported as a mismatched tag because
// the root's end tag comes next.
INSTANTIATE_TEST_SUITE_P(
    Cases, Malformed,
    testing::Values(
        MalformedCase{"MismatchedTag", "<Status>1</Statu>", "mismatched tag"},
        MalformedCase{"PrefixMustMatchToo", "<a:Status>1</b:Status>", "mismatched tag"},
        MalformedCase{"UndefinedEntity", "<Status>&nbsp;</Status>", "undefined entity"},
        MalformedCase{"InvalidUtf8", "<Status>\xC3\x28</Status>", "not well-formed"},
        MalformedCase{"OverlongUtf8", "<Status>\xC0\xAF</Status>", "not well-formed"},
        MalformedCase{"Utf8Surrogate", "<Status>\xED\xA0\x80</Status>", "not well-formed"},
        MalformedCase{"ControlCharacter", std::string("<Status>\x01</Status>"), "not well-formed"},
        MalformedCase{"NulCharacter", std::string("<Status>\0</Status>", 18), "not well-formed"},
        MalformedCase{"CharRefOutsideXml", "<Status>&#1;</Status>", "reference to invalid character number"},
        MalformedCase{"UnclosedChild", "<Status>1", "mismatched tag"},
        MalformedCase{"DuplicateAttribute", "<Status a=\"1\" a=\"2\">1</Status>", "duplicate attribute"},
        MalformedCase{"BadAttributeSyntax", "<Status a=1>1</Status>", "not well-formed"}),
    [](const testing::TestParamInfo<MalformedCase>& i) { return i.param.name; });

// A whole document and the exact cause, line included, that must follow each parser's prefix.
struct DocumentCase {
  std::string name;
  std::string body;
  std::string cause;
};
void PrintTo(const DocumentCase& c, std::ostream* os) { *os << c.name; }
class MalformedDocument : public testing::TestWithParam<DocumentCase> {};

TEST_P(MalformedDocument, FailsEveryParser) {
  const DocumentCase& c = GetParam();
  for (const Parser& p : AllParsers()) {
    // The documents are written with an Inform root; the TransferComplete parser gets its own.
    std::string body = c.body;
    if (p.prefix.starts_with("soap: parse TransferComplete")) {
      // Rewrites every Inform in the text, the DOCTYPE names included; searching again from one
      // past each hit works because the replacement text contains no Inform.
      for (std::size_t at = body.find("Inform"); at != std::string::npos; at = body.find("Inform", at + 1)) {
        body.replace(at, 6, "TransferComplete");
      }
    }
    const auto err = p.run(body);
    ASSERT_TRUE(err.has_value()) << p.prefix;
    // Exact equality, so the line number in each cause is part of what is checked.
    EXPECT_EQ(*err, p.prefix + c.cause);
  }
  // The GPN parser gets the text before any rewrite.
  EXPECT_TRUE(ParseGPNResponse(c.body).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedDocument,
    testing::Values(
        DocumentCase{"Empty", "", "no element found at line 1"},
        DocumentCase{"Truncated", "<Inform><DeviceId", "unclosed token at line 1"},
        DocumentCase{"UnclosedRoot", "<Inform>\n<DeviceId/>\n", "no element found at line 3"},
        DocumentCase{"JunkAfterRoot", "<Inform/>junk", "junk after document element at line 1"},
        DocumentCase{"SecondRoot", "<Inform/><Inform/>", "junk after document element at line 1"},
        DocumentCase{"Doctype", "<!DOCTYPE Inform [<!ENTITY e \"x\">]><Inform>&e;</Inform>",
                     "document type declaration not allowed at line 1"},
        DocumentCase{"BillionLaughs",
                     "<?xml version=\"1.0\"?>\n<!DOCTYPE lolz [\n<!ENTITY lol \"lol\">\n"
                     "<!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">\n"
                     "<!ENTITY lol2 \"&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;\">\n]>\n"
                     "<Inform>&lol2;</Inform>",
                     "document type declaration not allowed at line 2"},
        DocumentCase{"BinaryJunk", std::string("\x89PNG\r\n\x1a\n\0\0", 10), "not well-formed (invalid token) at line 1"}),
    [](const testing::TestParamInfo<DocumentCase>& i) { return i.param.name; });

// A missing ParameterList gives an empty list, not an error, and the root name is not checked.
TEST(ParseGPVResponse, ReadsAnyRootAndToleratesNoList) {
  auto none = ParseGPVResponse("<cwmp:GetParameterValuesResponse/>");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto any = ParseGPVResponse("<Whatever><ParameterList><ParameterValueStruct><Name>x</Name><Value>1</Value>"
                              "</ParameterValueStruct></ParameterList></Whatever>");
  ASSERT_TRUE(any);
  EXPECT_EQ(*any, (std::vector<ParameterValueStruct>{{"x", "1", "xsd:string"}}));
}

TEST(ParseGPVResponse, KeepsEntriesBeyondTheUnprefixedNameCount) {
  // Prefixed <c:Name> elements are not counted ahead of the parse but are still read.
  std::string body = "<R xmlns:c=\"urn:c\"><ParameterList>";
  // Fifty entries whose names carry a declared prefix; checking the last one shows that none was
  // dropped and that order is kept.
  for (int i = 0; i < 50; ++i) {
    body += "<ParameterValueStruct><c:Name>p" + std::to_string(i) + "</c:Name><Value>" + std::to_string(i) +
            "</Value></ParameterValueStruct>";
  }
  body += "</ParameterList></R>";
  auto r = ParseGPVResponse(body);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->size(), 50u);
  EXPECT_EQ((*r)[49], (ParameterValueStruct{"p49", "49", "xsd:string"}));
}

struct WritableCase {
  std::string name;
  std::string text;
  bool writable;
};
void PrintTo(const WritableCase& c, std::ostream* os) { *os << c.name; }
class GPNWritable : public testing::TestWithParam<WritableCase> {};

// Writable is true only for the exact text 1: there is no trimming, true is not accepted, and a
// missing Writable element reads as false.
TEST_P(GPNWritable, IsTrueOnlyForTheDigitOne) {
  const auto r = ParseGPNResponse(
      "<cwmp:GetParameterNamesResponse><ParameterList soap-enc:arrayType=\"cwmp:ParameterInfoStruct[2]\">"
      "<ParameterInfoStruct><Name>Device.</Name><Writable>" +
      GetParam().text +
      "</Writable></ParameterInfoStruct>"
      "<ParameterInfoStruct><Name>Device.X</Name></ParameterInfoStruct>"
      "</ParameterList></cwmp:GetParameterNamesResponse>");
  // ParameterInfo holds the name and the writable flag, in that order.
  EXPECT_EQ(r, (std::vector<ParameterInfo>{{"Device.", GetParam().writable}, {"Device.X", false}}));
}

INSTANTIATE_TEST_SUITE_P(Cases, GPNWritable,
                         testing::Values(WritableCase{"One", "1", true}, WritableCase{"Zero", "0", false},
                                         WritableCase{"True", "true", false}, WritableCase{"PaddedOne", " 1", false},
                                         WritableCase{"Empty", "", false}),
                         [](const testing::TestParamInfo<WritableCase>& i) { return i.param.name; });

// Numbers converted after the decode: SPV trims, the object responses do not.
struct StatusCase {
  std::string name;
  std::string text;  // "<none>" leaves the element out
  // Expected SetParameterValuesResponse status.
  std::int64_t spv;
  // Expected value for both AddObject fields and for the DeleteObject status.
  std::int64_t objects;
};
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }
class ResponseNumbers : public testing::TestWithParam<StatusCase> {};

// None of these parsers fails on a bad number: text that does not convert reads as 0.
TEST_P(ResponseNumbers, ConvertWithoutErrors) {
  const StatusCase& c = GetParam();
  // The same text feeds Status and InstanceNumber, so AddObjectResponse must hold the same number
  // twice.
  const std::string el = c.text == "<none>" ? "" : "<Status>" + c.text + "</Status>";
  const std::string inst = c.text == "<none>" ? "" : "<InstanceNumber>" + c.text + "</InstanceNumber>";
  auto spv = ParseSPVResponse("<cwmp:SetParameterValuesResponse>" + el + "</cwmp:SetParameterValuesResponse>");
  ASSERT_TRUE(spv);
  EXPECT_EQ(*spv, c.spv);
  auto add = ParseAddObjectResponse("<cwmp:AddObjectResponse>" + inst + el + "</cwmp:AddObjectResponse>");
  ASSERT_TRUE(add);
  // AddObjectResponse takes InstanceNumber first, then Status.
  EXPECT_EQ(*add, (AddObjectResponse{c.objects, c.objects}));
  auto del = ParseDeleteObjectResponse("<cwmp:DeleteObjectResponse>" + el + "</cwmp:DeleteObjectResponse>");
  ASSERT_TRUE(del);
  EXPECT_EQ(del->Status, c.objects);
}

// SPV trims " 1\n" to 1 and strips the multi-byte padding before 3, while the object responses
// give 0 for both. Twenty digits overflow int64 and read as 0 in every parser.
INSTANTIATE_TEST_SUITE_P(Cases, ResponseNumbers,
                         testing::Values(StatusCase{"One", "1", 1, 1}, StatusCase{"Zero", "0", 0, 0},
                                         StatusCase{"Signed", "-2", -2, -2}, StatusCase{"Padded", " 1\n", 1, 0},
                                         StatusCase{"UnicodePadded", "\xC2\xA0" "3", 3, 0},
                                         StatusCase{"NotANumber", "ok", 0, 0}, StatusCase{"Empty", "", 0, 0},
                                         StatusCase{"Missing", "<none>", 0, 0},
                                         StatusCase{"Overflow", "99999999999999999999", 0, 0}),
                         [](const testing::TestParamInfo<StatusCase>& i) { return i.param.name; });

TEST(ParseAddObjectResponse, ReadsInstanceAndStatus) {
  auto r = ParseAddObjectResponse(
      "<cwmp:AddObjectResponse><InstanceNumber>3</InstanceNumber><Status>0</Status></cwmp:AddObjectResponse>");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (AddObjectResponse{3, 0}));
}

struct FaultCase {
  std::string name;
  std::string body;
  CwmpFault want;
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }
class ParseFaultCases : public testing::TestWithParam<FaultCase> {};

// None of these faults yields Detail, not even the one carrying a SetParameterValuesFault list.
TEST_P(ParseFaultCases, ReadsTheCwmpFault) {
  auto r = ParseFault(GetParam().body);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, GetParam().want);
  EXPECT_FALSE(r->Detail.has_value());
}

// Builds an outer SOAP Fault with lowercase faultcode and faultstring, followed by the given
// detail text.
std::string SoapFault(std::string_view detail) {
  return "<SOAP-ENV:Fault><faultcode>Client</faultcode><faultstring>CWMP fault</faultstring>" +
         std::string(detail) + "</SOAP-ENV:Fault>";
}

// The detail FaultString wins unless it is empty, in which case the outer faultstring is used;
// without detail the code is 0. Here FaultCode is not trimmed, so " 9002" and x both give 0 with
// no error. The outer string is read only from lowercase faultstring, while the detail's
// Fault/FaultCode path matches without the cwmp prefix, giving 9001 and empty text.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseFaultCases,
    testing::Values(
        FaultCase{"DetailCodeAndString",
                  SoapFault("<detail><cwmp:Fault><FaultCode>9005</FaultCode><FaultString>Invalid parameter name"
                            "</FaultString></cwmp:Fault></detail>"),
                  {9005, "Invalid parameter name", std::nullopt}},
        FaultCase{"EmptyDetailStringFallsBackToFaultstring",
                  SoapFault("<detail><cwmp:Fault><FaultCode>9005</FaultCode><FaultString></FaultString>"
                            "</cwmp:Fault></detail>"),
                  {9005, "CWMP fault", std::nullopt}},
        FaultCase{"NoDetail", SoapFault(""), {0, "CWMP fault", std::nullopt}},
        FaultCase{"CodeIsNotTrimmed",
                  SoapFault("<detail><cwmp:Fault><FaultCode> 9002</FaultCode></cwmp:Fault></detail>"),
                  {0, "CWMP fault", std::nullopt}},
        FaultCase{"NonNumericCodeIsZero",
                  SoapFault("<detail><cwmp:Fault><FaultCode>x</FaultCode></cwmp:Fault></detail>"),
                  {0, "CWMP fault", std::nullopt}},
        FaultCase{"CapitalisedSoapNamesAreNotRead",
                  "<Fault><FaultString>no</FaultString><detail><Fault><FaultCode>9001</FaultCode></Fault></detail>"
                  "</Fault>",
                  {9001, "", std::nullopt}},
        FaultCase{"SetParameterValuesFaultListIsSkipped",
                  SoapFault("<detail><cwmp:Fault><FaultCode>9003</FaultCode><FaultString>Invalid arguments"
                            "</FaultString><SetParameterValuesFault><ParameterName>A</ParameterName><FaultCode>9007"
                            "</FaultCode><FaultString>bad</FaultString></SetParameterValuesFault></cwmp:Fault>"
                            "</detail>"),
                  {9003, "Invalid arguments", std::nullopt}}),
    [](const testing::TestParamInfo<FaultCase>& i) { return i.param.name; });

// A missing FaultStruct reads as code 0 with empty text, meaning success; unlike ParseFault, this
// FaultCode follows the trimming integer rule, so " 9010 " gives 9010.
TEST(ParseTransferComplete, ReadsFieldsAndTreatsMissingFaultAsSuccess) {
  auto ok = ParseTransferComplete(
      "<cwmp:TransferComplete><CommandKey>fw-9</CommandKey><StartTime>2024-01-01T00:00:00Z</StartTime>"
      "<CompleteTime>2024-01-01T00:05:00Z</CompleteTime></cwmp:TransferComplete>");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->CommandKey, "fw-9");
  EXPECT_EQ(ok->FaultStruct, (CwmpFault{0, "", std::nullopt}));
  EXPECT_EQ(ok->StartTime, "2024-01-01T00:00:00Z");
  EXPECT_EQ(ok->CompleteTime, "2024-01-01T00:05:00Z");

  auto failed = ParseTransferComplete(
      "<cwmp:TransferComplete><FaultStruct><FaultCode> 9010 </FaultCode><FaultString>Download failure"
      "</FaultString></FaultStruct></cwmp:TransferComplete>");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->FaultStruct, (CwmpFault{9010, "Download failure", std::nullopt}));

  auto wrongRoot = ParseTransferComplete("<cwmp:Inform/>");
  ASSERT_FALSE(wrongRoot);
  EXPECT_EQ(wrongRoot.error().message,
            "soap: parse TransferComplete: expected element <TransferComplete> but have <cwmp:Inform> at line 1");
}

}  // namespace
}  // namespace tallow::soap

namespace tallow::soap {
namespace {

// Hostile shapes a CPE may send: each ends in a result or the parser's error, never a crash.
TEST(HostileInput, FiveMebibytesOfNestedElements) {
  // 5 MiB divided by the 3 bytes of each <a> gives 1747626 levels, so open holds 5242878 bytes and
  // close holds 6990504.
  constexpr std::size_t kDepth = 5 * 1024 * 1024 / 3;
  std::string open;
  open.reserve(kDepth * 3);
  for (std::size_t i = 0; i < kDepth; ++i) open += "<a>";
  std::string close;
  close.reserve(kDepth * 4);
  for (std::size_t i = 0; i < kDepth; ++i) close += "</a>";

  // The nesting is left unclosed inside the Body; the envelope reader still returns a message with
  // method a, whose body runs to the Body's end.
  const std::string unclosed = "<soap:Envelope><soap:Body>" + open + "</soap:Body></soap:Envelope>";
  const auto msg = ParseSoapEnvelope(unclosed);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->MethodName, "a");
  // Each parser must come back with its own error prefix for this deep, unclosed fragment.
  for (const Parser& p : AllParsers()) {
    const auto err = p.run(msg->MethodBody);
    ASSERT_TRUE(err) << p.prefix;
    EXPECT_THAT(*err, StartsWith(p.prefix));
  }

  // Balanced and inside a text element: skipped, and the surrounding entry is still read.
  const std::string deep = "<R><ParameterList><ParameterValueStruct><Name>n" + open + close +
                           "</Name><Value>v</Value></ParameterValueStruct></ParameterList></R>";
  // The balanced nesting sits inside Name, whose direct text is only n, so the entry reads as n
  // and v.
  const auto r = ParseGPVResponse(deep);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, (std::vector<ParameterValueStruct>{{"n", "v", "xsd:string"}}));
}

TEST(HostileInput, BillionLaughsEnvelope) {
  const std::string body =
      "<?xml version=\"1.0\"?><!DOCTYPE soap:Envelope [<!ENTITY lol \"lol\">"
      "<!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">"
      "<!ENTITY lol2 \"&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;\">]>"
      "<soap:Envelope><soap:Body><cwmp:Inform><CurrentTime>&lol2;</CurrentTime></cwmp:Inform>"
      "</soap:Body></soap:Envelope>";
  // The envelope reader does not refuse the DOCTYPE; it only looks for the Body and the method
  // element, so a message comes back.
  const auto msg = ParseSoapEnvelope(body);
  ASSERT_TRUE(msg);
  // Cut out of the envelope, the method element cannot see the declarations: the entity is
  // undefined, and nothing is expanded.
  const auto r = ParseInform(*msg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "soap: parse Inform: undefined entity at line 1");
}

// 100000 unclosed Name tags make the text not well-formed, so the GPV parser fails. The same tags
// inside CDATA are plain text under the root, which leaves no ParameterList and an empty result.
TEST(HostileInput, BodyStuffedWithNameStringsIsReadWithoutAnEntry) {
  std::string body = "<R><x>";
  for (int i = 0; i < 100000; ++i) body += "<Name>";
  body += "</x></R>";
  EXPECT_FALSE(ParseGPVResponse(body));
  std::string text = "<R><![CDATA[";
  for (int i = 0; i < 100000; ++i) text += "<Name>";
  text += "]]></R>";
  const auto r = ParseGPVResponse(text);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
}

}  // namespace
}  // namespace tallow::soap
