#pragma once
// Redis URLs of the form redis://[user[:password]@]host[:port][/db].
#include <string>
#include <string_view>

#include "common/error.h"

namespace tallow::redis {

struct Url {
  std::string Host = "localhost";
  int Port = 6379;
  std::string Username;  // empty: AUTH with the password alone (pre-ACL servers)
  std::string Password;  // empty: no AUTH
  int DB = 0;

  // host:port/db with the credentials left out; the only form fit for logs and errors.
  std::string Redacted() const;
};

// Parses a Redis URL. Anything that is not of the form above (other schemes, a query,
// a fragment, extra path segments, a bad port or database number) is an error whose text
// says what is wrong; the text never contains the password.
Result<Url> ParseUrl(std::string_view url);

}  // namespace tallow::redis
