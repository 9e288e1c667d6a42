/*
 * Reads a CPE's SOAP envelope with plain text searches rather than an XML parser.
 * ParseSoapEnvelope trims the text and takes the cwmp:ID header with extractTagContent. It then
 * locates the Body with findBodyBounds and the method element inside it with
 * extractFirstChildElement. Last, it gathers namespace declarations from the Body tag and then the
 * Envelope tag with collectNamespaceDecls. The method element is handed on as raw text for the
 * Expat-based parsers, and every view in the result points into the caller's text.
 */
#include <algorithm>
#include <array>
#include <initializer_list>
#include <string>

#include "soap/parser.h"
#include "soap/scan.h"
#include "soap/text.h"

namespace tallow::soap {
namespace {

constexpr std::size_t npos = std::string_view::npos;

// Tried in this order, and the first literal that occurs decides; findBodyBounds falls back to a
// search for ':Body' to cover any other prefix.
constexpr std::array<std::string_view, 4> kBodyOpen = {"<soap:Body", "<SOAP-ENV:Body", "<soapenv:Body",
                                                       "<Body"};
constexpr std::array<std::string_view, 4> kBodyClose = {"</soap:Body", "</SOAP-ENV:Body",
                                                        "</soapenv:Body", "</Body"};

bool isXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Position of the first start tag of an element in text (its '<'), npos when none. Skips the
// XML declaration, processing instructions, comments and a document type declaration.
std::size_t firstStartTag(std::string_view text) {
  std::size_t i = 0;
  while (true) {
    const std::size_t lt = text.find('<', i);
    // A '<' as the last character cannot start a tag, so it also ends the search.
    if (lt == npos || lt + 1 >= text.size()) return npos;
    const char next = text[lt + 1];
    if (next == '?') {
      const std::size_t end = findText(text, "?>", lt + 2);
      if (end == npos) return npos;
      i = end + 2;
    } else if (text.substr(lt, 4) == "<!--") {
      const std::size_t end = findText(text, "-->", lt + 4);
      if (end == npos) return npos;
      i = end + 3;
    } else if (next == '!') {
      const std::size_t end = text.find('>', lt + 2);
      if (end == npos) return npos;
      i = end + 1;
    } else {
      return lt;
    }
  }
}

// A search literal joined from pieces, on the stack unless it is unusually long.
class Literal {
 public:
  // The part sizes are summed first, so one copy pass fills either the 128-byte buffer or, when
  // longer, a heap string sized once.
  explicit Literal(std::initializer_list<std::string_view> parts) {
    std::size_t n = 0;
    for (std::string_view p : parts) n += p.size();
    char* out = buf_;
    if (n > sizeof buf_) {
      heap_.resize(n);
      out = heap_.data();
    }
    for (std::string_view p : parts) out = std::copy(p.begin(), p.end(), out);
    view_ = std::string_view(n > sizeof buf_ ? heap_.data() : buf_, n);
  }
  // Copying is deleted because view_ points into this object's own buffer, and a copy would still
  // point into the original.
  Literal(const Literal&) = delete;
  Literal& operator=(const Literal&) = delete;
  std::string_view view() const { return view_; }

 private:
  char buf_[128];
  std::string heap_;
  std::string_view view_;
};

std::string_view localPart(std::string_view qname) {
  const std::size_t colon = qname.find(':');
  return colon == npos ? qname : qname.substr(colon + 1);
}

}  // namespace

// tag is the '<' of the Body start tag, start the byte after its '>', and end the '<' of the
// closing tag, or the text size when there is none. Example: for
// "<e:Envelope><e:Body><m:X/></e:Body></e:Envelope>" no literal matches. The ':Body' fallback
// gives tag 12 and start 20, and the ':Body>' fallback gives end 26, so the body is "<m:X/>".
BodyBounds findBodyBounds(std::string_view text) {
  BodyBounds b;
  bool opened = false;
  for (std::string_view lit : kBodyOpen) {
    const std::size_t pos = findText(text, lit);
    if (pos == npos) continue;
    const std::size_t gt = text.find('>', pos);
    if (gt != npos) {
      b.tag = static_cast<std::ptrdiff_t>(pos);
      b.start = static_cast<std::ptrdiff_t>(gt + 1);
      opened = true;
    }
    break;  // the first literal that occurs decides, even without its '>'
  }
  if (!opened) {
    // With any other prefix, the '<' before the first ':Body' starts the tag; a ':Body' at
    // position 0 has no room for a '<' and gives the default bounds.
    const std::size_t colon = findText(text, ":Body");
    if (colon == npos || colon == 0) return {};
    const std::size_t lt = text.rfind('<', colon - 1);
    if (lt == npos) return {};
    const std::size_t gt = text.find('>', lt);
    if (gt == npos) return {};
    b.tag = static_cast<std::ptrdiff_t>(lt);
    b.start = static_cast<std::ptrdiff_t>(gt + 1);
  }

  // The close is searched only from start, so the Body's own start tag cannot match.
  const std::size_t start = static_cast<std::size_t>(b.start);
  for (std::string_view lit : kBodyClose) {
    const std::size_t pos = findText(text, lit, start);
    if (pos != npos) {
      b.end = static_cast<std::ptrdiff_t>(pos);
      return b;
    }
  }
  const std::size_t close = findText(text, ":Body>", start);
  // close > start keeps the rfind inside the body, and lt >= start rejects a '<' that lies before
  // it.
  if (close != npos && close > start) {
    const std::size_t lt = text.rfind('<', close - 1);
    if (lt != npos && lt >= start) {
      b.end = static_cast<std::ptrdiff_t>(lt);
      return b;
    }
  }
  // Without a closing tag the body runs to the end of the text.
  b.end = static_cast<std::ptrdiff_t>(text.size());
  return b;
}

FirstChild extractFirstChildElement(std::string_view text) {
  std::size_t i = 0;
  while (true) {
    const std::size_t lt = text.find('<', i);
    if (lt == npos) return {};
    if (lt + 1 < text.size() && (text[lt + 1] == '?' || text[lt + 1] == '!')) {
      const std::size_t gt = text.find('>', lt + 2);
      if (gt == npos) return {};
      i = gt + 1;
      continue;
    }

    // The name ends at white space of any kind: CPEs do break lines before attributes.
    std::size_t nameEnd = lt + 1;
    while (nameEnd < text.size() && !isXmlSpace(text[nameEnd]) && text[nameEnd] != '/' && text[nameEnd] != '>')
      ++nameEnd;
    const std::string_view qname = text.substr(lt + 1, nameEnd - lt - 1);
    // A '<' followed at once by white space, '/' or '>' has no name and ends the search; this
    // includes a closing tag.
    if (qname.empty()) return {};
    const std::string_view local = localPart(qname);

    auto findClose = [&](std::string_view name) -> std::size_t {
      const Literal tag({"</", name, ">"});
      const std::size_t pos = findText(text, tag.view(), lt);
      return pos == npos ? npos : pos + tag.view().size();
    };
    // The first closing tag after the start tag ends the element. It is looked up with the name as
    // written, then without its prefix.
    std::size_t end = findClose(qname);
    if (end == npos) end = findClose(local);
    if (end != npos) return {local, text.substr(lt, end - lt)};

    const std::size_t gt = text.find('>', lt);
    // A self-closing element ends at its '>'. In neither form does the element run to the end of
    // text.
    if (gt != npos && text[gt - 1] == '/') return {local, text.substr(lt, gt + 1 - lt)};
    return {local, text.substr(lt)};
  }
}

// Only the cwmp prefix and no prefix are tried, in that order. The content is what lies between
// the start tag's '>' and the next '</', trimmed; for example '<cwmp:ID a="1"> 42 </cwmp:ID>'
// gives "42".
std::string_view extractTagContent(std::string_view text, std::string_view localName) {
  for (std::string_view prefix : {std::string_view("<cwmp:"), std::string_view("<")}) {
    const Literal lit({prefix, localName});
    const std::size_t pos = findText(text, lit.view());
    if (pos == npos) continue;
    const std::size_t gt = text.find('>', pos + lit.view().size());
    if (gt == npos) continue;
    const std::size_t close = findText(text, "</", gt + 1);
    if (close == npos) continue;
    return trimSpace(text.substr(gt + 1, close - gt - 1));
  }
  return {};
}

// Appends every xmlns and xmlns:prefix attribute of the start tag at the front of tag, in
// attribute order, with values raw between their quotes. The scan stops at '>' or '/', or at the
// first attribute lacking '=' and a quote.
void collectNamespaceDecls(std::string_view tag, Namespaces& out) {
  std::size_t i = 1;  // past '<'
  while (i < tag.size() && !isXmlSpace(tag[i]) && tag[i] != '>' && tag[i] != '/') ++i;
  while (true) {
    while (i < tag.size() && isXmlSpace(tag[i])) ++i;
    if (i >= tag.size() || tag[i] == '>' || tag[i] == '/') return;
    const std::size_t nameStart = i;
    while (i < tag.size() && !isXmlSpace(tag[i]) && tag[i] != '=' && tag[i] != '>' && tag[i] != '/') ++i;
    const std::string_view name = tag.substr(nameStart, i - nameStart);
    while (i < tag.size() && isXmlSpace(tag[i])) ++i;
    if (i >= tag.size() || tag[i] != '=') return;
    ++i;
    while (i < tag.size() && isXmlSpace(tag[i])) ++i;
    if (i >= tag.size() || (tag[i] != '"' && tag[i] != '\'')) return;
    const char quote = tag[i++];
    const std::size_t close = tag.find(quote, i);
    if (close == npos) return;
    const std::string_view value = tag.substr(i, close - i);
    i = close + 1;
    if (name == "xmlns") out.push_back({{}, value});
    else if (name.starts_with("xmlns:")) out.push_back({name.substr(6), value});
  }
}

std::optional<CwmpMessage> ParseSoapEnvelope(std::string_view body) {
  const std::string_view text = trimSpace(body);
  if (text.empty()) return std::nullopt;

  const std::string_view id = extractTagContent(text, "ID");

  const BodyBounds b = findBodyBounds(text);
  // A negative start means no Body start tag was found.
  if (b.start < 0) return std::nullopt;
  const std::string_view content =
      trimSpace(text.substr(static_cast<std::size_t>(b.start), static_cast<std::size_t>(b.end - b.start)));
  if (content.empty()) return std::nullopt;

  const FirstChild child = extractFirstChildElement(content);
  if (child.localName.empty()) return std::nullopt;

  CwmpMessage msg;
  msg.MethodName.assign(child.localName);
  msg.MethodBody = child.element;
  // References are decoded only when an '&' is present; otherwise the trimmed text is copied as
  // is.
  msg.ID = id.find('&') == npos ? std::string(id) : decodeReferences(id);

  // Inner scope first: the Body tag's declarations shadow the Envelope's.
  collectNamespaceDecls(text.substr(static_cast<std::size_t>(b.tag)), msg.EnvelopeNamespaces);
  // The root is read only when it is not the Body tag itself, so a Body with no Envelope is not
  // collected twice, and only when its local name is Envelope.
  if (const std::size_t root = firstStartTag(text); root != npos && root != static_cast<std::size_t>(b.tag)) {
    const std::string_view tag = text.substr(root);
    std::size_t nameEnd = 1;
    while (nameEnd < tag.size() && !isXmlSpace(tag[nameEnd]) && tag[nameEnd] != '>' && tag[nameEnd] != '/')
      ++nameEnd;
    if (localPart(tag.substr(1, nameEnd - 1)) == "Envelope") collectNamespaceDecls(tag, msg.EnvelopeNamespaces);
  }
  return msg;
}

}  // namespace tallow::soap
