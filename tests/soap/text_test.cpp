/*
 * Checks the text helpers used for SOAP parsing: substring search, white-space trimming, strict
 * signed 64-bit decimal parsing and reference decoding. Each test compares results with a known
 * answer, either the standard string_view search or literal expectations.
 */
#include <gtest/gtest.h>

#include <string>

#include "soap/text.h"

namespace tallow::soap {
namespace {

// The vectorised search must agree with the plain one at every offset, including matches
// that straddle or end exactly at a 16-byte block boundary.
TEST(FindText, AgreesWithPlainSearchEverywhere) {
  std::string hay;
  // Each copy is 24 bytes, so needle matches land at offsets that shift against the 16-byte blocks
  // from one copy to the next.
  for (int i = 0; i < 7; ++i) hay += "<soap:Bod<soap:Body><x/>";
  hay += "</soap:Body>ab";
  for (std::string_view needle : {"<soap:Body", "</soap:Body", "ab", "b", "<", "<x/>", "y><", "zz", "", "ab!"}) {
    // The start offset runs one past the end, where both searches must report npos.
    for (std::size_t from = 0; from <= hay.size() + 1; ++from) {
      ASSERT_EQ(findText(hay, needle, from), std::string_view(hay).find(needle, from))
          << "needle " << needle << " from " << from;
    }
  }
  // Runs of up to 40 'a's span several blocks; a needle one longer than the haystack must not
  // match.
  for (std::size_t len = 0; len <= 40; ++len) {
    const std::string h(len, 'a');
    for (std::size_t n = 1; n <= len + 1; ++n) {
      ASSERT_EQ(findText(h, std::string(n, 'a') , 0), n <= len ? 0 : std::string_view::npos);
    }
    ASSERT_EQ(findText(h + "ab", "ab"), len);
  }
}

TEST(TrimSpace, TrimsAsciiAndUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"\xC2\x85\xC2\xA0x\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A", "x"},
      {"\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAFx y\xE2\x81\x9F\xE3\x80\x80", "x y"},
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // zero-width space is not white space
      {"\xA0x\xC2", "\xA0x\xC2"},          // stray bytes are kept
      {"x\xC2\xA0", "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << c.in;
}

TEST(ParseDecimal, AcceptsSignedDecimalsThatFit) {
  EXPECT_EQ(parseDecimal("0"), 0);
  EXPECT_EQ(parseDecimal("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(parseDecimal("+9223372036854775807"), INT64_MAX);
  // Signs alone, surrounding spaces, exponents, hex, separators and a value one past INT64_MAX
  // must all be rejected.
  for (std::string_view bad : {"", "+", "-", " 1", "1 ", "1e3", "0x1", "9223372036854775808", "--1", "1_000"}) {
    EXPECT_FALSE(parseDecimal(bad).has_value()) << bad;
  }
}

TEST(DecodeReferences, DecodesPredefinedAndNumericReferencesOnly) {
  EXPECT_EQ(decodeReferences("a&amp;b&lt;&gt;&quot;&apos;"), "a&b<>\"'");
  EXPECT_EQ(decodeReferences("&#65;&#x42;&#xe9;&#x1F600;"), "AB\xC3\xA9\xF0\x9F\x98\x80");
  // Unknown named, zero and surrogate references, along with empty or unterminated ones, stay
  // verbatim.
  EXPECT_EQ(decodeReferences("&nbsp;&#0;&#xD800;&;&amp"), "&nbsp;&#0;&#xD800;&;&amp");
}

}  // namespace
}  // namespace tallow::soap
