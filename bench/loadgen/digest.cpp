/*
 * Computes the CPE side of MD5 HTTP digest authentication. Header text is split into name/value
 * pairs, a challenge is taken from them, and DigestClient signs each request with the stored
 * challenge and a rising nonce count. Accept must precede Authorization and resets the count to
 * zero.
 */
#include "digest.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include <random>

namespace tallow::loadgen {

// Lowercase hex of the MD5 from OpenSSL's EVP interface. The 16-byte digest gives 32 characters.
std::string Md5Hex(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), md, &len, EVP_md5(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out(len * 2, '0');
  for (unsigned i = 0; i < len; ++i) {
    out[2 * i] = hex[md[i] >> 4];
    out[2 * i + 1] = hex[md[i] & 0xf];
  }
  return out;
}

// Leading spaces are ignored and the "Digest " scheme is matched case-sensitively. Quoted values
// drop backslash escapes, and bare values end at a comma or space. A repeated name keeps its last
// value. For example `Digest realm="a b", qop=auth` gives realm "a b" and qop "auth".
std::optional<std::map<std::string, std::string>> ParseDigestParams(std::string_view h) {
  while (!h.empty() && h.front() == ' ') h.remove_prefix(1);
  if (h.size() < 7 || h.substr(0, 7) != "Digest ") return std::nullopt;
  h.remove_prefix(7);
  std::map<std::string, std::string> out;
  std::size_t i = 0;
  auto skip = [&] {
    while (i < h.size() && (h[i] == ' ' || h[i] == ',' || h[i] == '\t')) ++i;
  };
  for (skip(); i < h.size(); skip()) {
    auto eq = h.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string name(h.substr(i, eq - i));
    while (!name.empty() && name.back() == ' ') name.pop_back();
    i = eq + 1;
    std::string value;
    if (i < h.size() && h[i] == '"') {
      ++i;
      while (i < h.size() && h[i] != '"') {
        if (h[i] == '\\' && i + 1 < h.size()) ++i;
        value += h[i++];
      }
      // Steps past the closing quote; an unterminated quote takes the rest of the header.
      ++i;
    } else {
      while (i < h.size() && h[i] != ',' && h[i] != ' ') value += h[i++];
    }
    out[std::move(name)] = std::move(value);
  }
  return out;
}

std::optional<DigestChallenge> ParseChallenge(std::string_view header) {
  auto p = ParseDigestParams(header);
  // A challenge without nonce is rejected. A missing realm, opaque or qop reads as empty, because
  // operator[] inserts an empty value.
  if (!p || !p->contains("nonce")) return std::nullopt;
  DigestChallenge c;
  c.Realm = (*p)["realm"];
  c.Nonce = (*p)["nonce"];
  c.Opaque = (*p)["opaque"];
  // qop may list several options ("auth,auth-int").
  std::string_view qop = (*p)["qop"];
  // Trims each comma-separated token. Only an exact "auth" sets QopAuth, so "auth-int" alone
  // leaves it false.
  for (std::size_t pos = 0; pos <= qop.size();) {
    auto comma = qop.find(',', pos);
    auto tok = qop.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    while (!tok.empty() && tok.front() == ' ') tok.remove_prefix(1);
    while (!tok.empty() && tok.back() == ' ') tok.remove_suffix(1);
    if (tok == "auth") c.QopAuth = true;
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return c;
}

std::string DigestResponse(std::string_view user, std::string_view realm, std::string_view password,
                           std::string_view method, std::string_view uri, std::string_view nonce,
                           std::string_view nc, std::string_view cnonce, bool qopAuth) {
  std::string ha1 = Md5Hex(fmt::format("{}:{}:{}", user, realm, password));
  std::string ha2 = Md5Hex(fmt::format("{}:{}", method, uri));
  if (qopAuth) return Md5Hex(fmt::format("{}:{}:{}:{}:auth:{}", ha1, nonce, nc, cnonce, ha2));
  return Md5Hex(fmt::format("{}:{}:{}", ha1, nonce, ha2));
}

// Requires a stored challenge. nc is 8 hex digits starting at 00000001 after each Accept. cnonce
// xors a per-thread 64-bit generator with a per-client counter.
std::string DigestClient::Authorization(std::string_view method, std::string_view uri) {
  const DigestChallenge& c = *challenge_;
  ++nc_;
  std::string nc = fmt::format("{:08x}", nc_);
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string cnonce = fmt::format("{:016x}", rng() ^ ++cnonceSeq_);
  std::string resp = DigestResponse(user_, c.Realm, password_, method, uri, c.Nonce, nc, cnonce, c.QopAuth);
  std::string h = fmt::format("Digest username=\"{}\", realm=\"{}\", nonce=\"{}\", uri=\"{}\", algorithm=MD5, response=\"{}\"",
                              user_, c.Realm, c.Nonce, uri, resp);
  // opaque is echoed only when the server sent one, and qop, nc and cnonce only under qop auth,
  // matching how the response was computed.
  if (!c.Opaque.empty()) h += fmt::format(", opaque=\"{}\"", c.Opaque);
  if (c.QopAuth) h += fmt::format(", qop=auth, nc={}, cnonce=\"{}\"", nc, cnonce);
  return h;
}

}  // namespace tallow::loadgen
