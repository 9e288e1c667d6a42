/*
 * Tests for the load generator's HTTP digest authentication: MD5 hex digests, the response
 * formula, parsing of WWW-Authenticate challenges and a client that reuses one challenge for many
 * requests. ParseChallenge turns a header into realm, nonce, opaque and whether qop=auth is
 * offered. DigestClient::Accept stores that challenge, and each Authorization call builds a header
 * that ParseDigestParams splits back into a map, so each field can be checked and the response
 * recomputed independently with Md5Hex.
 */
#include <gtest/gtest.h>

#include "digest.h"

namespace tallow::loadgen {
namespace {

TEST(LoadgenDigest, Md5OfKnownTexts) {
  // Fixed inputs with known digests pin the hex encoding: 32 lowercase characters.
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(LoadgenDigest, ResponseMatchesRfc2617Example) {
  // The final true turns qop=auth on, so the count and client nonce enter the hash.
  EXPECT_EQ(DigestResponse("Mufasa", "testrealm@host.com", "Circle Of Life", "GET", "/dir/index.html",
                           "dcd98b7102dd2f0e8b11d0f600bfb0c093", "00000001", "0a4f113b", true),
            "6629fae49393a05397450978507c4ef1");
}

struct ChallengeCase {
  const char* header;
  bool parses;
  const char* realm;
  const char* nonce;
  const char* opaque;
  bool qopAuth;
};

class LoadgenChallenge : public ::testing::TestWithParam<ChallengeCase> {};

TEST_P(LoadgenChallenge, Reads) {
  const auto& c = GetParam();
  auto ch = ParseChallenge(c.header);
  // The parse result must match the case's expectation; fields are compared only when parsing
  // succeeded.
  ASSERT_EQ(ch.has_value(), c.parses) << c.header;
  if (!ch) return;
  EXPECT_EQ(ch->Realm, c.realm);
  EXPECT_EQ(ch->Nonce, c.nonce);
  EXPECT_EQ(ch->Opaque, c.opaque);
  EXPECT_EQ(ch->QopAuth, c.qopAuth);
}

INSTANTIATE_TEST_SUITE_P(
    Headers, LoadgenChallenge,
    ::testing::Values(
        ChallengeCase{R"(Digest realm="vellamo", qop="auth", nonce="0123abcd", opaque="ffee")", true, "vellamo",
                      "0123abcd", "ffee", true},
        // Several qop options, a realm with a comma and a space, and no opaque.
        ChallengeCase{R"(Digest realm="acs, east", nonce="n1", qop="auth-int,auth")", true, "acs, east", "n1", "", true},
        // Only auth-int offered: answered without qop.
        ChallengeCase{R"(Digest realm="r", nonce="n2", qop="auth-int")", true, "r", "n2", "", false},
        ChallengeCase{R"(Digest realm="r", nonce=n3)", true, "r", "n3", "", false},
        ChallengeCase{R"(Basic realm="r")", false, "", "", "", false},
        ChallengeCase{R"(Digest realm="r")", false, "", "", "", false}));

// One challenge serves the whole connection: each request counts the nonce up, and every
// response is computed over the count and client nonce it carries.
TEST(LoadgenDigest, ClientReusesTheNonceWithRisingCount) {
  DigestClient client("cpe-user", "s3cret");
  client.Accept(*ParseChallenge(R"(Digest realm="vellamo", qop="auth", nonce="abcdef0123456789", opaque="0f0f")"));
  std::string lastCnonce;
  // The count is eight digits, starting at 00000001 and rising by one per request on the same
  // nonce.
  for (const char* wantNc : {"00000001", "00000002", "00000003"}) {
    auto p = ParseDigestParams(client.Authorization("POST", "/"));
    ASSERT_TRUE(p.has_value());
    auto& m = *p;
    EXPECT_EQ(m["username"], "cpe-user");
    EXPECT_EQ(m["realm"], "vellamo");
    EXPECT_EQ(m["nonce"], "abcdef0123456789");
    EXPECT_EQ(m["uri"], "/");
    EXPECT_EQ(m["opaque"], "0f0f");
    EXPECT_EQ(m["qop"], "auth");
    EXPECT_EQ(m["nc"], wantNc);
    EXPECT_FALSE(m["cnonce"].empty());
    // Each request carries a fresh client nonce, different from the previous one.
    EXPECT_NE(m["cnonce"], lastCnonce);
    lastCnonce = m["cnonce"];
    // HA1 = MD5(user:realm:password) and HA2 = MD5(method:uri); with qop the response is
    // MD5(HA1:nonce:nc:cnonce:auth:HA2).
    std::string ha1 = Md5Hex("cpe-user:vellamo:s3cret");
    std::string ha2 = Md5Hex("POST:/");
    EXPECT_EQ(m["response"], Md5Hex(ha1 + ":abcdef0123456789:" + wantNc + ":" + m["cnonce"] + ":auth:" + ha2));
  }
  // A new challenge starts the count again.
  client.Accept(*ParseChallenge(R"(Digest realm="vellamo", qop="auth", nonce="fresh")"));
  auto p = ParseDigestParams(client.Authorization("POST", "/"));
  EXPECT_EQ((*p)["nc"], "00000001");
  EXPECT_EQ((*p)["nonce"], "fresh");
  // The new challenge has no opaque, and the old one's is not carried over.
  EXPECT_FALSE(p->contains("opaque"));
}

TEST(LoadgenDigest, WithoutQopTheResponseOmitsCountAndClientNonce) {
  DigestClient client("u", "p");
  client.Accept(*ParseChallenge(R"(Digest realm="r", nonce="n")"));
  auto p = ParseDigestParams(client.Authorization("POST", "/acs"));
  ASSERT_TRUE(p.has_value());
  EXPECT_FALSE(p->contains("qop"));
  EXPECT_FALSE(p->contains("nc"));
  // Without qop the response is MD5(HA1:nonce:HA2).
  EXPECT_EQ((*p)["response"], Md5Hex(Md5Hex("u:r:p") + ":n:" + Md5Hex("POST:/acs")));
}

}  // namespace
}  // namespace tallow::loadgen
