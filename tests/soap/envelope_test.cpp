/*
 * Tests the envelope reader ParseSoapEnvelope and the scanning helpers findBodyBounds and
 * extractTagContent behind it. The reader finds the Body by searching the text for its tags, then
 * skips white space, declarations, comments and processing instructions before the first element.
 * It returns a CwmpMessage whose MethodBody is a view into the input, whose MethodName is the
 * method's local name and whose ID comes from the header. A nullopt result means no method element
 * was found. Namespace declarations on the Envelope and Body are collected so that the method
 * parsers can resolve prefixes later.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "soap/parser.h"
#include "soap/scan.h"

namespace tallow::soap {
namespace {

// The URI a prefix must map to before an attribute counts as the schema instance type.
constexpr std::string_view kXsi = "http://www.w3.org/2001/XMLSchema-instance";

// One envelope and what reading it must give; methodBody is compared as exact text, so any trimmed
// white space matters.
struct EnvelopeCase {
  std::string name;
  std::string body;
  std::optional<std::string> method;  // nullopt: no message
  std::string methodBody;
  std::string id;
};

void PrintTo(const EnvelopeCase& c, std::ostream* os) { *os << c.name; }

class ReadEnvelope : public testing::TestWithParam<EnvelopeCase> {};

TEST_P(ReadEnvelope, YieldsMethodBodyAndId) {
  const EnvelopeCase& c = GetParam();
  const std::optional<CwmpMessage> msg = ParseSoapEnvelope(c.body);
  if (!c.method) {
    // The streamed text is only evaluated when the expectation fails, which is exactly when msg
    // holds a value whose method name can be printed.
    EXPECT_FALSE(msg.has_value()) << "method " << msg->MethodName;
    return;
  }
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(msg->MethodName, *c.method);
  EXPECT_EQ(msg->MethodBody, c.methodBody);
  EXPECT_EQ(msg->ID, c.id);
  // The body is a view into the request, not a copy.
  ASSERT_FALSE(msg->MethodBody.empty());
  EXPECT_GE(msg->MethodBody.data(), c.body.data());
  EXPECT_LE(msg->MethodBody.data() + msg->MethodBody.size(), c.body.data() + c.body.size());
}

// Used both inside envelopes and as the expected MethodBody, so the returned view must span from
// its opening < to its final >.
const std::string kInform = "<cwmp:Inform><MaxEnvelopes>1</MaxEnvelopes></cwmp:Inform>";

// Rules the cases pin: empty or white-space-only input gives nothing; the Body is found under
// soap, SOAP-ENV, soapenv, no prefix or any other prefix, and its closing prefix need not match;
// the ID is read only under cwmp: or no prefix, trimmed and decoded, and is empty without a
// header; a Body holding only white space, a comment or nothing gives no message; a self-closing
// method is its whole tag; an unclosed method runs to the Body's end, trailing white space
// trimmed; names end at space, tab or line break.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ReadEnvelope,
    testing::Values(
        EnvelopeCase{"EmptyBody", "", std::nullopt, "", ""},
        EnvelopeCase{"WhiteSpaceOnly", " \r\n\t\xC2\xA0\xE3\x80\x80 ", std::nullopt, "", ""},
        EnvelopeCase{"SoapPrefixCwmp10",
                     "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                     "xmlns:cwmp=\"urn:dslforum-org:cwmp-1-0\"><soap:Header><cwmp:ID soap:mustUnderstand=\"1\">"
                     "1234</cwmp:ID></soap:Header><soap:Body>" +
                         kInform + "</soap:Body></soap:Envelope>",
                     "Inform", kInform, "1234"},
        EnvelopeCase{"SoapEnvPrefixCwmp12WithLineBreaks",
                     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                     "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"\n"
                     "    xmlns:cwmp=\"urn:dslforum-org:cwmp-1-2\">\n"
                     "  <SOAP-ENV:Header>\n    <cwmp:ID SOAP-ENV:mustUnderstand=\"1\">abc</cwmp:ID>\n"
                     "  </SOAP-ENV:Header>\n  <SOAP-ENV:Body>\n    " +
                         kInform + "\n  </SOAP-ENV:Body>\n</SOAP-ENV:Envelope>\n",
                     "Inform", kInform, "abc"},
        EnvelopeCase{"SoapenvPrefix",
                     "<soapenv:Envelope><soapenv:Header><cwmp:ID>7</cwmp:ID></soapenv:Header><soapenv:Body>"
                     "<cwmp:GetParameterValuesResponse><ParameterList/></cwmp:GetParameterValuesResponse>"
                     "</soapenv:Body></soapenv:Envelope>",
                     "GetParameterValuesResponse",
                     "<cwmp:GetParameterValuesResponse><ParameterList/></cwmp:GetParameterValuesResponse>", "7"},
        EnvelopeCase{"NoPrefixAnywhere",
                     "<Envelope><Header><ID>9</ID></Header><Body><Inform></Inform></Body></Envelope>", "Inform",
                     "<Inform></Inform>", "9"},
        EnvelopeCase{"OtherPrefixFoundByFallback",
                     "<s:Envelope><s:Header><cwmp:ID>x</cwmp:ID></s:Header><s:Body><u:Inform>"
                     "</u:Inform></s:Body></s:Envelope>",
                     "Inform", "<u:Inform></u:Inform>", "x"},
        EnvelopeCase{"OpensAndClosesWithDifferentPrefixes",
                     "<soap:Envelope><soap:Body><cwmp:Inform></cwmp:Inform></SOAP-ENV:Body></soap:Envelope>",
                     "Inform", "<cwmp:Inform></cwmp:Inform>", ""},
        EnvelopeCase{"MissingHeader", "<soap:Envelope><soap:Body>" + kInform + "</soap:Body></soap:Envelope>",
                     "Inform", kInform, ""},
        EnvelopeCase{"EmptyHeader",
                     "<soap:Envelope><soap:Header/><soap:Body>" + kInform + "</soap:Body></soap:Envelope>",
                     "Inform", kInform, ""},
        EnvelopeCase{"IdWithWhiteSpaceAround",
                     "<soap:Envelope><soap:Header><cwmp:ID soap:mustUnderstand=\"1\">\n\t  42 \xC2\xA0\r\n"
                     "</cwmp:ID></soap:Header><soap:Body>" +
                         kInform + "</soap:Body></soap:Envelope>",
                     "Inform", kInform, "42"},
        EnvelopeCase{"IdUnderOtherPrefixIsNotRead",
                     "<soap:Envelope><soap:Header><c:ID>5</c:ID></soap:Header><soap:Body>" + kInform +
                         "</soap:Body></soap:Envelope>",
                     "Inform", kInform, ""},
        EnvelopeCase{"IdReferencesAreDecoded",
                     "<soap:Envelope><soap:Header><cwmp:ID>a&amp;b&#x41;&lt;</cwmp:ID></soap:Header><soap:Body>" +
                         kInform + "</soap:Body></soap:Envelope>",
                     "Inform", kInform, "a&bA<"},
        EnvelopeCase{"EmptyBodyElement", "<soap:Envelope><soap:Body>  </soap:Body></soap:Envelope>", std::nullopt,
                     "", ""},
        EnvelopeCase{"SelfClosedBody", "<soap:Envelope><soap:Header/><soap:Body/></soap:Envelope>", std::nullopt,
                     "", ""},
        EnvelopeCase{"BodyWithOnlyAComment", "<soap:Envelope><soap:Body><!-- nothing --></soap:Body></soap:Envelope>",
                     std::nullopt, "", ""},
        EnvelopeCase{"NoBodyAtAll", "<soap:Envelope><soap:Header/></soap:Envelope>", std::nullopt, "", ""},
        EnvelopeCase{"BinaryJunk", std::string("\x00\xff<\x01:Body\x80>", 10), std::nullopt, "", ""},
        EnvelopeCase{"DeclarationCommentAndPiBeforeMethod",
                     "<soap:Envelope><soap:Body><?xml version=\"1.0\"?><!-- a > b --><?pi data?>\n" + kInform +
                         "</soap:Body></soap:Envelope>",
                     "Inform", kInform, ""},
        EnvelopeCase{"UnclosedCommentBeforeMethod", "<soap:Body><!-- never closed </soap:Body>", std::nullopt, "",
                     ""},
        EnvelopeCase{"SelfClosingMethod",
                     "<soap:Envelope><soap:Body><cwmp:GetRPCMethods/></soap:Body></soap:Envelope>", "GetRPCMethods",
                     "<cwmp:GetRPCMethods/>", ""},
        EnvelopeCase{"SelfClosingMethodWithAttribute",
                     "<soap:Envelope><soap:Body><cwmp:GetRPCMethods a=\"1\"/></soap:Body></soap:Envelope>",
                     "GetRPCMethods", "<cwmp:GetRPCMethods a=\"1\"/>", ""},
        EnvelopeCase{"MethodWithoutClosingTagRunsToBodyEnd",
                     "<soap:Envelope><soap:Body><cwmp:Inform><MaxEnvelopes>1</MaxEnvelopes>\n</soap:Body>",
                     "Inform", "<cwmp:Inform><MaxEnvelopes>1</MaxEnvelopes>", ""},
        EnvelopeCase{"ClosedByLocalNameOnly",
                     "<soap:Body><cwmp:Inform><x/></Inform></soap:Body>", "Inform", "<cwmp:Inform><x/></Inform>",
                     ""},
        EnvelopeCase{"BodyLiteralMatchesLongerTagName", "<Envelope><BodyPart><Inform/></BodyPart></Envelope>",
                     "Inform", "<Inform/>", ""},
        EnvelopeCase{"TruncatedInsideBodyTag", "<soap:Envelope><soap:Body", std::nullopt, "", ""},
        EnvelopeCase{"ElementWithoutName", "<soap:Body>< Inform/></soap:Body>", std::nullopt, "", ""},
        EnvelopeCase{"PrefixWithoutLocalName", "<soap:Body><cwmp:>x</cwmp:></soap:Body>", std::nullopt, "", ""},
        EnvelopeCase{"NameEndsAtLineBreak",
                     "<soap:Body><cwmp:Inform\n   xmlns:x=\"y\"><a/></cwmp:Inform>\n</soap:Body>", "Inform",
                     "<cwmp:Inform\n   xmlns:x=\"y\"><a/></cwmp:Inform>", ""},
        EnvelopeCase{"NameEndsAtTab", "<soap:Body><cwmp:Inform\ta=\"1\"/></soap:Body>", "Inform",
                     "<cwmp:Inform\ta=\"1\"/>", ""},
        EnvelopeCase{"LeadingWhiteSpaceAndDeclaration",
                     "\r\n  <?xml version=\"1.0\"?>\n<soap:Envelope><soap:Body>" + kInform + "</soap:Body></soap:Envelope>",
                     "Inform", kInform, ""}),
    [](const testing::TestParamInfo<EnvelopeCase>& i) { return i.param.name; });

// Declarations are gathered from the Body start tag first and then from the Envelope, each in
// attribute order, so the Body's xsi binding comes before the Envelope's. The commented-out
// Envelope is not read, spaces around = and single quotes are accepted, and the quoted > in other
// does not end the tag.
TEST(ReadEnvelope, CollectsDeclarationsOfBodyThenEnvelope) {
  const std::string body =
      "<?xml version=\"1.0\"?><!-- <x:Envelope xmlns:no=\"1\"> -->"
      "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"\n"
      "  xmlns:xsi = 'http://www.w3.org/2001/XMLSchema-instance' xmlns=\"urn:d\" other=\"a>b\">"
      "<SOAP-ENV:Body xmlns:xsi=\"urn:inner\"><Inform/></SOAP-ENV:Body></SOAP-ENV:Envelope>";
  const auto msg = ParseSoapEnvelope(body);
  ASSERT_TRUE(msg);
  // One declaration from Body plus three from Envelope (SOAP-ENV, xsi and the default namespace);
  // the plain attribute other is not a declaration.
  ASSERT_EQ(msg->EnvelopeNamespaces.size(), 4u);
  EXPECT_EQ(msg->EnvelopeNamespaces[0].Prefix, "xsi");
  EXPECT_EQ(msg->EnvelopeNamespaces[0].URI, "urn:inner");
  EXPECT_EQ(msg->EnvelopeNamespaces[1].Prefix, "SOAP-ENV");
  EXPECT_EQ(msg->EnvelopeNamespaces[2].Prefix, "xsi");
  EXPECT_EQ(msg->EnvelopeNamespaces[2].URI, kXsi);
  // The default namespace is recorded with an empty prefix.
  EXPECT_EQ(msg->EnvelopeNamespaces[3].Prefix, "");
  EXPECT_EQ(msg->EnvelopeNamespaces[3].URI, "urn:d");
}

// Declarations are taken only from a root named Envelope; the Body is still found through the
// :Body fallback, so the message is read but xsi is not recorded.
TEST(ReadEnvelope, RootThatIsNotAnEnvelopeContributesNoDeclarations) {
  const auto msg = ParseSoapEnvelope("<x:Wrapper xmlns:xsi=\"u\"><x:Body><Inform/></x:Body></x:Wrapper>");
  ASSERT_TRUE(msg);
  EXPECT_TRUE(msg->EnvelopeNamespaces.empty());
}

// Offsets into text: start is just past the Body start tag's >, and end is where its closing tag
// begins; both are -1 when no Body is found.
struct BoundsCase {
  std::string name;
  std::string text;
  std::ptrdiff_t start;
  std::ptrdiff_t end;
};
void PrintTo(const BoundsCase& c, std::ostream* os) { *os << c.name; }

class FindBodyBounds : public testing::TestWithParam<BoundsCase> {};

TEST_P(FindBodyBounds, GivesContentRange) {
  const BoundsCase& c = GetParam();
  const BodyBounds b = findBodyBounds(c.text);
  EXPECT_EQ(b.start, c.start);
  EXPECT_EQ(b.end, c.end);
}

// Worked numbers: <soap:Body> is 11 bytes, so SoapPrefix gives 11 and 13 around xy. In
// ListOrderBeatsPosition the first 14 bytes are the unprefixed Body pair and <soap:Body> ends at
// 25, with b ending at 26. An unclosed Body ends at the text size, 14. The :Body fallback needs a
// < before the colon, so bare :Body text gives -1.
INSTANTIATE_TEST_SUITE_P(
    Cases, FindBodyBounds,
    testing::Values(
        BoundsCase{"NoBody", "<a><b/></a>", -1, -1},
        BoundsCase{"SoapPrefix", "<soap:Body>xy</soap:Body>", 11, 13},
        // The list order decides, not the position: "<soap:Body" wins over an earlier "<Body".
        BoundsCase{"ListOrderBeatsPosition", "<Body>a</Body><soap:Body>b</soap:Body>", 25, 26},
        // The literal taken has no '>': the later literals are not tried, the fallback is.
        BoundsCase{"LiteralWithoutCloseFallsBack", "<x:Body>a</x:Body><soap:Body", 8, 9},
        BoundsCase{"FallbackNeedsALessThan", ":Body>a", -1, -1},
        BoundsCase{"FallbackAtTextStart", ":Body", -1, -1},
        BoundsCase{"ClosingByColonFallback", "<m:Body>abc</m:Body>", 8, 11},
        BoundsCase{"NoClosingRunsToEnd", "<soap:Body>abc", 11, 14},
        // The closing fallback does not walk back past the content start.
        BoundsCase{"ClosingFallbackStaysInsideContent", "<m:Body>:Body>", 8, 14}),
    [](const testing::TestParamInfo<BoundsCase>& i) { return i.param.name; });

// A header text and the ID that extractTagContent must return for the tag name ID.
struct TagContentCase {
  std::string name;
  std::string text;
  std::string id;
};
void PrintTo(const TagContentCase& c, std::ostream* os) { *os << c.name; }
class ExtractTagContent : public testing::TestWithParam<TagContentCase> {};

// The result is trimmed, as in CwmpPrefix, where " 5 " gives 5.
TEST_P(ExtractTagContent, ReadsTheHeaderId) { EXPECT_EQ(extractTagContent(GetParam().text, "ID"), GetParam().id); }

// The cwmp:-prefixed tag is searched first, wherever it sits, and wins over an earlier unprefixed
// one; the unprefixed form is tried only when the prefixed tag has no closing tag. Matching is on
// the start of the tag text, so a longer name such as IDx also matches, while other prefixes give
// an empty ID.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExtractTagContent,
    testing::Values(TagContentCase{"CwmpPrefix", "<cwmp:ID a=\"1\"> 5 </cwmp:ID>", "5"},
                    TagContentCase{"Unprefixed", "<ID>6</ID>", "6"},
                    TagContentCase{"CwmpBeatsEarlierUnprefixed", "<ID>6</ID><cwmp:ID>7</cwmp:ID>", "7"},
                    TagContentCase{"LongerNameMatchesAsPrefix", "<cwmp:IDx>8</cwmp:IDx>", "8"},
                    TagContentCase{"CwmpWithoutCloseFallsBackToUnprefixed", "<ID>9</ID><cwmp:ID>", "9"},
                    TagContentCase{"OtherPrefix", "<c:ID>1</c:ID>", ""},
                    TagContentCase{"Absent", "<Header/>", ""}),
    [](const testing::TestParamInfo<TagContentCase>& i) { return i.param.name; });

}  // namespace
}  // namespace tallow::soap
