/*
 * Plays the CPE side of a CWMP session by writing Informs, TransferComplete requests and replies
 * to ACS requests as SOAP text built by string concatenation, and by reading requests with a small
 * tag scanner (ElementTexts). Answer dispatches on the parsed method name, edits the DeviceTree
 * and records events and pending transfers that the CPE owes. BuildInform and
 * BuildTransferComplete report those in the next session, until InformAccepted or
 * TransferCompleteAccepted clears them. factoryDefaults must run after any tree reset so that the
 * periodic interval follows provisioned_. Names, values and keys go through XmlEscape, while
 * bodies handed to CpeEnvelope are inserted as XML that is already written.
 */
#include "cpe.h"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "soap/parser.h"
#include "soap/text.h"

namespace tallow::loadgen {
namespace {

// Sent as both StartTime and CompleteTime of a DownloadResponse with status 1, where the transfer
// has not run yet.
constexpr std::string_view kUnknownTime = "0001-01-01T00:00:00Z";

// UTC at one-second precision with a literal Z. gmtime_r fills the local tm rather than a shared
// static one, so CPEs on different threads do not interfere. The 20-character result fits in buf.
std::string nowRfc3339() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Returns the text of the first element with that local name, or an empty string when there is
// none. Callers cannot tell an absent element from an empty one.
std::string firstText(std::string_view xml, std::string_view localName) {
  auto v = ElementTexts(xml, localName);
  return v.empty() ? std::string() : std::move(v.front());
}

// The type goes into the xsi:type attribute. Name, value and type are all escaped, so a value
// containing '<' stays text.
void appendValueStruct(std::string& out, std::string_view name, std::string_view value, std::string_view type) {
  out += "<ParameterValueStruct><Name>";
  out += XmlEscape(name);
  out += "</Name><Value xsi:type=\"";
  out += XmlEscape(type);
  out += "\">";
  out += XmlEscape(value);
  out += "</Value></ParameterValueStruct>";
}

}  // namespace

// Escapes all five XML special characters, so the result fits both element text and double-quoted
// attributes. For example "a&b" becomes "a&amp;b". The reserve covers input with nothing to
// escape, and each escape grows the string.
std::string XmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// Declares the soap, soap-enc, xsd, xsi and cwmp prefixes that every body uses. The id is escaped
// but the body is inserted as given. The extra 512 bytes cover the fixed header text.
std::string CpeEnvelope(std::string_view id, std::string_view body) {
  std::string out;
  out.reserve(body.size() + 512);
  out +=
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\""
      " xmlns:soap-enc=\"http://schemas.xmlsoap.org/soap/encoding/\""
      " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""
      " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
      " xmlns:cwmp=\"urn:dslforum-org:cwmp-1-0\">"
      "<soap:Header><cwmp:ID soap:mustUnderstand=\"1\">";
  out += XmlEscape(id);
  out += "</cwmp:ID></soap:Header><soap:Body>";
  out += body;
  out += "</soap:Body></soap:Envelope>";
  return out;
}

// Builds a SOAP Client fault with CWMP detail. SetParameterValuesFault entries are written only
// when spv is set, which is when answering SetParameterValues.
std::string FaultBody(const CpeFault& f, bool spv) {
  std::string out = fmt::format(
      "<soap:Fault><faultcode>Client</faultcode><faultstring>CWMP fault</faultstring><detail><cwmp:Fault>"
      "<FaultCode>{}</FaultCode><FaultString>{}</FaultString>",
      f.Code, XmlEscape(f.Text));
  if (spv) {
    for (const auto& p : f.ParameterFaults)
      out += fmt::format(
          "<SetParameterValuesFault><ParameterName>{}</ParameterName><FaultCode>{}</FaultCode>"
          "<FaultString>{}</FaultString></SetParameterValuesFault>",
          XmlEscape(p.Name), p.Code, XmlEscape(p.Text));
  }
  out += "</cwmp:Fault></detail></soap:Fault>";
  return out;
}

// Visits each '<' in turn. The name ends at whitespace, '/' or '>', and any prefix before ':' is
// dropped, so cwmp:Name and Name both match "Name".
std::vector<std::string> ElementTexts(std::string_view xml, std::string_view localName, std::vector<std::string>* types) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while ((i = xml.find('<', i)) != std::string_view::npos) {
    std::size_t nameStart = i + 1;
    // End tags, processing instructions and '!' constructs are passed one character at a time, as
    // is a '<' at the very end of the input.
    if (nameStart >= xml.size() || xml[nameStart] == '/' || xml[nameStart] == '?' || xml[nameStart] == '!') {
      ++i;
      continue;
    }
    std::size_t nameEnd = xml.find_first_of(" \t\r\n/>", nameStart);
    // An unterminated name or tag means the input is cut short, so scanning stops with what was
    // found so far.
    if (nameEnd == std::string_view::npos) break;
    std::string_view qname = xml.substr(nameStart, nameEnd - nameStart);
    auto colon = qname.find(':');
    std::string_view local = colon == std::string_view::npos ? qname : qname.substr(colon + 1);
    std::size_t tagEnd = xml.find('>', nameEnd);
    if (tagEnd == std::string_view::npos) break;
    // A non-matching element skips only its start tag, so elements nested inside it are still
    // scanned.
    if (local != localName) {
      i = tagEnd + 1;
      continue;
    }
    // attrs runs from the end of the name to '>', so the trailing '/' of a self-closing tag stays
    // in it for the test below.
    std::string_view attrs = xml.substr(nameEnd, tagEnd - nameEnd);
    // Pushes one type for every matched element, self-closing ones included, so types stays
    // aligned by index with out.
    if (types) {
      std::string type;
      // The first attribute whose local name is "type".
      for (std::size_t a = attrs.find("type=\""); a != std::string_view::npos; a = attrs.find("type=\"", a + 1)) {
        // The character before "type=" must be a space or ':'. So xsi:type matches and "datatype="
        // does not.
        char before = a == 0 ? ' ' : attrs[a - 1];
        if (before != ' ' && before != ':') continue;
        auto q = attrs.find('"', a + 6);
        if (q != std::string_view::npos) type = soap::decodeReferences(attrs.substr(a + 6, q - a - 6));
        break;
      }
      // A missing or empty type defaults to xsd:string.
      types->push_back(type.empty() ? "xsd:string" : std::move(type));
    }
    // A self-closing element such as <Value/> yields empty text.
    if (attrs.ends_with('/')) {
      out.emplace_back();
      i = tagEnd + 1;
      continue;
    }
    // Text runs to the next "</", which for a leaf element is its own end tag, or to the end of
    // the input if there is none.
    std::size_t close = xml.find("</", tagEnd + 1);
    if (close == std::string_view::npos) close = xml.size();
    out.push_back(soap::decodeReferences(xml.substr(tagEnd + 1, close - tagEnd - 1)));
    // Resuming at the "</" lets the next pass skip that end tag.
    i = close;
  }
  return out;
}

// A root of "Device" selects the TR-181 list and any other root selects TR-098. Only names the
// tree holds as non-object parameters are kept, so a model without PPP gets a shorter list.
std::vector<std::string> DefaultInformParams(const TreeTemplate& tree) {
  static const char* tr098[] = {
      "InternetGatewayDevice.DeviceSummary",
      "InternetGatewayDevice.DeviceInfo.HardwareVersion",
      "InternetGatewayDevice.DeviceInfo.SoftwareVersion",
      "InternetGatewayDevice.DeviceInfo.ProvisioningCode",
      "InternetGatewayDevice.ManagementServer.ConnectionRequestURL",
      "InternetGatewayDevice.ManagementServer.ParameterKey",
      "InternetGatewayDevice.ManagementServer.PeriodicInformInterval",
      "InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANIPConnection.1.ExternalIPAddress",
      "InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANPPPConnection.1.ExternalIPAddress",
      "InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANPPPConnection.1.Username",
      "InternetGatewayDevice.LANDevice.1.WLANConfiguration.1.SSID",
      "InternetGatewayDevice.LANDevice.1.WLANConfiguration.2.SSID",
  };
  static const char* tr181[] = {
      "Device.DeviceInfo.HardwareVersion",
      "Device.DeviceInfo.SoftwareVersion",
      "Device.DeviceInfo.ProvisioningCode",
      "Device.ManagementServer.ConnectionRequestURL",
      "Device.ManagementServer.ParameterKey",
      "Device.ManagementServer.PeriodicInformInterval",
      "Device.IP.Interface.1.IPv4Address.1.IPAddress",
      "Device.PPP.Interface.1.Username",
      "Device.WiFi.SSID.1.SSID",
      "Device.WiFi.SSID.2.SSID",
  };
  std::vector<std::string> out;
  auto add = [&](auto& list) {
    for (const char* n : list)
      if (const ParamEntry* e = tree.Find(n); e && !e->Object) out.emplace_back(n);
  };
  if (tree.Root() == "Device")
    add(tr181);
  else
    add(tr098);
  return out;
}

// Zero-pads the index to 8 digits: prefix "CPE" with index 42 gives "CPE00000042". Indices above
// 99999999 get more digits.
std::string SerialFor(std::string_view prefix, std::uint32_t index) { return fmt::format("{}{:08d}", prefix, index); }

Cpe::Cpe(const CpeModel* model, std::uint32_t index, std::string_view serialPrefix, bool provisioned,
         std::int64_t informInterval)
    : model_(model),
      tree_(model->Tree,
            DeviceIdentity{SerialFor(serialPrefix, index), model->OUI,
                           fmt::format("100.{}.{}.{}", 64 + ((index >> 16) & 63), (index >> 8) & 255, 1 + index % 254),
                           fmt::format("02:4c:47:{:02x}:{:02x}:{:02x}", (index >> 16) & 255, (index >> 8) & 255, index & 255),
                           3600 + static_cast<std::int64_t>(index % 86400), index}),
      provisioned_(provisioned),
      informInterval_(informInterval) {
  factoryDefaults();
}

// Only models whose tree has the parameter are touched. A provisioned device gets informInterval_,
// otherwise 86400, a day. Also called after FactoryReset, which has cleared provisioned_.
void Cpe::factoryDefaults() {
  std::string name = model_->Tree->Root() + ".ManagementServer.PeriodicInformInterval";
  if (model_->Tree->Find(name)) tree_.Override(name, provisioned_ ? std::to_string(informInterval_) : "86400");
}

// Deduplicates by code and command key. A second Reboot with the same key before the next accepted
// Inform adds nothing, while a different key adds another "M Reboot".
void Cpe::owe(std::string code, std::string key) {
  for (const auto& e : owedEvents_)
    if (e.Code == code && e.CommandKey == key) return;
  owedEvents_.push_back({std::move(code), std::move(key)});
}

// Works on a copy, so owed events stay until InformAccepted. A session event is added only if its
// code is not already present under any key, and "2 PERIODIC" is dropped when a boot is owed.
// Owing {"1 BOOT", "M Reboot"} with session {"2 PERIODIC"} sends just the two owed events.
std::string Cpe::BuildInform(const std::vector<std::string_view>& sessionEvents, std::uint64_t id) const {
  std::vector<CpeEvent> events = owedEvents_;
  bool booting = false;
  for (const auto& e : events) booting = booting || e.Code == "0 BOOTSTRAP" || e.Code == "1 BOOT";
  for (auto code : sessionEvents) {
    bool have = false;
    for (const auto& e : events) have = have || e.Code == code;
    if (!have && !(booting && code == "2 PERIODIC")) events.push_back({std::string(code), ""});
  }

  std::string b;
  b.reserve(4096);
  b += "<cwmp:Inform><DeviceId><Manufacturer>";
  b += XmlEscape(model_->Manufacturer);
  b += "</Manufacturer><OUI>";
  b += XmlEscape(model_->OUI);
  b += "</OUI><ProductClass>";
  b += XmlEscape(model_->ProductClass);
  b += "</ProductClass><SerialNumber>";
  b += XmlEscape(Serial());
  // The arrayType count must equal the events written, which is known only after the merge.
  b += fmt::format("</SerialNumber></DeviceId><Event soap-enc:arrayType=\"cwmp:EventStruct[{}]\">", events.size());
  for (const auto& e : events) {
    b += "<EventStruct><EventCode>";
    b += XmlEscape(e.Code);
    b += "</EventCode><CommandKey>";
    b += XmlEscape(e.CommandKey);
    b += "</CommandKey></EventStruct>";
  }
  b += "</Event><MaxEnvelopes>1</MaxEnvelopes><CurrentTime>";
  b += nowRfc3339();
  b += "</CurrentTime><RetryCount>0</RetryCount>";
  // Parameters are written into their own buffer first, because the arrayType count n is known
  // only after skipping names the tree does not return.
  std::string params;
  std::size_t n = 0;
  for (const auto& name : model_->InformParams) {
    if (auto v = tree_.Get(name)) {
      appendValueStruct(params, v->Name, v->Value, v->Type);
      ++n;
    }
  }
  b += fmt::format("<ParameterList soap-enc:arrayType=\"cwmp:ParameterValueStruct[{}]\">", n);
  b += params;
  b += "</ParameterList></cwmp:Inform>";
  return CpeEnvelope(std::to_string(id), b);
}

// Reports the oldest owed transfer as successful, with FaultCode 0 and identical start and
// complete times. Requires HasTransferComplete(), since front() is called unchecked.
std::string Cpe::BuildTransferComplete(std::uint64_t id) const {
  std::string t = nowRfc3339();
  return CpeEnvelope(std::to_string(id),
                     fmt::format("<cwmp:TransferComplete><CommandKey>{}</CommandKey><FaultStruct><FaultCode>0</FaultCode>"
                                 "<FaultString></FaultString></FaultStruct><StartTime>{}</StartTime>"
                                 "<CompleteTime>{}</CompleteTime></cwmp:TransferComplete>",
                                 XmlEscape(owedTransfers_.front()), t, t));
}

CpeReply Cpe::Answer(std::string_view body) {
  CpeReply r;
  auto msg = soap::ParseSoapEnvelope(body);
  // An unparsable envelope gets fault 9003 under an empty ID, since no ID could be read.
  if (!msg) {
    r.Method = "(unreadable)";
    r.Fault = true;
    r.Body = CpeEnvelope("", FaultBody({9003, "Invalid arguments", {}}, false));
    return r;
  }
  r.Method = msg->MethodName;
  const std::string& m = msg->MethodName;
  std::string_view mb = msg->MethodBody;
  // The lambdas fill r, and "return fault(...), r" uses the comma operator to record the fault and
  // return r in one statement.
  auto fault = [&](const CpeFault& f, bool spv = false) {
    r.Fault = true;
    r.Body = CpeEnvelope(msg->ID, FaultBody(f, spv));
  };
  auto reply = [&](const std::string& b) { r.Body = CpeEnvelope(msg->ID, b); };

  if (m == "GetParameterValues") {
    // Requested names are the text of every <string> element in the request body.
    auto res = tree_.GetValues(ElementTexts(mb, "string"));
    if (!res.Ok()) return fault(res.Fault), r;
    std::string b = fmt::format(
        "<cwmp:GetParameterValuesResponse><ParameterList soap-enc:arrayType=\"cwmp:ParameterValueStruct[{}]\">",
        res.Value->size());
    for (const auto& p : *res.Value) appendValueStruct(b, p.Name, p.Value, p.Type);
    b += "</ParameterList></cwmp:GetParameterValuesResponse>";
    reply(b);
  } else if (m == "SetParameterValues") {
    // Names and values are paired by position, and types line up with values through ElementTexts.
    // A count mismatch is answered with 9003 before the tree is touched.
    std::vector<std::string> types;
    auto names = ElementTexts(mb, "Name");
    auto values = ElementTexts(mb, "Value", &types);
    if (names.size() != values.size()) return fault({9003, "Invalid arguments", {}}), r;
    std::vector<SetRequest> req;
    for (std::size_t i = 0; i < names.size(); ++i) req.push_back({names[i], values[i], types[i]});
    auto res = tree_.SetValues(req);
    if (!res.Ok()) return fault(res.Fault, true), r;
    // ParameterKey is set only after every value is applied, to the request's key or to empty when
    // the request has none.
    std::string keyName = model_->Tree->Root() + ".ManagementServer.ParameterKey";
    if (model_->Tree->Find(keyName)) tree_.Override(keyName, firstText(mb, "ParameterKey"));
    reply("<cwmp:SetParameterValuesResponse><Status>0</Status></cwmp:SetParameterValuesResponse>");
  } else if (m == "GetParameterNames") {
    // NextLevel counts as true only for "1" or "true", the xsd:boolean true forms.
    std::string next = firstText(mb, "NextLevel");
    auto res = tree_.GetNames(firstText(mb, "ParameterPath"), next == "1" || next == "true");
    if (!res.Ok()) return fault(res.Fault), r;
    std::string b = fmt::format(
        "<cwmp:GetParameterNamesResponse><ParameterList soap-enc:arrayType=\"cwmp:ParameterInfoStruct[{}]\">",
        res.Value->size());
    for (const auto& p : *res.Value)
      b += fmt::format("<ParameterInfoStruct><Name>{}</Name><Writable>{}</Writable></ParameterInfoStruct>",
                       XmlEscape(p.Name), p.Writable ? 1 : 0);
    b += "</ParameterList></cwmp:GetParameterNamesResponse>";
    reply(b);
  } else if (m == "AddObject") {
    auto res = tree_.AddObject(firstText(mb, "ObjectName"));
    if (!res.Ok()) return fault(res.Fault), r;
    reply(fmt::format("<cwmp:AddObjectResponse><InstanceNumber>{}</InstanceNumber><Status>0</Status></cwmp:AddObjectResponse>",
                      *res.Value));
  } else if (m == "DeleteObject") {
    auto res = tree_.DeleteObject(firstText(mb, "ObjectName"));
    if (!res.Ok()) return fault(res.Fault), r;
    reply("<cwmp:DeleteObjectResponse><Status>0</Status></cwmp:DeleteObjectResponse>");
  } else if (m == "Reboot") {
    // The tree is left as is. The reboot only shows up as events in the next Inform.
    owe("1 BOOT");
    owe("M Reboot", firstText(mb, "CommandKey"));
    reply("<cwmp:RebootResponse></cwmp:RebootResponse>");
  } else if (m == "FactoryReset") {
    // provisioned_ is cleared before factoryDefaults so that the interval returns to a day. Owed
    // events and transfers are dropped, then bootstrap and boot are owed.
    tree_.FactoryReset();
    provisioned_ = false;
    factoryDefaults();
    owedEvents_.clear();
    owedTransfers_.clear();
    owe("0 BOOTSTRAP");
    owe("1 BOOT");
    reply("<cwmp:FactoryResetResponse></cwmp:FactoryResetResponse>");
  } else if (m == "Download") {
    // Accepted, done later: status 1 now, TransferComplete in the next session.
    std::string key = firstText(mb, "CommandKey");
    // The command key is kept twice: in the "M Download" event and in owedTransfers_ for the later
    // TransferComplete.
    owe("7 TRANSFER COMPLETE");
    owe("M Download", key);
    owedTransfers_.push_back(std::move(key));
    reply(fmt::format("<cwmp:DownloadResponse><Status>1</Status><StartTime>{}</StartTime>"
                      "<CompleteTime>{}</CompleteTime></cwmp:DownloadResponse>",
                      kUnknownTime, kUnknownTime));
  } else {
    // Any other method gets 9000, with the method name still recorded in r.Method.
    fault({9000, "Method not supported", {}});
  }
  return r;
}

}  // namespace tallow::loadgen
