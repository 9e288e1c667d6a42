#include "redis/url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <charconv>
#include <string>

namespace tallow::redis {
namespace {

bool parseInt(std::string_view s, int& out) {
  if (s.empty()) return false;
  // from_chars accepts a leading '-', so "-1" parses here and is rejected by the callers' range
  // checks; trailing text or overflow fails.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

std::string Url::Redacted() const {
  // An IPv6 host contains ':', so it is bracketed: host "::1", port 6379 and DB 2 give
  // "[::1]:6379/2".
  std::string h = Host.find(':') != std::string::npos ? "[" + Host + "]" : Host;
  return h + ":" + std::to_string(Port) + "/" + std::to_string(DB);
}

Result<Url> ParseUrl(std::string_view text) {
  auto parsed = boost::urls::parse_uri(boost::core::string_view(text.data(), text.size()));
  if (!parsed) return fail("redis: invalid URL: " + parsed.error().message());
  const boost::urls::url_view& u = *parsed;

  std::string scheme(u.scheme());
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "rediss") return fail("redis: invalid URL scheme \"rediss\": TLS is not supported");
  if (scheme != "redis") return fail("redis: invalid URL scheme \"" + std::string(u.scheme()) + "\": expected redis://");
  if (!u.has_authority()) return fail("redis: invalid URL: missing host");
  if (u.has_query()) return fail("redis: invalid URL: query parameters are not supported");
  if (u.has_fragment()) return fail("redis: invalid URL: fragment is not allowed");

  Url out;
  if (u.has_userinfo()) {
    out.Username = std::string(u.user());
    if (u.has_password()) out.Password = std::string(u.password());
  }

  std::string host(u.host_address());
  if (!host.empty()) out.Host = std::move(host);

  if (u.has_port()) {
    int port = 0;
    if (!parseInt(std::string_view(u.port().data(), u.port().size()), port) || port < 1 || port > 65535)
      return fail("redis: invalid port \"" + std::string(u.port()) + "\"");
    out.Port = port;
  }

  std::string path(u.path());
  // No path or a lone "/" keeps DB 0, and "/3" selects 3; "/3/x", "/-1" and "/abc" are errors.
  if (!path.empty() && path != "/") {
    std::string_view db(path);
    db.remove_prefix(1);
    if (db.find('/') != std::string_view::npos) return fail("redis: invalid URL path: " + path);
    int n = 0;
    if (!parseInt(db, n) || n < 0) return fail("redis: invalid database number: \"" + std::string(db) + "\"");
    out.DB = n;
  }
  return out;
}

}  // namespace tallow::redis
