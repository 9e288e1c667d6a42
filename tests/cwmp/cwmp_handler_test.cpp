/*
 * Table-driven checks of the CWMP handler's request helpers: finding the session cookie by exact
 * name, taking the host part of a peer address, taking the first X-Forwarded-For entry, and
 * parsing a trusted-proxy list written as comma-separated addresses and CIDR networks, an empty
 * list or "*".
 */
#include <gtest/gtest.h>

#include "server/cwmp_handler.h"
#include "server/trusted_proxies.h"

namespace tallow::server {
namespace {

// The cases pin exact, case-sensitive name matching. A longer or differently cased name is not the
// session cookie, an empty value comes back empty, and when the name repeats the first value wins.
TEST(ParseCookie, FindsTheSessionCookieOnly) {
  struct Case {
    const char* header;
    const char* want;
  } cases[] = {
      {"session=abc", "abc"},
      {"a=1; session=abc; b=2", "abc"},
      {"a=1;session=abc", "abc"},
      {"a=1;   session=abc", "abc"},
      {"session=", ""},
      {"session=;x=1", ""},
      {"xsession=abc", ""},
      {"Session=abc", ""},
      {"session=first; session=second", "first"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(parseCookie(c.header), c.want) << c.header;
}

TEST(ClientAddress, PeerHostAndForwardedFor) {
  EXPECT_EQ(peerHost("192.0.2.1:40000"), "192.0.2.1");
  EXPECT_EQ(peerHost("[::1]:40000"), "[::1]");
  EXPECT_EQ(peerHost("unix"), "unix");
  EXPECT_EQ(firstForwardedFor("203.0.113.7, 10.0.0.1"), "203.0.113.7");
  EXPECT_EQ(firstForwardedFor("  203.0.113.7  "), "203.0.113.7");
  EXPECT_EQ(firstForwardedFor("   "), "");
  // An empty first entry, such as one before a leading comma, yields empty text rather than
  // falling through to the next entry.
  EXPECT_EQ(firstForwardedFor(",203.0.113.7"), "");
}

TEST(TrustedProxies, MatchesAddressesAndNetworks) {
  auto tp = TrustedProxies::Parse("10.0.0.0/8, 192.0.2.7, 2001:db8::/32");
  ASSERT_TRUE(tp) << tp.error().message;
  struct Case {
    const char* peer;
    bool want;
  } cases[] = {
      {"10.1.2.3", true},   {"11.0.0.1", false},     {"192.0.2.7", true},          {"192.0.2.8", false},
      {"[2001:db8::5]", true}, {"2001:db9::1", false}, {"::ffff:10.9.9.9", true}, {"not-an-ip", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tp->trusts(c.peer), c.want) << c.peer;

  auto none = TrustedProxies::Parse("");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->trusts("127.0.0.1"));
  auto all = TrustedProxies::Parse("*");
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->trusts("198.51.100.1"));

  // Each case breaks a different rule: a prefix over 32, an octet over 255, a non-numeric prefix,
  // and a host name where an address is required.
  for (const char* bad : {"10.0.0.0/33", "300.1.1.1", "10.0.0.0/x", "host.example"}) {
    EXPECT_FALSE(TrustedProxies::Parse(bad)) << bad;
  }
}

}  // namespace
}  // namespace tallow::server
