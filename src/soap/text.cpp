/*
 * Implements the shared text helpers: Unicode-aware trimming, strict 64-bit decimal parsing, XML
 * reference decoding and a substring search. trimSpace strips whole UTF-8 white-space characters
 * from each end through leadingSpace and trailingSpace, and decodeXmlInt chains it with
 * parseDecimal. decodeReferences checks numeric references with charRef and writes their code
 * points back out with appendUtf8. findText prefilters match positions with SSE2 when the target
 * supports it and hands the remaining range to memmem.
 */
#include "soap/text.h"

#include <string.h>

#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tallow::soap {
namespace {

// Space, then tab through carriage return: \t, \n, \v, \f and \r are the contiguous bytes 9 to 13.
bool isAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Matches the three-byte UTF-8 encodings of the Unicode white space listed in text.h; a is the
// lead byte and c the last.
bool isSpace3(unsigned char a, unsigned char b, unsigned char c) {
  if (a == 0xE1) return b == 0x9A && c == 0x80;                 // U+1680
  if (a == 0xE2 && b == 0x80) return (c >= 0x80 && c <= 0x8A) ||  // U+2000..U+200A
                                     c == 0xA8 || c == 0xA9 ||    // U+2028, U+2029
                                     c == 0xAF;                   // U+202F
  if (a == 0xE2) return b == 0x81 && c == 0x9F;                 // U+205F
  if (a == 0xE3) return b == 0x80 && c == 0x80;                 // U+3000
  return false;
}

// Byte length of the white-space character that starts s, 0 if s starts with none.
std::size_t leadingSpace(std::string_view s) {
  auto u = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // Callers only pass non-empty text, so s[0] is in bounds; the size checks guard the two- and
  // three-byte forms.
  if (isAsciiSpace(u(0))) return 1;
  if (s.size() >= 2 && u(0) == 0xC2 && (u(1) == 0x85 || u(1) == 0xA0)) return 2;
  if (s.size() >= 3 && isSpace3(u(0), u(1), u(2))) return 3;
  return 0;
}

// Byte length of the white-space character that ends s, 0 if s ends with none. Lead bytes
// are never continuation bytes, so a matching suffix is always a whole character.
std::size_t trailingSpace(std::string_view s) {
  const std::size_t n = s.size();
  // back counts from the end: u(1) is the last byte, so u(3), u(2), u(1) read a three-byte suffix
  // in order.
  auto u = [&](std::size_t back) { return static_cast<unsigned char>(s[n - back]); };
  if (isAsciiSpace(u(1))) return 1;
  if (n >= 2 && u(2) == 0xC2 && (u(1) == 0x85 || u(1) == 0xA0)) return 2;
  if (n >= 3 && isSpace3(u(3), u(2), u(1))) return 3;
  return 0;
}

// Writes cp as 1 to 4 UTF-8 bytes; charRef caps code points at 0x10FFFF, so four bytes always
// suffice. Example: 0xE9 gives 0xC3 (0xC0 | 3), then 0xA9 (0x80 | 0x29).
void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The code point of a character reference body ("#38", "#x26"), nullopt when it names no
// character that XML allows.
std::optional<std::uint32_t> charRef(std::string_view ref) {
  if (ref.size() < 2 || ref[0] != '#') return std::nullopt;
  // Only a lower-case 'x' selects hex: in "#X26" the 'X' is read as a digit and the reference is
  // refused.
  const bool hex = ref[1] == 'x';
  std::string_view digits = ref.substr(hex ? 2 : 1);
  // At most 8 digits keeps cp inside 32 bits: the largest values are 0xFFFFFFFF and 99999999, so
  // the loop cannot wrap.
  if (digits.empty() || digits.size() > 8) return std::nullopt;
  std::uint32_t cp = 0;
  for (char c : digits) {
    std::uint32_t d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    cp = cp * (hex ? 16 : 10) + d;
  }
  // Values outside these ranges, such as 0 or 0xD800, are refused, so decodeReferences keeps the
  // '&' literally.
  const bool allowed = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                       (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
  if (!allowed) return std::nullopt;
  return cp;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    std::size_t n = leadingSpace(s);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    std::size_t n = trailingSpace(s);
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

std::optional<std::int64_t> parseDecimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
  }
  // A negative value may reach 2^63, one more than the positive maximum.
  const std::uint64_t limit = neg ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, so v never wraps. For a positive number with v =
    // 922337203685477580, d = 7 gives (limit - 7) / 10 = v and is accepted; d = 8 gives one less,
    // and the value is refused.
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  // 2^63 cannot be negated as an int64_t, so it maps straight to INT64_MIN.
  if (neg) return v == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(v);
  return static_cast<std::int64_t>(v);
}

std::optional<std::int64_t> decodeXmlInt(std::string_view s) {
  // Only truly empty text is 0; text of white space alone trims to empty, and parseDecimal then
  // refuses it.
  if (s.empty()) return 0;
  return parseDecimal(trimSpace(s));
}

std::string decodeReferences(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t amp = s.find('&', i);
    if (amp == std::string_view::npos) break;
    out.append(s, i, amp - i);
    i = amp + 1;
    const std::size_t semi = s.find(';', amp + 1);
    // No ';' at all, or more than 11 characters between '&' and ';', is not a reference: the '&'
    // is copied and scanning resumes right after it.
    if (semi == std::string_view::npos || semi - amp > 12) {
      out.push_back('&');
      continue;
    }
    // ref runs to the first ';' even across another '&': in "&x &amp;" the ref "x &amp" fails and
    // the first '&' is kept, then the next pass decodes "&amp;", giving "&x &".
    const std::string_view ref = s.substr(amp + 1, semi - amp - 1);
    if (ref == "amp") out.push_back('&');
    else if (ref == "lt") out.push_back('<');
    else if (ref == "gt") out.push_back('>');
    else if (ref == "quot") out.push_back('"');
    else if (ref == "apos") out.push_back('\'');
    else if (auto cp = charRef(ref)) appendUtf8(out, *cp);
    else {
      out.push_back('&');
      continue;
    }
    i = semi + 1;
  }
  // Copies the tail after the last reference or stray '&'.
  if (i < s.size()) out.append(s, i);
  return out;
}

std::size_t findText(std::string_view hay, std::string_view needle, std::size_t from) {
  // A start past the end gives npos; an empty needle matches at from itself.
  if (from > hay.size()) return std::string_view::npos;
  const std::size_t n = needle.size();
  if (n == 0) return from;
  if (hay.size() - from < n) return std::string_view::npos;
  const char* const base = hay.data();
  const char* p = base + from;
  const char* const last = base + hay.size() - n;  // the last possible match start
#if defined(__SSE2__)
  // Compares the first and the last byte of the needle at 16 positions at once and checks
  // the full needle only where both agree: in XML the first byte alone ('<') hits too often.
  if (n >= 2) {
    const __m128i first = _mm_set1_epi8(needle.front());
    const __m128i lastByte = _mm_set1_epi8(needle.back());
    // Runs only while 16 whole start positions remain, so the load at p + n - 1 never reads past
    // the last byte of hay.
    for (; p + 16 <= last + 1; p += 16) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 1));
      unsigned mask = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, lastByte))));
      while (mask != 0) {
        const int bit = __builtin_ctz(mask);
        // First and last bytes already agree, so only the n - 2 middle bytes are compared; for n
        // == 2 the compare is empty.
        if (std::memcmp(p + bit + 1, needle.data() + 1, n - 2) == 0) return static_cast<std::size_t>(p + bit - base);
        mask &= mask - 1;
      }
    }
  }
#endif
  // Searches the positions left after the vector loop, or the whole range without SSE2 or for a
  // one-byte needle; the length last - p + n reaches the end of the final possible match.
  if (p > last) return std::string_view::npos;
  const void* hit = ::memmem(p, static_cast<std::size_t>(last - p) + n, needle.data(), n);
  if (hit == nullptr) return std::string_view::npos;
  return static_cast<std::size_t>(static_cast<const char*>(hit) - base);
}

}  // namespace tallow::soap
