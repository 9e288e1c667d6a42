// What the server writes it must read back: builders, then the envelope reader and the
// parser of parameter lists, compared with what went in.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "soap/builder.h"
#include "soap/parser.h"
#include "soap/text.h"

namespace {

using tallow::soap::ParameterValueStruct;

void check(bool ok) {
  if (!ok) std::abort();
}

// Valid UTF-8 of characters that XML 1.0 allows.
bool xmlClean(std::string_view s) {
  // Decodes UTF-8 by hand. kMin rejects overlong forms: C0 80 decodes to 0, below 0x80, so it
  // fails. The allowed ranges leave out surrogates, U+FFFE, U+FFFF, code points past U+10FFFF and
  // controls other than tab, LF and CR; for example, byte 0x01 fails.
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::uint32_t cp;
    std::size_t n;
    if (c < 0x80) { cp = c; n = 1; }
    else if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; n = 2; }
    else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; n = 3; }
    else if ((c & 0xF8) == 0xF0) { cp = c & 0x07; n = 4; }
    else return false;
    if (i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n]) return false;
    const bool allowed = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                         (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
    if (!allowed) return false;
    i += n;
  }
  return true;
}

// The line-end normalisation every XML reader applies: CR LF and lone CR become LF.
std::string normalizeText(std::string_view s) {
  // Worked example: "a\r\nb\rc" becomes "a\nb\nc".
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Attribute values additionally turn tabs and line ends into spaces.
std::string normalizeAttribute(std::string_view s) {
  // After the line-end pass, tab and LF become spaces; for example, "x\r\ny" becomes "x y".
  std::string out = normalizeText(s);
  for (char& c : out) {
    if (c == '\t' || c == '\n') c = ' ';
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  // Inputs are taken in a fixed order, so the same bytes always rebuild the same case.
  const std::string id = in.ConsumeRandomLengthString(64);
  const std::string key = in.ConsumeRandomLengthString(32);
  std::vector<ParameterValueStruct> params;
  const std::size_t count = in.ConsumeIntegralInRange<std::size_t>(0, 8);
  for (std::size_t i = 0; i < count; ++i) {
    ParameterValueStruct p;
    p.Name = in.ConsumeRandomLengthString(64);
    p.Value = in.ConsumeRandomLengthString(64);
    p.Type = in.ConsumeRandomLengthString(16);
    params.push_back(std::move(p));
  }

  // The reader is expected to return the ID with surrounding whitespace trimmed.
  const std::string wantId(tallow::soap::trimSpace(id));

  const std::string spv = tallow::soap::BuildSetParameterValues(id, params, key);
  const auto msg = tallow::soap::ParseSoapEnvelope(spv);
  check(msg.has_value());
  check(msg->MethodName == "SetParameterValues");
  check(msg->ID == wantId);
  check(msg->MethodBody.ends_with("</cwmp:SetParameterValues>"));

  bool clean = xmlClean(key);
  for (const auto& p : params) clean = clean && xmlClean(p.Name) && xmlClean(p.Value) && xmlClean(p.Type);
  const auto read = tallow::soap::ParseGPVResponse(*msg);
  // The SetParameterValues body, read with the GetParameterValues response parser, must succeed
  // exactly when every text that went in is valid XML.
  check(read.has_value() == clean);
  if (read) {
    check(read->size() == params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
      const auto& got = (*read)[i];
      check(got.Name == normalizeText(params[i].Name));
      check(got.Value == normalizeText(params[i].Value));
      const std::string type = normalizeAttribute(params[i].Type);
      // An empty type reads back as xsd:string. A type of "\t" becomes " " after normalisation,
      // which is not empty, so " " is the expected value.
      check(got.Type == (type.empty() ? "xsd:string" : type));
    }
  }

  std::vector<std::string> names;
  for (const auto& p : params) names.push_back(p.Name);
  const std::string gpv = tallow::soap::BuildGetParameterValues(id, names);
  const auto gmsg = tallow::soap::ParseSoapEnvelope(gpv);
  check(gmsg.has_value() && gmsg->MethodName == "GetParameterValues" && gmsg->ID == wantId);
  check(gmsg->MethodBody.ends_with("</cwmp:GetParameterValues>"));

  // Every other request: the reader names its method and echoes the ID; its body is
  // well-formed whenever the texts that went in are.
  tallow::soap::DownloadOpts opts;
  opts.CommandKey = key;
  // The URL is the first parameter name, or the key when there are no parameters.
  opts.URL = names.empty() ? key : names[0];
  // FileSize is negative whenever count < 4, and DelaySeconds sits a few steps above INT64_MIN, so
  // extreme integers go through the builders.
  opts.FileSize = static_cast<std::int64_t>(count) - 4;
  opts.DelaySeconds = INT64_MIN + static_cast<std::int64_t>(count);
  const std::string text = opts.URL;
  const bool keyClean = xmlClean(key);
  const bool textClean = xmlClean(text);
  struct Built {
    std::string_view method;
    std::string envelope;
    bool clean;  // whether the texts written into the body are all valid XML
  };
  // Each entry pairs a builder's output with its expected method name and with whether every text
  // written into it was clean. Builders that take only the ID are always clean.
  const Built built[] = {
      {"InformResponse", tallow::soap::BuildInformResponse(id), true},
      {"TransferCompleteResponse", tallow::soap::BuildTransferCompleteResponse(id), true},
      {"FactoryReset", tallow::soap::BuildFactoryReset(id), true},
      {"GetParameterNames", tallow::soap::BuildGetParameterNames(id, text, count % 2 == 0), textClean},
      {"Download", tallow::soap::BuildDownload(id, opts), keyClean && textClean},
      {"Reboot", tallow::soap::BuildReboot(id, key), keyClean},
      {"AddObject", tallow::soap::BuildAddObject(id, text, key), keyClean && textClean},
      {"DeleteObject", tallow::soap::BuildDeleteObject(id, text, key), keyClean && textClean},
  };
  for (const Built& b : built) {
    const auto m = tallow::soap::ParseSoapEnvelope(b.envelope);
    check(m.has_value() && m->MethodName == b.method && m->ID == wantId);
    // The parameter-list parser serves as a well-formedness probe: its success must match the
    // clean flag.
    check(tallow::soap::ParseGPVResponse(*m).has_value() == b.clean);
  }
  return 0;
}
