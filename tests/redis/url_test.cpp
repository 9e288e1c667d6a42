/*
 * Table-driven tests of ParseUrl, plus Url::Redacted. Each case either gives the fields expected
 * from a successful parse or the exact error message. Every error is also checked to hold no
 * password text.
 */
#include "redis/url.h"

#include <gtest/gtest.h>

namespace tallow::redis {
namespace {

// A case either parses (ok) into want, which is compared field by field, or fails with exactly the
// text in error. want and error default to empty, so failing cases only give the message.
struct UrlCase {
  const char* name;
  const char* url;
  bool ok;
  Url want{};
  const char* error = "";
};

class ParseUrlTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(ParseUrlTest, Parses) {
  const auto& c = GetParam();
  auto got = ParseUrl(c.url);
  // On a mismatch the message shows the redacted URL or the error, so a failing run never prints
  // the case's password.
  ASSERT_EQ(got.has_value(), c.ok) << (got ? got->Redacted() : got.error().message);
  if (c.ok) {
    EXPECT_EQ(got->Host, c.want.Host);
    EXPECT_EQ(got->Port, c.want.Port);
    EXPECT_EQ(got->Username, c.want.Username);
    EXPECT_EQ(got->Password, c.want.Password);
    EXPECT_EQ(got->DB, c.want.DB);
  } else {
    EXPECT_EQ(got.error().message, c.error);
    // Cases such as OtherScheme and BadDb put "s3cret" in URLs that fail to parse, so this check
    // shows that the error text is built without the credentials.
    EXPECT_EQ(got.error().message.find("s3cret"), std::string::npos) << "password leaked into the error";
  }
}

// Successful cases show the defaults: port 6379, database 0, host "localhost" when empty, and
// database 0 for a lone "/". They also show percent-decoding of the password, a scheme matched
// without regard to case, and IPv6 brackets stripped from Host. Failing cases pin each error
// message word for word.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseUrlTest,
    ::testing::Values(
        UrlCase{"HostPortDb", "redis://127.0.0.1:37503/1", true, {"127.0.0.1", 37503, "", "", 1}},
        UrlCase{"Defaults", "redis://cache", true, {"cache", 6379, "", "", 0}},
        UrlCase{"EmptyHostIsLocalhost", "redis://:6380", true, {"localhost", 6380, "", "", 0}},
        UrlCase{"SlashOnlyIsDbZero", "redis://h/", true, {"h", 6379, "", "", 0}},
        UrlCase{"PasswordOnly", "redis://:s3cret@h:1/2", true, {"h", 1, "", "s3cret", 2}},
        UrlCase{"UserAndPassword", "redis://acs:s3cret@h/3", true, {"h", 6379, "acs", "s3cret", 3}},
        UrlCase{"PercentEncodedPassword", "redis://:p%40ss%3Aw@h", true, {"h", 6379, "", "p@ss:w", 0}},
        UrlCase{"SchemeCaseInsensitive", "REDIS://h:7/4", true, {"h", 7, "", "", 4}},
        UrlCase{"Ipv6", "redis://[::1]:6379/0", true, {"::1", 6379, "", "", 0}},
        UrlCase{"OtherScheme", "http://:s3cret@h:6379", false, {}, "redis: invalid URL scheme \"http\": expected redis://"},
        UrlCase{"Tls", "rediss://h", false, {}, "redis: invalid URL scheme \"rediss\": TLS is not supported"},
        UrlCase{"BadDb", "redis://:s3cret@h/x", false, {}, "redis: invalid database number: \"x\""},
        UrlCase{"NegativeDb", "redis://h/-1", false, {}, "redis: invalid database number: \"-1\""},
        UrlCase{"ExtraPath", "redis://h/1/2", false, {}, "redis: invalid URL path: /1/2"},
        UrlCase{"BadPort", "redis://h:99999", false, {}, "redis: invalid port \"99999\""},
        UrlCase{"EmptyPort", "redis://h:/1", false, {}, "redis: invalid port \"\""},
        UrlCase{"Query", "redis://h/1?dial_timeout=3", false, {}, "redis: invalid URL: query parameters are not supported"},
        UrlCase{"NoAuthority", "redis:h", false, {}, "redis: invalid URL: missing host"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParseUrl, GarbageIsAnError) {
  // Inputs that are empty, have no scheme, or hold a space in the host all fail, and every message
  // keeps the "redis: " prefix.
  for (const char* u : {"", "not a url", "127.0.0.1:6379", "redis://h h"}) {
    auto got = ParseUrl(u);
    ASSERT_FALSE(got) << u;
    EXPECT_TRUE(got.error().message.starts_with("redis: ")) << got.error().message;
  }
}

TEST(Url, RedactedLeavesOutCredentials) {
  // Redacted drops user and password and keeps host, port and database. An IPv6 host gets its
  // brackets back so that the port stays separate.
  Url u{"h", 1, "acs", "s3cret", 2};
  EXPECT_EQ(u.Redacted(), "h:1/2");
  EXPECT_EQ((Url{"::1", 6379, "", "", 0}).Redacted(), "[::1]:6379/0");
}

}  // namespace
}  // namespace tallow::redis
