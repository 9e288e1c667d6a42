/*
 * Tests the digest authenticator and its helpers: md5Hex and randomHex against fixed expectations,
 * parseDigestHeader on quoting edge cases, and DigestAuth on a table of request headers checked
 * against a nonce and opaque fed in through a pinned random source. Each rejection is checked for
 * its 401 challenge and for whether exactly one WARN line is logged, captured as JSON through the
 * test sink. Further tests cover fresh challenges, the disable switch, nonce reuse, expiry on a
 * manual clock and the background cleanup task before and after Close.
 */
#include "auth/digest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/clock.h"
#include "log/log.h"

namespace tallow::auth {
namespace {

using namespace std::chrono_literals;
using ::testing::MatchesRegex;

// RFC 2617's worked example: its nonce and opaque are handed out by a pinned random source.
constexpr const char* kRealm = "testrealm@host.com";
constexpr const char* kUser = "Mufasa";
constexpr const char* kPassword = "Circle Of Life";
constexpr const char* kNonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
constexpr const char* kOpaque = "5ccc069c403ebaf9f0171e9517f40e41";

class LogCapture {
 public:
  // Installs a sink that parses every log line as JSON into lines_; the destructor removes it, so
  // the sink never outlives the object it writes into.
  LogCapture() {
    log::setupLogging("debug");
    log::setSinkForTesting([this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.push_back(nlohmann::json::parse(line));
    });
  }
  ~LogCapture() { log::setSinkForTesting(nullptr); }
  // Returns a copy taken under the lock rather than the live vector.
  std::vector<nlohmann::json> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<nlohmann::json> lines_;
};

// Hands out kNonce, kOpaque, then distinct fillers.
DigestAuthOptions pinnedRandom() {
  DigestAuthOptions o;
  // The counter lives in a shared_ptr because RandomHex is a copyable function object: all copies
  // advance the same count, and the first two draws are always the nonce, then the opaque.
  auto n = std::make_shared<int>(0);
  o.RandomHex = [n](std::size_t) -> std::string {
    int i = (*n)++;
    if (i == 0) return kNonce;
    if (i == 1) return kOpaque;
    return "filler" + std::to_string(i);
  };
  return o;
}

TEST(Md5Hex, MatchesReferenceVectors) {
  EXPECT_EQ(md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  // The HA1 of the example credentials, hashed as user:realm:password.
  EXPECT_EQ(md5Hex("Mufasa:testrealm@host.com:Circle Of Life"), "939e7578ed9e3c518a452acee763bce9");
}

TEST(RandomHex, IsLowerCaseHexOfTwiceTheLengthAndVaries) {
  // 16 bytes give 32 hex characters; two independent draws match only by extreme chance.
  auto a = randomHex(16), b = randomHex(16);
  EXPECT_THAT(a, MatchesRegex("[0-9a-f]{32}"));
  EXPECT_NE(a, b);
}

struct ParseCase {
  const char* name;
  const char* header;
  std::map<std::string, std::string> want;
};

class ParseDigestHeaderTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseDigestHeaderTest, ReadsParameters) { EXPECT_EQ(parseDigestHeader(GetParam().header), GetParam().want); }

// The case names state the parser's rules: a repeated key keeps its last value, an empty quoted
// value comes back as the two quote characters, and a backslash escapes nothing, so "a\" closes
// the value.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseDigestHeaderTest,
    ::testing::Values(
        ParseCase{"QuotedAndBare", R"(Digest username="a b", qop=auth, nc=00000001)",
                  {{"username", "a b"}, {"qop", "auth"}, {"nc", "00000001"}}},
        ParseCase{"CommaInsideQuotes", R"(Digest uri="/x?a=1,b=2", realm=r)", {{"uri", "/x?a=1,b=2"}, {"realm", "r"}}},
        ParseCase{"LaterWins", R"(Digest nonce="a", nonce="b")", {{"nonce", "b"}}},
        ParseCase{"EmptyQuotedIsTheQuotes", R"(Digest username="", nonce=n)", {{"username", "\"\""}, {"nonce", "n"}}},
        ParseCase{"NoEscapeHandling", R"(Digest realm="a\", x=y)", {{"realm", "a\\"}, {"x", "y"}}},
        ParseCase{"Nothing", "Digest", {}}),
    [](const auto& info) { return std::string(info.param.name); });

struct AuthCase {
  const char* name;
  std::string method;
  std::string header;
  bool pass;
  bool logged;  // "digest auth failed" expected
  const char* loggedUser = "";
};

std::string header(const std::string& user, const std::string& nonce, const std::string& uri,
                   const std::string& response, const std::string& qopPart) {
  // qopPart is pasted straight before response, so it must be empty or end in ", "; opaque is
  // always kOpaque.
  return "Digest username=\"" + user + "\", realm=\"testrealm@host.com\", nonce=\"" + nonce + "\", uri=\"" + uri +
         "\", " + qopPart + "response=\"" + response + "\", opaque=\"" + kOpaque + "\"";
}
const std::string kQop = "qop=auth, nc=00000001, cnonce=\"0a4f113b\", ";

class DigestAuthTest : public ::testing::TestWithParam<AuthCase> {};

TEST_P(DigestAuthTest, ChecksResponse) {
  const auto& c = GetParam();
  ManualClock clock;
  DigestAuthenticator a({kRealm, kUser, kPassword}, clock, pinnedRandom());
  // The empty header draws the first challenge, which consumes kNonce and kOpaque; the capture
  // starts after it, so only lines from the checked call are counted.
  auto first = a.DigestAuth("POST", "");  // issues kNonce
  ASSERT_FALSE(first);
  LogCapture logs;

  auto r = a.DigestAuth(c.method, c.header);
  EXPECT_EQ(r.Authenticated, c.pass);
  if (!c.pass) {
    EXPECT_EQ(r.challenge.Status, 401);
    EXPECT_EQ(r.challenge.Body, "Unauthorized");
    EXPECT_THAT(r.challenge.WWWAuthenticate, ::testing::StartsWith("Digest realm=\"testrealm@host.com\", qop=\"auth\""));
  }
  auto lines = logs.lines();
  if (c.logged) {
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["level"], "WARN");
    EXPECT_EQ(lines[0]["msg"], "digest auth failed");
    EXPECT_EQ(lines[0]["username"], c.loggedUser);
  } else {
    // The streamed message is evaluated only when the expectation fails, that is when lines is
    // non-empty, so lines[0] then exists.
    EXPECT_TRUE(lines.empty()) << lines[0].dump();
  }
}

// Read together: another user name passes when its response matches, the header's uri is taken as
// given, hex must be lower case and the method enters the digest; an auth-int header is checked as
// if it had no qop, while an unknown nonce, a missing response or a scheme other than exact
// "Digest" is refused without a WARN line.
INSTANTIATE_TEST_SUITE_P(
    Vectors, DigestAuthTest,
    ::testing::Values(
        AuthCase{"QopAuth", "GET", header(kUser, kNonce, "/dir/index.html", "6629fae49393a05397450978507c4ef1", kQop),
                 true, false},
        AuthCase{"NoQop", "GET", header(kUser, kNonce, "/dir/index.html", "670fd8c2df070c60b045671b8b24ff02", ""), true,
                 false},
        AuthCase{"OtherUserRightPassword", "GET",
                 header("cpe-0001", kNonce, "/dir/index.html", "903d658e5ba2209b11c36430b8a911ed", kQop), true, false},
        AuthCase{"UriOtherThanRequestPath", "POST", header(kUser, kNonce, "/acs", "85c977546b67f90310b59c91e3a243df", kQop),
                 true, false},
        AuthCase{"WrongPassword", "GET",
                 header("cpe-0001", kNonce, "/dir/index.html", "85d89b70a2e626dd9c044b73abaff493", kQop), false, true,
                 "cpe-0001"},
        AuthCase{"UpperCaseHex", "GET", header(kUser, kNonce, "/dir/index.html", "6629FAE49393A05397450978507C4EF1", kQop),
                 false, true, kUser},
        AuthCase{"MethodIsPartOfTheDigest", "POST",
                 header(kUser, kNonce, "/dir/index.html", "6629fae49393a05397450978507c4ef1", kQop), false, true, kUser},
        AuthCase{"AuthIntResponseFails", "GET",
                 header(kUser, kNonce, "/dir/index.html", "5e6610ecf9ba3017a4870ad48e3ad30b",
                        "qop=auth-int, nc=00000001, cnonce=\"0a4f113b\", "),
                 false, true, kUser},
        AuthCase{"AuthIntIsCheckedAsNoQop", "GET",
                 header(kUser, kNonce, "/dir/index.html", "670fd8c2df070c60b045671b8b24ff02",
                        "qop=auth-int, nc=00000001, cnonce=\"0a4f113b\", "),
                 true, false},
        AuthCase{"UnknownNonceIsSilent", "GET",
                 header(kUser, "0123456789abcdef0123456789abcdef", "/dir/index.html", "6629fae49393a05397450978507c4ef1",
                        kQop),
                 false, false},
        AuthCase{"MissingResponseIsSilent", "GET",
                 "Digest username=\"Mufasa\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\"", false,
                 false},
        AuthCase{"BasicIsSilent", "GET", "Basic TXVmYXNhOkNpcmNsZSBPZiBMaWZl", false, false},
        AuthCase{"SchemeIsCaseSensitive", "GET",
                 "digest" + header(kUser, kNonce, "/dir/index.html", "6629fae49393a05397450978507c4ef1", kQop).substr(6),
                 false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DigestAuth, ChallengeHasFreshRandomNonceAndOpaque) {
  LogCapture logs;
  // With no clock or options, the real random source applies; the realm's quotes go into the
  // challenge unescaped, as the expected form shows.
  DigestAuthenticator a({"ACS \"realm\"", "acs", "secret"});
  auto r1 = a.DigestAuth("POST", "");
  auto r2 = a.DigestAuth("POST", "Basic eDp5");
  ASSERT_FALSE(r1);
  ASSERT_FALSE(r2);
  const char* form = R"(Digest realm="ACS "realm"", qop="auth", nonce="[0-9a-f]{32}", opaque="[0-9a-f]{32}")";
  EXPECT_THAT(r1.challenge.WWWAuthenticate, MatchesRegex(form));
  EXPECT_THAT(r2.challenge.WWWAuthenticate, MatchesRegex(form));
  // Each challenge, including the one answering a Basic header, stores a nonce, hence the count of
  // two.
  EXPECT_NE(parseDigestHeader(r1.challenge.WWWAuthenticate)["nonce"],
            parseDigestHeader(r2.challenge.WWWAuthenticate)["nonce"]);
  EXPECT_EQ(r1.challenge.Status, 401);
  EXPECT_EQ(r1.challenge.Body, "Unauthorized");
  EXPECT_EQ(a.NonceCount(), 2u);
  EXPECT_TRUE(logs.lines().empty());
}

TEST(DigestAuth, DisabledOnlyForEmptyOrExactDisabled) {
  struct Case {
    std::string user;
    bool pass;
  };
  // Only the empty name and the exact "DISABLED" switch authentication off; the check is
  // case-sensitive.
  for (const auto& c : {Case{"", true}, Case{"DISABLED", true}, Case{"disabled", false}, Case{"acs", false}}) {
    DigestAuthenticator a({"realm", c.user, "pw"});
    EXPECT_EQ(a.DigestAuth("POST", "").Authenticated, c.pass) << "user " << c.user;
  }
}

TEST(DigestAuth, ResponseToAnIssuedNonceWorksRepeatedly) {
  DigestAuthenticator a({"acs", "cpe", "pw"});
  auto ch = a.DigestAuth("POST", "");
  std::string nonce = parseDigestHeader(ch.challenge.WWWAuthenticate)["nonce"];
  // ha2 hashes method:uri; the response hashes HA1:nonce:nc:cnonce:qop:HA2 in that order.
  std::string ha1 = md5Hex("cpe:acs:pw"), ha2 = md5Hex("POST:/");
  // A nonce stays valid after use, and nc need not rise: 00000001 is accepted again after
  // 00000002.
  for (const char* nc : {"00000001", "00000002", "00000001"}) {
    std::string resp = md5Hex(ha1 + ":" + nonce + ":" + nc + ":c1:auth:" + ha2);
    std::string h = "Digest username=\"cpe\", nonce=\"" + nonce + "\", uri=\"/\", qop=auth, nc=" + nc +
                    ", cnonce=\"c1\", response=\"" + resp + "\"";
    EXPECT_TRUE(a.DigestAuth("POST", h)) << nc;
  }
}

TEST(DigestAuth, NonceExpiresAtTheCleanupPassAfterItsLifetime) {
  struct Case {
    std::chrono::seconds age;
    bool accepted;
  };
  // A nonce 300 s old survives the cleanup pass and one 301 s old does not, so only an age
  // strictly above the lifetime expires it.
  for (const auto& c : {Case{299s, true}, Case{300s, true}, Case{301s, false}}) {
    ManualClock clock;
    DigestAuthenticator a({kRealm, kUser, kPassword}, clock, pinnedRandom());
    ASSERT_FALSE(a.DigestAuth("GET", ""));
    clock.advance(c.age);
    a.CleanupNonces();
    auto r = a.DigestAuth("GET", header(kUser, kNonce, "/dir/index.html", "6629fae49393a05397450978507c4ef1", kQop));
    EXPECT_EQ(r.Authenticated, c.accepted) << c.age.count() << " s";
  }
}

TEST(DigestAuth, CleanupTaskRunsUntilClose) {
  ManualClock clock;
  DigestAuthOptions o;
  o.CleanupInterval = 5ms;
  DigestAuthenticator a({"r", "u", "p"}, clock, o);
  ASSERT_FALSE(a.DigestAuth("POST", ""));
  clock.advance(301s);
  // Polls for up to about 2 s, leaving the 5 ms background pass time to run.
  for (int i = 0; i < 2000 && a.NonceCount() != 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(a.NonceCount(), 0u);

  a.Close();
  // After Close a new nonce is still issued, but no pass removes it, even after 301 s and six
  // cleanup intervals.
  ASSERT_FALSE(a.DigestAuth("POST", ""));
  clock.advance(301s);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(a.NonceCount(), 1u) << "cleanup ran after Close";
}

}  // namespace
}  // namespace tallow::auth
