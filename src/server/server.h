#pragma once
// The HTTP front door of tallowd: the route table, path rewriting, the CWMP request counters
// and the health report, on top of HttpServer. Free of the networking library, so the CWMP
// exchange and the downloads include it cheaply.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/error.h"
#include "config/config.h"
#include "server/http.h"
#include "server/http_server.h"
#include "server/router.h"

namespace tallow::session {
class Manager;
}
namespace tallow::auth {
class DigestAuthenticator;
}

namespace tallow::server {

// Largest CWMP request body; a longer one reaches the handler with Request::bodyError set.
inline constexpr std::size_t kMaxCwmpBody = 5'242'880;

struct handler;
// A route operation installed from outside this library: it gets the handler (counters,
// configuration, session manager, authenticator) and the request.
using RouteHook = std::function<Response(handler&, Request&)>;

// The record every route operation belongs to.
struct handler {
  handler(const config::Config& cfg, session::Manager* sessMgr, auth::DigestAuthenticator* auth)
      : cfg(cfg), sessMgr(sessMgr), auth(auth) {}

  const config::Config& cfg;
  session::Manager* sessMgr;
  auth::DigestAuthenticator* auth;
  std::atomic<std::int64_t> concurrentRequests{0};  // CWMP requests in progress now
  std::atomic<std::int64_t> totalRequests{0};       // CWMP requests received since start
  std::atomic<std::int64_t> droppedRequests{0};     // refused by the admission limit

  // "POST /": the installed hook, else 501 with no body. The request counts as in progress
  // from the moment it is queued for a worker (countCWMP) until this returns.
  Response handleCWMP(Request& r);
  void countCWMP(Request& r);
  // "GET /health".
  Response handleHealth(Request& r);
  // "GET /speedtest/" and "GET /firmware/": the installed hooks, else 501 with no body.
  Response handleSpeedtest(Request& r);
  Response handleFirmwareDownload(Request& r);

  // Wiring, set before serving and read-only afterwards.
  std::function<std::int64_t()> activeSessions;  // "sessions" of the health report
  RouteHook cwmp;
  RouteHook speedtest;
  RouteHook firmware;
  // Runs work on the worker pool without waiting for it (work that outlives a request).
  std::function<void(std::function<void()>)> background;
};

// The health report body: one JSON object, members in key order, and a newline.
std::string healthBody(std::int64_t concurrent, std::int64_t dropped, std::int64_t sessions, std::int64_t total);

class Server {
 public:
  Server(const config::Config& cfg, session::Manager* sessMgr, auth::DigestAuthenticator* auth, ServerOptions opts);

  handler& routes() { return h_; }

  // Install before ListenAndServe; the installed functions are then only read.
  void setCwmpHandler(RouteHook fn) { h_.cwmp = std::move(fn); }
  void setSpeedtestHandler(RouteHook fn) { h_.speedtest = std::move(fn); }
  void setFirmwareHandler(RouteHook fn) { h_.firmware = std::move(fn); }
  void setActiveSessionCount(std::function<std::int64_t()> fn) { h_.activeSessions = std::move(fn); }

  Result<void> Listen() { return http_.Listen(); }
  Result<void> Serve() { return http_.Serve(); }
  Result<void> ListenAndServe() { return http_.ListenAndServe(); }
  Result<void> Shutdown(std::chrono::milliseconds deadline) { return http_.Shutdown(deadline); }

  // Runs `work` on the worker pool (never on an I/O thread); not waited for at shutdown.
  void post(std::function<void()> work) { http_.post(std::move(work)); }
  std::uint16_t port() const { return http_.port(); }
  std::string address() const { return http_.address(); }

  // Routes and runs one request on the calling thread, as the server would (tests).
  Response serve(Request& r) const { return rewriter_.serve(r); }
  // What the server would do with the request: rewriting applied, route or refusal.
  RouteMatch dispatch(Request& r) const { return rewriter_.match(r); }

 private:
  handler h_;
  Router router_;
  pathRewriter rewriter_;
  HttpServer http_;
};

// The configured, not yet listening server: listen address Host ":" Port, 30-second header
// and idle limits, the four routes behind the path rewriter. `opts` supplies thread counts
// and (in tests) shorter limits; its host and port are replaced by the configuration's.
std::unique_ptr<Server> NewServer(const config::Config& cfg, session::Manager* sessMgr,
                                  auth::DigestAuthenticator* auth, ServerOptions opts = {});

}  // namespace tallow::server
