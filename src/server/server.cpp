/*
 * Builds the handler record and the route table and wires them into HttpServer, whose dispatcher
 * applies pathRewriter before Router::match. A CWMP request counts as in progress from queueing
 * until its handler returns. The health route reports those counters as JSON. Routes and hooks are
 * set before serving, while the counters change concurrently.
 */
#include "server/server.h"

#include <fmt/format.h>

namespace tallow::server {

// Doubled braces print literal ones, so (2,0,5,10) gives
// {"concurrent":2,"dropped":0,"sessions":5,"status":"ok","total":10} and a newline.
std::string healthBody(std::int64_t concurrent, std::int64_t dropped, std::int64_t sessions, std::int64_t total) {
  return fmt::format("{{\"concurrent\":{},\"dropped\":{},\"sessions\":{},\"status\":\"ok\",\"total\":{}}}\n", concurrent,
                     dropped, sessions, total);
}

void handler::countCWMP(Request& r) {
  // Called once on the I/O thread via onQueued and again in handleCWMP. The flag keeps the second
  // call from counting twice, and a request served without queueing is still counted.
  if (r.counted) return;
  concurrentRequests.fetch_add(1, std::memory_order_relaxed);
  totalRequests.fetch_add(1, std::memory_order_relaxed);
  r.counted = true;
}

Response handler::handleCWMP(Request& r) {
  countCWMP(r);
  // Decrements on every exit from handleCWMP, including an exception thrown by the hook.
  struct Done {
    std::atomic<std::int64_t>& c;
    ~Done() { c.fetch_sub(1, std::memory_order_relaxed); }
  } done{concurrentRequests};
  if (cwmp) return cwmp(*this, r);
  return emptyResponse(501);
}

Response handler::handleSpeedtest(Request& r) {
  if (speedtest) return speedtest(*this, r);
  return emptyResponse(501);
}

Response handler::handleFirmwareDownload(Request& r) {
  if (firmware) return firmware(*this, r);
  return emptyResponse(501);
}

Response handler::handleHealth(Request&) {
  // Each counter is loaded separately, so the report is not one consistent snapshot. An unset
  // session hook reads as 0.
  std::int64_t sessions = activeSessions ? activeSessions() : 0;
  Response res;
  res.set("Content-Type", "application/json");
  res.body = healthBody(concurrentRequests.load(), droppedRequests.load(), sessions, totalRequests.load());
  return res;
}

// Members initialize in declaration order (h_, router_, rewriter_, http_), so rewriter_ points at
// a constructed router_ before http_ takes the dispatcher.
Server::Server(const config::Config& cfg, session::Manager* sessMgr, auth::DigestAuthenticator* auth, ServerOptions opts)
    : h_(cfg, sessMgr, auth),
      rewriter_{&router_},
      http_(std::move(opts), [this](Request& r) { return rewriter_.match(r); }) {
  router_.handle("POST /", [this](Request& r) { return h_.handleCWMP(r); },
                 RouteOptions{.bodyLimit = kMaxCwmpBody, .blocking = true,
                              .onQueued = [this](Request& r) { h_.countCWMP(r); }});
  // Health runs on the I/O thread, so the activeSessions hook it calls must not block.
  router_.handle("GET /health", [this](Request& r) { return h_.handleHealth(r); },
                 RouteOptions{.bodyLimit = std::nullopt, .blocking = false, .onQueued = {}});
  router_.handle("GET /speedtest/", [this](Request& r) { return h_.handleSpeedtest(r); },
                 RouteOptions{.bodyLimit = std::nullopt, .blocking = true, .onQueued = {}});
  router_.handle("GET /firmware/", [this](Request& r) { return h_.handleFirmwareDownload(r); },
                 RouteOptions{.bodyLimit = std::nullopt, .blocking = true, .onQueued = {}});
  h_.background = [this](std::function<void()> work) { http_.post(std::move(work)); };
}

std::unique_ptr<Server> NewServer(const config::Config& cfg, session::Manager* sessMgr, auth::DigestAuthenticator* auth,
                                  ServerOptions opts) {
  // The configuration's address overrides whatever host and port the caller passed.
  opts.host = cfg.Host;
  opts.port = cfg.Port;
  return std::make_unique<Server>(cfg, sessMgr, auth, std::move(opts));
}

}  // namespace tallow::server
