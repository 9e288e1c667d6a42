#pragma once
// The CPE side of HTTP digest authentication (RFC 2617, MD5): read the server's challenge,
// answer it, and reuse its nonce for the following requests of the same connection with an
// incrementing nonce count, as CPEs do.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tallow::loadgen {

std::string Md5Hex(std::string_view s);

// Parameters of a WWW-Authenticate or Authorization header ("Digest a=\"b\", c=d"). Nullopt
// when the header is not a digest header.
std::optional<std::map<std::string, std::string>> ParseDigestParams(std::string_view header);

struct DigestChallenge {
  std::string Realm;
  std::string Nonce;
  std::string Opaque;
  bool QopAuth = false;  // the server offered qop "auth"
};

std::optional<DigestChallenge> ParseChallenge(std::string_view wwwAuthenticate);

// The response value: with qop "auth" MD5(HA1:nonce:nc:cnonce:auth:HA2), without it
// MD5(HA1:nonce:HA2); HA1 = MD5(user:realm:password), HA2 = MD5(method:uri).
std::string DigestResponse(std::string_view user, std::string_view realm, std::string_view password,
                           std::string_view method, std::string_view uri, std::string_view nonce,
                           std::string_view nc, std::string_view cnonce, bool qopAuth);

// The digest state of one connection: the last challenge and the nonce count.
class DigestClient {
 public:
  DigestClient(std::string user, std::string password) : user_(std::move(user)), password_(std::move(password)) {}
  void Accept(DigestChallenge c) {
    challenge_ = std::move(c);
    nc_ = 0;
  }
  bool HasChallenge() const { return challenge_.has_value(); }
  void Reset() { challenge_.reset(); }
  // The Authorization header for the next request; counts the nonce use.
  std::string Authorization(std::string_view method, std::string_view uri);

 private:
  std::string user_, password_;
  std::optional<DigestChallenge> challenge_;
  std::uint32_t nc_ = 0;
  std::uint64_t cnonceSeq_ = 0;
};

}  // namespace tallow::loadgen
