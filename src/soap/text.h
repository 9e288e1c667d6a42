#pragma once
// Small text helpers shared by the envelope reader and the message parsers.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tallow::soap {

// Trims the ASCII white-space characters (space, \t, \n, \v, \f, \r) and the Unicode white
// space (U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000,
// UTF-8 encoded) from both ends. Bytes that are not valid UTF-8 are never trimmed.
std::string_view trimSpace(std::string_view s);

// A decimal integer with an optional sign that fits in 64 bits; nullopt for anything else
// (empty text, other characters, overflow).
std::optional<std::int64_t> parseDecimal(std::string_view s);

// Integer fields decoded the XML way: empty text is 0, surrounding white space is allowed,
// anything else that is not a decimal integer is nullopt.
std::optional<std::int64_t> decodeXmlInt(std::string_view s);

// Replaces the five predefined entity references and numeric character references; a '&'
// that starts no valid reference is kept as it is.
std::string decodeReferences(std::string_view s);

// First occurrence of needle in hay at or after from, npos when none. memmem-based: the
// std::string_view search stops at every '<' of an XML text.
std::size_t findText(std::string_view hay, std::string_view needle, std::size_t from = 0);

}  // namespace tallow::soap
