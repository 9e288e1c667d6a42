#pragma once
// The server side of a CWMP session: one call per POST, from the admission limit and
// authentication through the Inform, the CPE's answers and the queued RPCs to the end of
// the session. Runs on a worker thread; it blocks on PostgreSQL and Redis.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "server/http.h"
#include "server/server.h"
#include "server/trusted_proxies.h"
#include "session/context.h"
#include "soap/message.h"

namespace tallow::session {
class Manager;
}
namespace tallow::auth {
class DigestAuthenticator;
}

namespace tallow::server {

inline constexpr std::int64_t kMaxRpcsPerSession = 256;

class CwmpHandler {
 public:
  // The counters, the session manager, the authenticator and the background runner come
  // from the route record `h`; it must outlive the handler.
  CwmpHandler(handler& h, TrustedProxies proxies);

  // "POST /".
  Response handle(Request& req);

  // Installs the handler as the server's CWMP route.
  static void Install(Server& server, std::shared_ptr<CwmpHandler> cwmp);

 private:
  Response handleInform(Response& w, const session::SessionPtr& sess, const soap::CwmpMessage& msg);
  Response handleEmptyPost(Response& w, const session::SessionPtr& sess);
  Response sendNextOrEnd(Response& w, const session::SessionPtr& sess);
  Response endSession(Response& w, const session::SessionPtr& sess);
  Response sendRpc(Response& w, const session::SessionPtr& sess);
  void flushParameters(session::SessionContext& sess);
  void trySaveSnapshot(const session::SessionContext& sess);
  std::string extractClientIP(const Request& req) const;

  handler& h_;
  const config::Config& cfg_;
  session::Manager& sessions_;
  auth::DigestAuthenticator& auth_;
  TrustedProxies proxies_;
};

// The session id of a Cookie header value, or empty.
std::string parseCookie(std::string_view cookieHeader);

// The address part of a peer "host:port" (brackets of an IPv6 peer kept).
std::string peerHost(std::string_view remoteAddr);

// The first entry of an X-Forwarded-For value, trimmed; empty when there is none.
std::string firstForwardedFor(std::string_view xff);

}  // namespace tallow::server
