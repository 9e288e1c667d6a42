#pragma once
// The plain-text scanners behind ParseSoapEnvelope. Internal to the codec; declared here so
// that they can be tested on their own. All searches are byte-exact, case-sensitive and take
// the first occurrence.
#include <cstddef>
#include <string_view>

#include "soap/message.h"

namespace tallow::soap {

struct BodyBounds {
  std::ptrdiff_t start = -1;  // first byte of the Body's content, -1 when no Body was found
  std::ptrdiff_t end = -1;    // one past its last byte (the '<' of the closing tag)
  std::ptrdiff_t tag = -1;    // the '<' of the Body's opening tag
  bool operator==(const BodyBounds&) const = default;
};

// Start and end of the SOAP Body's content in an envelope. The prefixes soap, SOAP-ENV and
// soapenv and no prefix are tried first, in that order; any other prefix is found through
// ":Body". The opening and closing tags are searched independently.
BodyBounds findBodyBounds(std::string_view text);

struct FirstChild {
  std::string_view localName;  // empty when the text holds no named element
  std::string_view element;    // the element's text, a view into the scanned text
};

// The first element of a piece of text, skipping declarations, comments and processing
// instructions ahead of it. Its name ends at white space, '/' or '>'. The element ends with
// the first "</qname>" (else "</localname>"); a self-closing tag is the element alone; a
// missing closing tag makes the element run to the end of the text.
FirstChild extractFirstChildElement(std::string_view text);

// The text content of the header element "<cwmp:" + localName (or, failing that, "<" +
// localName), white space trimmed; empty when absent. Not reference-decoded.
std::string_view extractTagContent(std::string_view text, std::string_view localName);

// Appends the namespace declarations of the start tag that begins at tag (which points at
// its '<'). Stops quietly at the first malformed attribute.
void collectNamespaceDecls(std::string_view tag, Namespaces& out);

}  // namespace tallow::soap
