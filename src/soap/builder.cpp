/*
 * Builds CWMP SOAP envelopes as strings. Every builder passes a generic body lambda to build,
 * which runs the same head, body and tail sequence twice: first with a Sizer that only counts
 * bytes, then with a Writer that reserves exactly that count and appends. text escapes the five
 * XML special characters (the session id included) and raw copies verbatim, so each Build*
 * function escapes only the pieces it passes to text.
 */
#include "soap/builder.h"

#include <charconv>

namespace tallow::soap {
namespace {

constexpr std::string_view kEnvelopeHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<soap:Envelope"
    " xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\""
    " xmlns:soap-enc=\"http://schemas.xmlsoap.org/soap/encoding/\""
    " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""
    " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
    " xmlns:cwmp=\"urn:dslforum-org:cwmp-1-0\">"
    "<soap:Header>"
    "<cwmp:ID soap:mustUnderstand=\"1\">";
constexpr std::string_view kEnvelopeMid = "</cwmp:ID></soap:Header><soap:Body>";
constexpr std::string_view kEnvelopeTail = "</soap:Body></soap:Envelope>";

// Returns an empty view for every character that needs no escaping.
std::string_view entityFor(char c) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    case '\'': return "&apos;";
    default: return {};
  }
}

// Replacing each special character by its reference in one pass equals the sequential
// replacements with "&" first: no reference is ever escaped twice.
std::size_t escapedSize(std::string_view s) {
  std::size_t n = s.size();
  for (char c : s) {
    // For example, "a&b" measures 3 + (5 − 1) = 7, matching "a&amp;b".
    if (const std::string_view e = entityFor(c); !e.empty()) n += e.size() - 1;
  }
  return n;
}

std::size_t decimalSize(std::int64_t v) {
  char buf[24];
  // 24 bytes cover the longest int64 text, "-9223372036854775808" (20 characters).
  return static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf);
}

// Measures an envelope, then writes it into a buffer of exactly that size. A builder runs
// its body writer twice: once with a Sizer, once with a Writer; the two cannot disagree.
class Sizer {
 public:
  Sizer& raw(std::string_view s) {
    n_ += s.size();
    return *this;
  }
  Sizer& text(std::string_view s) {
    n_ += escapedSize(s);
    return *this;
  }
  Sizer& number(std::int64_t v) {
    n_ += decimalSize(v);
    return *this;
  }
  std::size_t size() const { return n_; }

 private:
  std::size_t n_ = 0;
};

class Writer {
 public:
  explicit Writer(std::size_t capacity) { out_.reserve(capacity); }
  Writer& raw(std::string_view s) {
    out_.append(s);
    return *this;
  }
  Writer& text(std::string_view s) {
    std::size_t plain = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      const std::string_view e = entityFor(s[i]);
      if (e.empty()) continue;
      // The plain run before each special character is copied in one append, then its reference.
      // For "x<y" this appends "x", then "&lt;", then the trailing "y" after the loop.
      out_.append(s, plain, i - plain).append(e);
      plain = i + 1;
    }
    out_.append(s, plain);
    return *this;
  }
  Writer& number(std::int64_t v) {
    char buf[24];
    out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
    return *this;
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

template <class Out, class Body>
void envelope(Out& out, std::string_view id, const Body& body) {
  out.raw(kEnvelopeHead).text(id).raw(kEnvelopeMid);
  body(out);
  out.raw(kEnvelopeTail);
}

// The generic lambda `body` is called with a Sizer and then with a Writer.
template <class Body>
std::string build(std::string_view id, const Body& body) {
  Sizer sizer;
  envelope(sizer, id, body);
  // The capacity equals the exact final size, provided body writes the same calls in both passes;
  // a body whose output depended on anything other than its captured inputs would only cost a
  // reallocation.
  Writer writer(sizer.size());
  envelope(writer, id, body);
  return writer.take();
}

}  // namespace

std::string BuildInformResponse(std::string_view id) {
  return build(id, [](auto& o) { o.raw("<cwmp:InformResponse><MaxEnvelopes>1</MaxEnvelopes></cwmp:InformResponse>"); });
}

std::string BuildTransferCompleteResponse(std::string_view id) {
  return build(id, [](auto& o) { o.raw("<cwmp:TransferCompleteResponse></cwmp:TransferCompleteResponse>"); });
}

std::string BuildFactoryReset(std::string_view id) {
  return build(id, [](auto& o) { o.raw("<cwmp:FactoryReset></cwmp:FactoryReset>"); });
}

std::string BuildGetParameterNames(std::string_view id, std::string_view parameterPath, bool nextLevel) {
  return build(id, [&](auto& o) {
    o.raw("<cwmp:GetParameterNames><ParameterPath>")
        .text(parameterPath)
        .raw("</ParameterPath><NextLevel>")
        .raw(nextLevel ? "1" : "0")
        .raw("</NextLevel></cwmp:GetParameterNames>");
  });
}

std::string BuildGetParameterValues(std::string_view id, std::span<const std::string> names) {
  return build(id, [&](auto& o) {
    // The arrayType count is names.size(), the same number of <string> elements the loop writes.
    o.raw("<cwmp:GetParameterValues><ParameterNames soap-enc:arrayType=\"xsd:string[")
        .number(static_cast<std::int64_t>(names.size()))
        .raw("]\">");
    for (const std::string& name : names) o.raw("<string>").text(name).raw("</string>");
    o.raw("</ParameterNames></cwmp:GetParameterValues>");
  });
}

std::string BuildSetParameterValues(std::string_view id, std::span<const ParameterValueStruct> params,
                                    std::string_view key) {
  return build(id, [&](auto& o) {
    o.raw("<cwmp:SetParameterValues><ParameterList soap-enc:arrayType=\"cwmp:ParameterValueStruct[")
        .number(static_cast<std::int64_t>(params.size()))
        .raw("]\">");
    for (const ParameterValueStruct& p : params) {
      // Type is escaped too, so a quote in it becomes &quot; and stays inside the xsi:type
      // attribute.
      o.raw("<ParameterValueStruct><Name>")
          .text(p.Name)
          .raw("</Name><Value xsi:type=\"")
          .text(p.Type)
          .raw("\">")
          .text(p.Value)
          .raw("</Value></ParameterValueStruct>");
    }
    o.raw("</ParameterList><ParameterKey>").text(key).raw("</ParameterKey></cwmp:SetParameterValues>");
  });
}

std::string BuildDownload(std::string_view id, const DownloadOpts& opts) {
  return build(id, [&](auto& o) {
    o.raw("<cwmp:Download><CommandKey>")
        .text(opts.CommandKey)
        .raw("</CommandKey><FileType>")
        .text(opts.FileType)
        .raw("</FileType><URL>")
        .text(opts.URL)
        .raw("</URL><Username>")
        .text(opts.Username)
        .raw("</Username><Password>")
        .text(opts.Password)
        .raw("</Password><FileSize>")
        .number(opts.FileSize)
        .raw("</FileSize><TargetFileName>")
        .text(opts.TargetFileName)
        .raw("</TargetFileName><DelaySeconds>")
        .number(opts.DelaySeconds)
        .raw("</DelaySeconds><SuccessURL></SuccessURL><FailureURL></FailureURL></cwmp:Download>");
  });
}

std::string BuildReboot(std::string_view id, std::string_view commandKey) {
  return build(id, [&](auto& o) {
    o.raw("<cwmp:Reboot><CommandKey>").text(commandKey).raw("</CommandKey></cwmp:Reboot>");
  });
}

std::string BuildAddObject(std::string_view id, std::string_view objectName, std::string_view paramKey) {
  return build(id, [&](auto& o) {
    o.raw("<cwmp:AddObject><ObjectName>")
        .text(objectName)
        .raw("</ObjectName><ParameterKey>")
        .text(paramKey)
        .raw("</ParameterKey></cwmp:AddObject>");
  });
}

std::string BuildDeleteObject(std::string_view id, std::string_view objectName, std::string_view paramKey) {
  return build(id, [&](auto& o) {
    o.raw("<cwmp:DeleteObject><ObjectName>")
        .text(objectName)
        .raw("</ObjectName><ParameterKey>")
        .text(paramKey)
        .raw("</ParameterKey></cwmp:DeleteObject>");
  });
}

std::string xmlEscape(std::string_view text) {
  // The capacity is exactly the escaped length, so the Writer never grows.
  Writer w(escapedSize(text));
  w.text(text);
  return w.take();
}

std::string soapEnvelope(std::string_view id, std::string_view body) {
  // body is inserted raw, so it must already be well-formed, escaped XML; only the id is escaped.
  return build(id, [&](auto& o) { o.raw(body); });
}

}  // namespace tallow::soap
