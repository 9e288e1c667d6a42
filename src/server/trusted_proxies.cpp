/*
 * Decides whether a connecting peer's address falls inside a configured list of trusted addresses
 * and networks. Parse splits the comma-separated list, turns each entry into a 16-byte address
 * with a family flag and a prefix length, and fails on the first bad entry. trusts parses the peer
 * the same way and compares it, prefix bit by prefix bit, against each entry of its own family.
 */
#include "server/trusted_proxies.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace tallow::server {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Parses an address into 16 bytes (IPv4 as the first 4); false when it is none.
bool parseAddr(std::string_view text, bool& v6, unsigned char out[16]) {
  // A bracketed IPv6 host such as "[::1]" is unwrapped first, so both connection forms of a peer
  // parse alike.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  std::string s(text);
  std::memset(out, 0, 16);
  if (inet_pton(AF_INET, s.c_str(), out) == 1) {
    v6 = false;
    return true;
  }
  if (inet_pton(AF_INET6, s.c_str(), out) == 1) {
    // An IPv4-mapped IPv6 peer (::ffff:a.b.c.d) is matched as IPv4.
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(out, mapped, 12) == 0) {
      std::memmove(out, out + 12, 4);
      std::memset(out + 4, 0, 12);
      v6 = false;
      return true;
    }
    v6 = true;
    return true;
  }
  return false;
}

}  // namespace

Result<TrustedProxies> TrustedProxies::Parse(std::string_view list) {
  TrustedProxies tp;
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view item = trim(list.substr(0, comma));
    // Without a comma the whole remainder was this item, so the loop ends after it; empty items
    // such as those in "a,,b" are skipped.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (item.empty()) continue;
    if (item == "*") {
      // "*" does not stop the loop, so a later invalid entry still makes the whole list fail.
      tp.all_ = true;
      continue;
    }
    Net n;
    std::string_view addr = item;
    auto slash = item.find('/');
    if (slash != std::string_view::npos) addr = item.substr(0, slash);
    if (!parseAddr(addr, n.v6, n.bytes)) return fail("invalid trusted proxy \"" + std::string(item) + "\"");
    unsigned maxPrefix = n.v6 ? 128 : 32;
    // An entry without "/n" is one host: 32 bits for IPv4, 128 for IPv6.
    n.prefix = maxPrefix;
    if (slash != std::string_view::npos) {
      std::string_view p = item.substr(slash + 1);
      unsigned v = 0;
      auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
      if (ec != std::errc() || ptr != p.data() + p.size() || v > maxPrefix) {
        return fail("invalid trusted proxy \"" + std::string(item) + "\"");
      }
      n.prefix = v;
    }
    tp.nets_.push_back(n);
  }
  return tp;
}

bool TrustedProxies::trusts(std::string_view peerHost) const {
  if (all_) return true;
  if (nets_.empty()) return false;
  bool v6 = false;
  unsigned char a[16];
  if (!parseAddr(peerHost, v6, a)) return false;
  for (const Net& n : nets_) {
    if (n.v6 != v6) continue;
    // For a /20 entry, full = 2 and rest = 4: two whole bytes are compared, then the top 4 bits of
    // the third byte. A /0 entry matches every peer of its family.
    unsigned full = n.prefix / 8, rest = n.prefix % 8;
    if (std::memcmp(a, n.bytes, full) != 0) continue;
    if (rest != 0) {
      // rest is 1..7 here, so the mask keeps the top rest bits: rest 4 gives 0xf0.
      unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
      if ((a[full] & mask) != (n.bytes[full] & mask)) continue;
    }
    return true;
  }
  return false;
}

}  // namespace tallow::server
