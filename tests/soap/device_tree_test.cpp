// A GetParameterValuesResponse of a real TR-098 gateway's whole parameter tree, in the shape
// such CPEs send it, read back through the envelope reader and the GPV parser.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "soap/builder.h"
#include "soap/parser.h"

namespace tallow::soap {
namespace {

// One CSV record with RFC 4180 quoting (quoted fields may hold commas and doubled quotes).
std::vector<std::string> SplitCsvLine(const std::string& line) {
  // Starts with one empty field, so an empty line gives one empty field; each comma opens a new
  // field, and a trailing comma leaves an empty last one. Example: a,"b,""c""" splits into a and
  // b,"c".
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      // Inside quotes a doubled quote stands for one literal quote; the bound check keeps the
      // lookahead inside the line, and ++i skips the second quote.
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        fields.back() += '"';
        ++i;
      } else if (c == '"') {
        // A lone quote ends quoted mode; any text after it, up to the next comma, is still
        // appended to the same field.
        quoted = false;
      } else {
        fields.back() += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      fields.emplace_back();
    } else if (c != '\r') {
      fields.back() += c;
    }
  }
  return fields;
}

std::vector<ParameterValueStruct> LoadParameters() {
  // TALLOW_FIXTURES_DIR must be defined when this file is compiled. ASSERT cannot be used in a
  // function returning a vector, so a missing file only records a failure and yields an empty
  // list, which the size check in the test then reports.
  std::ifstream in(std::string(TALLOW_FIXTURES_DIR) + "/tr098-wimax-gateway-202BC1-BM632w.csv");
  EXPECT_TRUE(in.good());
  std::vector<ParameterValueStruct> params;
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    const auto f = SplitCsvLine(line);
    // Keeps only five-column rows whose second column reads false and whose name starts with
    // InternetGatewayDevice.; columns 0, 3 and 4 become name, value and type.
    if (f.size() != 5 || f[1] != "false" || !f[0].starts_with("InternetGatewayDevice.")) continue;
    params.push_back({f[0], f[3], f[4]});
  }
  return params;
}

std::string CpeResponse(const std::vector<ParameterValueStruct>& params) {
  // Writes the response in a device's style: SOAP-ENV and SOAP-ENC prefixes, a line break after
  // each tag, and an arrayType count equal to the list size. Name and value are escaped; the type
  // is inserted raw.
  std::string s =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:cwmp=\"urn:dslforum-org:cwmp-1-0\">\n"
      "<SOAP-ENV:Header>\n<cwmp:ID SOAP-ENV:mustUnderstand=\"1\">gpv-1</cwmp:ID>\n</SOAP-ENV:Header>\n"
      "<SOAP-ENV:Body>\n<cwmp:GetParameterValuesResponse>\n"
      "<ParameterList SOAP-ENC:arrayType=\"cwmp:ParameterValueStruct[" +
      std::to_string(params.size()) + "]\">\n";
  for (const auto& p : params) {
    s += "<ParameterValueStruct>\n<Name>" + xmlEscape(p.Name) + "</Name>\n<Value xsi:type=\"" + p.Type + "\">" +
         xmlEscape(p.Value) + "</Value>\n</ParameterValueStruct>\n";
  }
  s += "</ParameterList>\n</cwmp:GetParameterValuesResponse>\n</SOAP-ENV:Body>\n</SOAP-ENV:Envelope>\n";
  return s;
}

TEST(DeviceTree, WholeGatewayTreeReadsBackExactly) {
  const std::vector<ParameterValueStruct> params = LoadParameters();
  // More than 700 entries shows the fixture was found and filtered, not merely parsed as empty.
  ASSERT_GT(params.size(), 700u);
  const std::string body = CpeResponse(params);
  const auto msg = ParseSoapEnvelope(body);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->MethodName, "GetParameterValuesResponse");
  EXPECT_EQ(msg->ID, "gpv-1");
  const auto got = ParseGPVResponse(*msg);
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(got->size(), params.size());
  // Compared in order, so the parser must keep the document order of the entries.
  for (std::size_t i = 0; i < params.size(); ++i) EXPECT_EQ((*got)[i], params[i]) << "entry " << i;
}

TEST(DeviceTree, InformWithTheGatewayIdentity) {
  const std::string body =
      "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "xmlns:cwmp=\"urn:dslforum-org:cwmp-1-2\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
      "<soapenv:Header><cwmp:ID soapenv:mustUnderstand=\"1\"> 17 </cwmp:ID></soapenv:Header><soapenv:Body>"
      "<cwmp:Inform><DeviceId><Manufacturer>Gateway Maker Co., Ltd.</Manufacturer><OUI>202BC1</OUI>"
      "<ProductClass>BM632w</ProductClass><SerialNumber>8KA8WA1151100043</SerialNumber></DeviceId>"
      "<Event><EventStruct><EventCode>1 BOOT</EventCode><CommandKey/></EventStruct></Event>"
      "<MaxEnvelopes>1</MaxEnvelopes><CurrentTime>2024-05-01T10:00:00Z</CurrentTime><RetryCount>0</RetryCount>"
      "<ParameterList><ParameterValueStruct><Name>InternetGatewayDevice.DeviceInfo.UpTime</Name>"
      "<Value xsi:type=\"xsd:unsignedInt\">213138</Value></ParameterValueStruct></ParameterList>"
      "</cwmp:Inform></soapenv:Body></soapenv:Envelope>";
  const auto msg = ParseSoapEnvelope(body);
  ASSERT_TRUE(msg);
  // The spaces around 17 are trimmed, and the cwmp-1-2 namespace URI is read like cwmp-1-0.
  EXPECT_EQ(msg->ID, "17");
  const auto inform = ParseInform(*msg);
  ASSERT_TRUE(inform) << inform.error().message;
  // DeviceIdStruct takes OUI first, then manufacturer, product class and serial number.
  EXPECT_EQ(inform->DeviceId, (DeviceIdStruct{"202BC1", "Gateway Maker Co., Ltd.", "BM632w", "8KA8WA1151100043"}));
  EXPECT_EQ(inform->ParameterList,
            (std::vector<ParameterValueStruct>{{"InternetGatewayDevice.DeviceInfo.UpTime", "213138", "xsd:unsignedInt"}}));
}

}  // namespace
}  // namespace tallow::soap
