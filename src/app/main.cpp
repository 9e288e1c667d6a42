// tallowd: starts the components in order, serves until SIGINT, SIGTERM or a server error,
// then shuts down within 10 seconds and closes everything in reverse order.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/pprof.h"
#include "auth/digest.h"
#include "config/config.h"
#include "db/pool.h"
#include "events/publisher.h"
#include "log/log.h"
#include "server/server.h"
#include "server/cwmp_handler.h"
#include "rpc/catalogue.h"
#include "session/manager.h"

namespace {

using namespace tallow;

constexpr std::chrono::seconds kShutdownDeadline{10};

// The first of: a signal, or the server's fatal error. Later events are absorbed.
class StopEvent {
 public:
  void signal(int sig) { deliver(Event{sig, {}}); }
  void serverError(Error e) { deliver(Event{0, std::move(e)}); }

  struct Event {
    int sig = 0;  // 0: a server error
    Error error;
  };
  Event wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return ev_.has_value(); });
    return *ev_;
  }

 private:
  void deliver(Event e) {
    std::lock_guard lk(mu_);
    if (ev_) return;
    ev_ = std::move(e);
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Event> ev_;
};

const char* signalText(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    default: return "signal";
  }
}

// Background work that outlives requests is not waited for, and the profiling listener is
// not part of the shutdown: the process ends without unwinding the threads still running.
[[noreturn]] void exitNow(int status) { std::_Exit(status); }

}  // namespace

int main() {
  // SIGINT and SIGTERM are taken by one thread with sigwait; every thread started from here
  // on inherits the blocked mask. A CPE closing its socket must not kill the process.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  // 1. Profiling listener: independent of the configuration, never fails the start.
  app::startProfilingListener();

  // 2-3. Configuration, then JSON logging.
  const config::Config cfg = config::Load();
  log::setupLogging(cfg.LogLevel);

  // With authentication on, a missing password would leave every CPE unable to log in (or
  // worse, able to log in with an empty one): refuse to start before touching anything else.
  if (cfg.authEnabled() && cfg.DigestPassword.empty()) {
    log::error("CWMP_DIGEST_PASSWORD not set, refusing to start with authentication on",
               {{"variable", "CWMP_DIGEST_PASSWORD"}});
    exitNow(1);
  }

  // 4. Database.
  bool poolOpened = false;
  if (!cfg.DatabaseURL.empty()) {
    int maxConns = static_cast<int>(std::clamp<std::int64_t>(cfg.DBPoolMax, INT_MIN, INT_MAX));
    if (auto r = db::InitPool(cfg.DatabaseURL, maxConns); !r) {
      log::error("failed to initialize database pool", {{"error", r.error()}});
      exitNow(1);
    }
    poolOpened = true;
    log::info("database pool initialized", {{"pool_max", cfg.DBPoolMax}});
  } else {
    log::warn("DATABASE_URL not set, running without database");
  }

  // 5. Event publisher.
  if (!cfg.RedisURL.empty()) {
    if (auto r = events::InitPublisher(cfg.RedisURL); !r) {
      log::warn("event publisher initialization failed, continuing without events", {{"error", r.error()}});
    }
  } else {
    log::warn("REDIS_URL not set, event publishing disabled");
  }

  // 6-7. Session manager and digest authenticator.
  auto sessMgr = std::make_unique<session::Manager>(cfg.RedisURL);
  auto authn = std::make_unique<auth::DigestAuthenticator>(
      auth::DigestAuthConfig{cfg.DigestRealm, cfg.DigestUsername, cfg.DigestPassword});

  // 8. HTTP server.
  auto srv = server::NewServer(cfg, sessMgr.get(), authn.get());
  srv->setActiveSessionCount([m = sessMgr.get()] { return static_cast<std::int64_t>(m->GetActiveCount()); });

  // The parameter-name patterns are compiled before the first CPE is served: a pattern that
  // does not compile is a build fault, and serving without it would misfile collected data.
  if (auto r = rpc::InitCatalogue(); !r) {
    log::error("failed to compile parameter patterns", {{"error", r.error()}});
    exitNow(1);
  }
  auto proxies = server::TrustedProxies::Parse(config::envStr("CWMP_TRUSTED_PROXIES", ""));
  if (!proxies) {
    log::error("invalid CWMP_TRUSTED_PROXIES", {{"error", proxies.error()}});
    exitNow(1);
  }
  server::CwmpHandler::Install(*srv, std::make_shared<server::CwmpHandler>(srv->routes(), std::move(*proxies)));

  // 9. Serve in the background; a fatal error goes to the one-slot stop event.
  StopEvent stop;
  std::thread serving([&] {
    log::info("ACS CWMP server starting", {{"port", cfg.Port},
                                           {"host", cfg.Host},
                                           {"max_concurrent_sessions", cfg.MaxConcurrentSessions},
                                           {"db_pool_max", cfg.DBPoolMax},
                                           {"pid", static_cast<std::int64_t>(::getpid())}});
    auto r = srv->ListenAndServe();
    if (!r && !server::isServerClosed(r.error())) stop.serverError(r.error());
  });

  // 10. Signals.
  std::thread signals([&] {
    for (;;) {
      int sig = 0;
      if (sigwait(&stopSignals, &sig) == 0) stop.signal(sig);
    }
  });
  signals.detach();

  StopEvent::Event ev = stop.wait();
  if (ev.sig != 0) {
    log::info("shutdown signal received", {{"signal", signalText(ev.sig)}});
  } else {
    log::error("server error, shutting down", {{"error", ev.error}});
  }

  log::info("shutting down gracefully (10s timeout)...");
  if (auto r = srv->Shutdown(kShutdownDeadline); !r) {
    log::error("server shutdown error", {{"error", r.error()}});
    exitNow(1);
  }
  serving.join();
  log::info("server stopped cleanly");

  authn->Close();
  sessMgr->Close();
  if (!cfg.RedisURL.empty()) (void)events::CloseDefault();
  if (poolOpened) db::Close();
  exitNow(0);
}
