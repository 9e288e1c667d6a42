/*
 * Exercises the OUI manufacturer lookup: LookupOUI takes a prefix of six hex digits, ignoring
 * separators and anything past the sixth digit, while LookupManufacturerByMAC accepts full MAC
 * addresses in common notations; both return "Unknown" when nothing matches. The database comes
 * from an embedded JSON resource decoded once by getOUIDB. buildOUIDB uses a small fixed table
 * only when that resource cannot be decoded as an object of string values. Names are stored
 * exactly as decoded, spaces and non-ASCII characters included.
 */
#include "oui/lookup.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tallow::oui {
namespace {

struct LookupCase {
  std::string name;
  std::string input;
  std::string want;
};

// gtest prints parameters through this, so a failure names the case and shows the raw input in
// brackets, making leading or trailing spaces visible.
void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name << " [" << c.input << "]"; }

class LookupOUITest : public ::testing::TestWithParam<LookupCase> {};

TEST_P(LookupOUITest, NamesTheRegistryOrganisation) {
  EXPECT_EQ(LookupOUI(GetParam().input), GetParam().want);
}

// Each instance is named by its name field, so names must be unique and contain only letters,
// digits and underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(
    Table, LookupOUITest,
    ::testing::Values(
        LookupCase{"LowerCaseWithColons", "00:25:9e", "HUAWEI TECHNOLOGIES CO."},
        LookupCase{"BareUpperCase", "00259E", "HUAWEI TECHNOLOGIES CO."},
        LookupCase{"FullMacGivenAsOUI", "00259E112233", "HUAWEI TECHNOLOGIES CO."},
        LookupCase{"FiveCharacters", "00259", "Unknown"},
        LookupCase{"FiveAfterSeparatorsRemoved", "00:25:9", "Unknown"},
        LookupCase{"Empty", "", "Unknown"},
        // Listed only in the fallback table: the registry decoded, so the table is not used.
        LookupCase{"OnlyInFallbackTable", "E00630", "Unknown"},
        LookupCase{"NotHexadecimal", "ZZZZZZ", "Unknown"},
        // Names keep everything after the cut: trailing spaces, non-ASCII characters.
        LookupCase{"NameWithTrailingSpace", "2C69CC", "Valeo Detection Systems "},
        LookupCase{"NameWithNonAsciiSpaces", "44B295", "Sichuan\u00a0AI-Link\u00a0Technology\u00a0Co."},
        LookupCase{"NameWithLeadingSpace", "30b62d", " Mojo Networks"},
        LookupCase{"RegistrationAuthorityBlock", "980637", "IEEE Registration Authority"},
        // Listed three times by the registry; the smallest name wins.
        LookupCase{"DuplicateAssignment", "08:00:30", "CERN"}),
    [](const auto& info) { return info.param.name; });

class LookupManufacturerByMACTest : public ::testing::TestWithParam<LookupCase> {};

// All notations reduce to the same digits once separators are removed; "7c:8b:c" leaves five
// digits and misses, as does text with no digits at all.
TEST_P(LookupManufacturerByMACTest, AnyNotationGivesTheSameName) {
  EXPECT_EQ(LookupManufacturerByMAC(GetParam().input), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LookupManufacturerByMACTest,
    ::testing::Values(LookupCase{"HyphensLowerCase", "7c-8b-ca-12-34-56", "TP-LINK TECHNOLOGIES CO."},
                      LookupCase{"ColonsUpperCase", "7C:8B:CA:12:34:56", "TP-LINK TECHNOLOGIES CO."},
                      LookupCase{"DottedGroupsOfFour", "7c8b.ca12.3456", "TP-LINK TECHNOLOGIES CO."},
                      LookupCase{"BareDigits", "7c8bca123456", "TP-LINK TECHNOLOGIES CO."},
                      LookupCase{"SpacesBetweenBytes", "7c 8b ca 12 34 56", "TP-LINK TECHNOLOGIES CO."},
                      LookupCase{"UnlistedOUI", "02:00:00:00:00:01", "Unknown"},
                      LookupCase{"TooShort", "7c:8b:c", "Unknown"},
                      LookupCase{"OnlySeparators", ":-. :", "Unknown"}),
    [](const auto& info) { return info.param.name; });

TEST(NormalizeMAC, RemovesSeparatorsAndUpperCasesAsciiOnly) {
  // Only ':', '-', '.' and spaces are removed; '_' is kept.
  EXPECT_EQ(normalizeMAC("aa:bb-cc.dd ee_ff"), "AABBCCDDEE_FF");
  // Upper-casing works byte by byte on ASCII letters only, so the two bytes of é pass through
  // untouched.
  EXPECT_EQ(normalizeMAC("\u00e9a"), "\u00e9A");  // non-ASCII bytes pass through unchanged
}

TEST(OUIRegistry, EmbeddedResourceIsTheGeneratedRegistry) {
  const OUIDatabase& db = getOUIDB();
  // The copy generated from Debian's ieee-data (2022): every assignment, none from the
  // fallback table.
  EXPECT_EQ(db.size(), 32527u);
  // Comparing addresses shows the embedded registry was decoded, rather than the fallback table
  // being returned.
  EXPECT_NE(&db, &fallbackOUIMap());
  EXPECT_EQ(ouiDatabaseJSON().front(), '{');
  // Every key is exactly six upper-case hex digits, and no name contains a comma.
  for (const auto& [oui, name] : db) {
    ASSERT_EQ(oui.size(), 6u) << oui;
    ASSERT_EQ(oui.find_first_not_of("0123456789ABCDEF"), std::string::npos) << oui;
    ASSERT_EQ(name.find(','), std::string::npos) << oui << " " << name;
  }
}

TEST(OUIRegistry, FirstUseFromManyThreadsBuildsOneDatabase) {
  std::vector<const OUIDatabase*> seen(8);
  std::vector<std::thread> threads;
  // Eight threads make their first call at the same time; every one must get the same object, so
  // the database is built once.
  for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &getOUIDB(); });
  for (auto& t : threads) t.join();
  for (const auto* p : seen) EXPECT_EQ(p, seen.front());
}

struct ResourceCase {
  std::string name;
  std::string resource;
  bool usesFallback;
};

void PrintTo(const ResourceCase& c, std::ostream* os) { *os << c.name; }

class BuildOUIDBTest : public ::testing::TestWithParam<ResourceCase> {};

TEST_P(BuildOUIDBTest, FallsBackOnlyWhenTheResourceCannotBeDecoded) {
  // buildOUIDB returns a fresh map by value, so each case decodes only its own text.
  const OUIDatabase db = buildOUIDB(GetParam().resource);
  // Any decode failure yields exactly the 28-entry fallback; a valid object, even an empty one, is
  // used as it stands, so the fallback-only key E00630 stays absent.
  if (GetParam().usesFallback) {
    EXPECT_EQ(db, fallbackOUIMap());
    EXPECT_EQ(db.at("E00630"), "Huawei");
    EXPECT_EQ(db.size(), 28u);
  } else {
    EXPECT_EQ(db.count("E00630"), 0u);
  }
}

// A non-string value or text after the object rejects the whole resource, not just the bad member.
INSTANTIATE_TEST_SUITE_P(
    Table, BuildOUIDBTest,
    ::testing::Values(ResourceCase{"Empty", "", true}, ResourceCase{"Truncated", R"({"00259E":"Huawei)", true},
                      ResourceCase{"NotAnObject", R"(["00259E"])", true},
                      ResourceCase{"NumberValue", R"({"00259E":"A","001122":5})", true},
                      ResourceCase{"NestedObject", R"({"00259E":{"name":"A"}})", true},
                      ResourceCase{"TrailingGarbage", R"({"00259E":"A"} x)", true},
                      ResourceCase{"EmptyObject", "{}", false},
                      ResourceCase{"ValidObject", R"({"00259E":"A","001122":"B"})", false}),
    [](const auto& info) { return info.param.name; });

TEST(BuildOUIDB, DecodesMembersAsGiven) {
  const OUIDatabase db = buildOUIDB("{\"00259E\":\" Spaced \\u00e9 \",\"001122\":\"B\"}");
  EXPECT_EQ(db, (OUIDatabase{{"00259E", " Spaced \u00e9 "}, {"001122", "B"}}));
}

}  // namespace
}  // namespace tallow::oui
