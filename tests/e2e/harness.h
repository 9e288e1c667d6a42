#pragma once
// Drives the real tallowd binary: start it with a chosen environment on free ports, read
// its log lines as they come, talk HTTP to it over plain sockets, signal it, and collect
// its exit status.
//
//   auto d = Daemon::startWithEnv({{"LOG_LEVEL", "debug"}});
//   ASSERT_TRUE(d->waitForPort());
//   HttpResponse r = httpRequest(d->port(), "GET", "/health");
//   d->signal(SIGTERM);
//   EXPECT_EQ(d->waitExit(), 0);
//
// Everything has a timeout, so a hung daemon fails a test instead of hanging it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tallow::e2e {

using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

// A TCP port on 127.0.0.1 that nothing listens on right now.
std::uint16_t freePort();

// The tallowd binary this test build goes with.
std::string tallowdPath();

struct HttpResponse {
  int status = 0;  // 0: no (complete) response
  std::string reason;
  Headers headers;  // in arrival order, names as sent
  std::string body;
  // The first header of that name (case-insensitive), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
};

// One blocking client connection with deadlines on every call.
class Connection {
 public:
  // Connects to 127.0.0.1:port; nullptr when nothing accepts within `timeout`.
  static std::unique_ptr<Connection> open(std::uint16_t port, std::chrono::milliseconds timeout = 2s);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool send(std::string_view bytes);
  // Reads one response (Content-Length or chunked body; none for HEAD / 1xx / 204 / 304).
  // Returns status 0 when the peer closed first or the deadline passed.
  HttpResponse readResponse(std::chrono::milliseconds timeout = 5s, bool headRequest = false);
  // True when the peer closes the connection (EOF or reset) within `timeout`; bytes that
  // arrive meanwhile are kept for the next readResponse.
  bool waitClosed(std::chrono::milliseconds timeout);
  void close();
  int fd() const { return fd_; }

 private:
  explicit Connection(int fd) : fd_(fd) {}
  bool fill(std::chrono::steady_clock::time_point until);
  int fd_ = -1;
  std::string in_;
  bool eof_ = false;
};

// A complete request text: request line, Host, the given headers, Content-Length when
// there is a body, then the body.
std::string formatRequest(std::string_view method, std::string_view target, std::string_view body = {},
                          const Headers& headers = {});

// One request on a fresh connection ("Connection: close").
HttpResponse httpRequest(std::uint16_t port, std::string_view method, std::string_view target,
                         std::string_view body = {}, const Headers& headers = {},
                         std::chrono::milliseconds timeout = 5s);

class Daemon {
 public:
  struct Options {
    // Added to (and overriding) the base environment: CWMP_PORT and TALLOW_PPROF_PORT on
    // free ports, CWMP_DIGEST_USERNAME "acs", CWMP_DIGEST_PASSWORD "e2e-secret", PATH. The
    // daemon sees nothing else of the test's environment. A value of std::nullopt removes
    // a base variable.
    std::map<std::string, std::optional<std::string>> env;
    std::string binary;  // empty: tallowdPath()
  };

  // Starts the process; its standard output and error are read line by line in the
  // background. Fails the calling test (and returns nullptr) when it cannot start.
  static std::unique_ptr<Daemon> start(Options opts = {});
  // start() with these variables added to the base environment.
  static std::unique_ptr<Daemon> startWithEnv(std::map<std::string, std::optional<std::string>> env);
  // Kills (SIGKILL) a daemon still running and reaps it.
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  std::uint16_t port() const { return port_; }       // CWMP_PORT
  std::uint16_t pprofPort() const { return pprofPort_; }
  int pid() const { return pid_; }
  // The environment the daemon was started with.
  const std::map<std::string, std::string>& env() const { return env_; }

  // Waits until the CWMP port accepts a connection; false when the process exits first or
  // the deadline passes.
  bool waitForPort(std::chrono::milliseconds timeout = 10s);

  // Log lines so far. stdout holds the JSON lines, stderr the plain start-up lines.
  std::vector<std::string> stdoutLines() const;
  std::vector<std::string> stderrLines() const;
  // stdout lines parsed as JSON objects (member order kept); lines that do not parse are
  // returned as {"unparsed": line}.
  std::vector<nlohmann::ordered_json> logs() const;
  // The first JSON log line with this "msg" (and, when given, matching `pred`), waiting up
  // to `timeout` for it.
  std::optional<nlohmann::ordered_json> waitForLog(std::string_view msg, std::chrono::milliseconds timeout = 10s,
                                                   std::function<bool(const nlohmann::ordered_json&)> pred = {});
  // The first stderr line containing `text`, waiting up to `timeout`.
  std::optional<std::string> waitForStderr(std::string_view text, std::chrono::milliseconds timeout = 10s);
  // The "msg" of every JSON log line, in order.
  std::vector<std::string> messages() const;

  void signal(int sig);
  // The exit status (WEXITSTATUS; 128 + signal number after a fatal signal), or nullopt
  // when still running at the deadline.
  std::optional<int> waitExit(std::chrono::milliseconds timeout = 20s);
  bool running();

  // Everything the daemon printed, for failure messages.
  std::string transcript() const;

 private:
  Daemon() = default;
  struct Output;
  int pid_ = -1;
  std::optional<int> status_;
  std::uint16_t port_ = 0;
  std::uint16_t pprofPort_ = 0;
  std::map<std::string, std::string> env_;
  std::shared_ptr<Output> out_;
};

}  // namespace tallow::e2e
