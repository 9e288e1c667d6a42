#pragma once
// HTTP Digest authentication (RFC 2617, MD5, qop "auth" or none) of the CPEs' CWMP POSTs,
// with nonces issued and remembered by this instance only.
//
// Free of HTTP library types: the caller passes the method and the first Authorization
// header value and, on refusal, writes the returned challenge as the complete answer.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "common/clock.h"

namespace tallow::auth {

struct DigestAuthConfig {
  std::string Realm;
  std::string Username;  // empty or "DISABLED": authentication is off
  std::string Password;
};

// The 401 answer: exactly this status, one WWW-Authenticate header and this body, no
// other header of the server's own.
struct Challenge {
  int Status = 401;
  std::string WWWAuthenticate;
  std::string Body = "Unauthorized";
};

struct AuthResult {
  bool Authenticated = false;
  Challenge challenge;  // meaningful only when !Authenticated
  explicit operator bool() const { return Authenticated; }
};

struct DigestAuthOptions {
  std::chrono::milliseconds CleanupInterval{std::chrono::seconds(300)};
  std::chrono::seconds NonceLifetime{300};  // a cleanup pass drops nonces older than this
  // Source of nonces and opaque values; randomHex when empty. Tests pin known vectors.
  std::function<std::string(std::size_t)> RandomHex;
};

class DigestAuthenticator {
 public:
  // Starts the nonce cleanup task. `clock` stamps and ages nonces and must outlive this.
  explicit DigestAuthenticator(DigestAuthConfig cfg, const Clock& clock = SystemClock::instance(),
                               DigestAuthOptions opts = {});
  ~DigestAuthenticator();
  DigestAuthenticator(const DigestAuthenticator&) = delete;
  DigestAuthenticator& operator=(const DigestAuthenticator&) = delete;

  // `authorization` is the first Authorization header's value, empty when there is none.
  AuthResult DigestAuth(std::string_view method, std::string_view authorization);

  // One cleanup pass: forgets every nonce issued more than NonceLifetime before now.
  void CleanupNonces();
  std::size_t NonceCount() const;

  // Stops the cleanup task (waiting for it). Idempotent.
  void Close();

 private:
  Challenge sendChallenge();
  bool knownNonce(const std::string& nonce) const;
  void run();

  const DigestAuthConfig cfg_;
  const Clock& clock_;
  const DigestAuthOptions opts_;

  mutable std::shared_mutex noncesMu_;
  std::unordered_map<std::string, Clock::time_point> nonces_;

  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopped_ = false;
  std::thread worker_;
};

// Parameters of a Digest header; a later parameter of the same name wins.
std::map<std::string, std::string> parseDigestHeader(std::string_view header);
// MD5 of s as 32 lower-case hexadecimal characters.
std::string md5Hex(std::string_view s);
// n bytes from the OS's secure random source as 2n lower-case hexadecimal characters.
std::string randomHex(std::size_t n);

}  // namespace tallow::auth
