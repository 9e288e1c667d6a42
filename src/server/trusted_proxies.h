#pragma once
// The peers whose X-Forwarded-For header is believed. The client address picks the session
// that a cookie-less POST joins, so a header from any other peer could steer a CPE into
// another CPE's session; it is only honoured from the load balancers named here.
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tallow::server {

class TrustedProxies {
 public:
  TrustedProxies() = default;
  // A comma-separated list of addresses or CIDR networks ("10.0.0.0/8, 192.0.2.7, ::1");
  // "*" trusts every peer. Empty trusts none.
  static Result<TrustedProxies> Parse(std::string_view list);
  // `peerHost` as the connection shows it (an IPv6 host in brackets or not).
  bool trusts(std::string_view peerHost) const;
  bool empty() const { return !all_ && nets_.empty(); }

 private:
  struct Net {
    bool v6 = false;
    unsigned char bytes[16] = {};
    unsigned prefix = 0;
  };
  bool all_ = false;
  std::vector<Net> nets_;
};

}  // namespace tallow::server
