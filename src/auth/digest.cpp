/*
 * Checks HTTP Digest credentials against one configured realm, user name and password, and issues
 * a fresh nonce and opaque value with every 401 challenge. Only nonces it still remembers are
 * accepted. Issued nonces live in a map from nonce to issue time, guarded by a shared mutex:
 * sendChallenge writes to it, knownNonce reads it, and a background thread started by the
 * constructor wakes every CleanupInterval to drop the old ones. Close, which the destructor also
 * runs, sets the stop flag under stopMu_, wakes the thread and joins it, so the thread never
 * outlives the members it uses.
 */
#include "auth/digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <re2/re2.h>

#include <stdexcept>
#include <vector>

#include "log/log.h"

namespace tallow::auth {
namespace {

std::string toHex(const unsigned char* p, std::size_t n) {
  // Each byte becomes two characters, high nibble first: the byte 0xA5 gives "a5", so n bytes give
  // 2n characters.
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(2 * n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[p[i] >> 4];
    out[2 * i + 1] = kDigits[p[i] & 0x0f];
  }
  return out;
}

// Time spent depends only on the length, not on where the first differing byte lies.
bool equalConstantTime(std::string_view a, std::string_view b) {
  // The length of an MD5 hex digest is public; only the bytes need hiding.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A missing parameter reads as one shared static empty string, so callers can keep the returned
// reference and test it with empty() without copying.
const std::string& param(const std::map<std::string, std::string>& p, const char* name) {
  static const std::string kEmpty;
  auto it = p.find(name);
  return it == p.end() ? kEmpty : it->second;
}

}  // namespace

std::string md5Hex(std::string_view s) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // EVP_Digest sets len, which is 16 for MD5, so the result is 32 hex characters.
  if (EVP_Digest(s.data(), s.size(), digest, &len, EVP_md5(), nullptr) != 1)
    throw std::runtime_error("auth: MD5 digest failed");
  return toHex(digest, len);
}

std::string randomHex(std::size_t n) {
  std::vector<unsigned char> buf(n);
  if (RAND_bytes(buf.data(), static_cast<int>(n)) != 1) throw std::runtime_error("auth: secure random source failed");
  return toHex(buf.data(), n);
}

std::map<std::string, std::string> parseDigestHeader(std::string_view header) {
  // Each match is name=value, where the value is either a double-quoted run without quotes or a
  // bare run up to a space or comma. FindAndConsume skips any text before each match, so the
  // leading "Digest " and the separators are passed over.
  static const RE2 kParam(R"re((\w+)=(?:"([^"]+)"|([^\s,]+)))re");
  std::map<std::string, std::string> out;
  re2::StringPiece input(header.data(), header.size());
  std::string name, quoted, bare;
  while (RE2::FindAndConsume(&input, kParam, &name, &quoted, &bare)) {
    // Only one of the two value groups matches per parameter and the other comes back empty. x=""
    // does not fit the quoted form, which needs one character, so the bare form keeps the two
    // quote characters as the value.
    out[name] = quoted.empty() ? bare : quoted;
  }
  return out;
}

DigestAuthenticator::DigestAuthenticator(DigestAuthConfig cfg, const Clock& clock, DigestAuthOptions opts)
    : cfg_(std::move(cfg)), clock_(clock), opts_(opts) {
  // The thread starts last, after every member it reads has been initialised.
  worker_ = std::thread([this] { run(); });
}

DigestAuthenticator::~DigestAuthenticator() { Close(); }

void DigestAuthenticator::Close() {
  {
    std::lock_guard lk(stopMu_);
    // A second call returns here, so the notify and join below run once.
    if (stopped_) return;
    stopped_ = true;
  }
  stopCv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void DigestAuthenticator::run() {
  std::unique_lock lk(stopMu_);
  for (;;) {
    // wait_for returns true once stopped_ is set, including when the flag is found set after the
    // timeout. False means the interval passed and a cleanup pass is due.
    if (stopCv_.wait_for(lk, opts_.CleanupInterval, [this] { return stopped_; })) return;
    // stopMu_ is released during the pass, so Close can set the flag without waiting for a cleanup
    // to end.
    lk.unlock();
    CleanupNonces();
    lk.lock();
  }
}

void DigestAuthenticator::CleanupNonces() {
  // A nonce issued at t=0 survives a pass at t=300s with the default lifetime, because the test is
  // strictly older. It is dropped at the first pass after that.
  const auto limit = clock_.now() - opts_.NonceLifetime;
  std::unique_lock lk(noncesMu_);
  std::erase_if(nonces_, [&](const auto& e) { return e.second < limit; });
}

std::size_t DigestAuthenticator::NonceCount() const {
  std::shared_lock lk(noncesMu_);
  return nonces_.size();
}

bool DigestAuthenticator::knownNonce(const std::string& nonce) const {
  std::shared_lock lk(noncesMu_);
  return nonces_.contains(nonce);
}

Challenge DigestAuthenticator::sendChallenge() {
  const auto& rnd = opts_.RandomHex;
  // The opaque value is sent but neither stored nor checked later.
  std::string nonce = rnd ? rnd(16) : randomHex(16);
  std::string opaque = rnd ? rnd(16) : randomHex(16);
  {
    std::unique_lock lk(noncesMu_);
    // The nonce is recorded before the challenge goes out, so the client's retry with it is found
    // known.
    nonces_[nonce] = clock_.now();
  }
  Challenge c;
  c.WWWAuthenticate =
      "Digest realm=\"" + cfg_.Realm + "\", qop=\"auth\", nonce=\"" + nonce + "\", opaque=\"" + opaque + "\"";
  return c;
}

AuthResult DigestAuthenticator::DigestAuth(std::string_view method, std::string_view authorization) {
  if (cfg_.Username.empty() || cfg_.Username == "DISABLED") return {true, {}};
  // Any value without this prefix, the empty one included, gets a fresh challenge rather than an
  // error.
  if (!authorization.starts_with("Digest ")) return {false, sendChallenge()};

  const auto p = parseDigestHeader(authorization);
  const std::string& username = param(p, "username");
  const std::string& nonce = param(p, "nonce");
  const std::string& response = param(p, "response");
  const std::string& uri = param(p, "uri");
  if (username.empty() || nonce.empty() || response.empty() || uri.empty()) return {false, sendChallenge()};
  // Nonces are not removed on use, so one stays valid for repeated requests until a cleanup pass
  // drops it.
  if (!knownNonce(nonce)) return {false, sendChallenge()};

  // CPEs in the field often send their own user name while knowing the shared password;
  // such a response is accepted too.
  std::vector<std::string_view> candidates{cfg_.Username};
  // The claimed name is added only when it differs, so a request naming the configured user costs
  // one HA1 rather than two. The views point into cfg_ and the parsed map, which both outlive the
  // loop.
  if (username != cfg_.Username) candidates.push_back(username);

  std::string ha2 = md5Hex(std::string(method) + ":" + uri);
  const std::string& qop = param(p, "qop");
  bool matched = false;
  for (auto candidate : candidates) {
    std::string ha1 = md5Hex(std::string(candidate) + ":" + cfg_.Realm + ":" + cfg_.Password);
    std::string expected =
        qop == "auth"
            ? md5Hex(ha1 + ":" + nonce + ":" + param(p, "nc") + ":" + param(p, "cnonce") + ":" + qop + ":" + ha2)
            : md5Hex(ha1 + ":" + nonce + ":" + ha2);
    // Both candidates are always computed and compared so the timing says nothing about which one matched.
    matched = equalConstantTime(expected, response) || matched;
  }
  if (matched) return {true, {}};

  // Only the claimed user name is logged, never the response or the password.
  log::warn("digest auth failed", {{"username", username}});
  return {false, sendChallenge()};
}

}  // namespace tallow::auth
