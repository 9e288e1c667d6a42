#pragma once
// The HTTP/1.1 listener: connections on an io_context run by one thread per core, blocking
// route handlers on a bounded worker pool, header and idle time limits, graceful shutdown.
// Only the plain request/response records cross this header; the networking library stays
// inside http_server.cpp.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "server/router.h"

namespace tallow::server {

// The result of ListenAndServe/Serve after a graceful Shutdown: the normal ending.
inline constexpr std::string_view kErrServerClosed = "http: Server closed";
inline bool isServerClosed(const Error& e) { return e.message == kErrServerClosed; }

struct ServerOptions {
  std::string host;  // empty: every interface
  std::int64_t port = 0;
  std::chrono::milliseconds headerTimeout{30'000};  // to read a whole request header
  std::chrono::milliseconds idleTimeout{30'000};    // keep-alive wait for the next request
  unsigned ioThreads = 0;                           // 0: one per core
  unsigned workerThreads = 0;                       // 0: defaultWorkerThreads()
};

// Four per core, at least 8 and at most 256: handlers spend most of their time waiting on
// PostgreSQL and Redis, not on the CPU.
unsigned defaultWorkerThreads();

// Routes one request after its header arrived (on an I/O thread: must not block).
using Dispatcher = std::function<RouteMatch(Request&)>;

class HttpServer {
 public:
  HttpServer(ServerOptions opts, Dispatcher dispatch);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds the listen address ("host:port"); errors read "listen tcp <addr>: bind: ...".
  Result<void> Listen();
  // Accepts and serves until Shutdown; then fails with kErrServerClosed.
  Result<void> Serve();
  Result<void> ListenAndServe();

  // Stops accepting, closes idle connections, and waits until every request in progress
  // (one whose first byte has arrived, body reading included) is answered. Fails with
  // "context deadline exceeded" when `deadline` passes first; the server then keeps its
  // threads (the caller is expected to exit).
  Result<void> Shutdown(std::chrono::milliseconds deadline);

  // Runs `work` on the worker pool; for background work that outlives a request.
  void post(std::function<void()> work);

  // The bound port after Listen (useful with port 0); 0 before.
  std::uint16_t port() const;
  // The listen address in "host:port" form.
  std::string address() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tallow::server
