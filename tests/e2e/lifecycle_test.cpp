// The real tallowd: start-up with and without its outside services, signals, graceful
// shutdown with requests in flight, the server-error path, and the profiling pages.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace tallow::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Keeps only the messages named in `wanted`, in the order they occur in `msgs`, with duplicates
// kept. Comparing the result with `wanted` therefore checks that those lines each appear once and
// in that order, while all other log lines are ignored. For example, msgs {a, x, b, a} with wanted
// {a, b} gives {a, b, a}, which does not equal {a, b}.
std::vector<std::string> only(const std::vector<std::string>& msgs, const std::vector<std::string>& wanted) {
  std::vector<std::string> v;
  for (const auto& m : msgs) {
    if (std::find(wanted.begin(), wanted.end(), m) != wanted.end()) v.push_back(m);
  }
  return v;
}

// A POST whose header is complete but whose body has only partly arrived: a request in
// progress as far as the server is concerned.
std::unique_ptr<Connection> startSlowPost(std::uint16_t port, std::size_t total, std::size_t sentNow) {
  // Returns nullptr when nothing accepts or when the partial send fails, so callers ASSERT on the
  // result.
  auto c = Connection::open(port);
  if (!c) return nullptr;
  // Content-Length announces `total` bytes but only `sentNow` spaces follow, so the server keeps
  // waiting for the rest. For example, total 100 and sentNow 40 leave 60 bytes owed.
  std::string head = "POST /acs HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nContent-Length: " +
                     std::to_string(total) + "\r\n\r\n";
  if (!c->send(head + std::string(sentNow, ' '))) return nullptr;
  return c;
}

// A stop signal paired with the text the daemon is expected to put in the "signal" member of its
// shutdown line.
struct SignalCase {
  int sig;
  const char* text;
};

class StopSignal : public ::testing::TestWithParam<SignalCase> {};

// The base environment has no DATABASE_URL or REDIS_URL, so the daemon only warns and still
// serves. Both SIGINT and SIGTERM must end it with status 0.
TEST_P(StopSignal, StartsWithoutDatabaseAndRedisServesAndStopsCleanly) {
  auto d = Daemon::start();
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->waitForPort()) << d->transcript();

  HttpResponse h = httpRequest(d->port(), "GET", "/health");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.header("Content-Type").value_or(""), "application/json");
  // The body is compared byte for byte, so the key order and the trailing newline are part of what
  // is checked.
  EXPECT_EQ(h.body, "{\"concurrent\":0,\"dropped\":0,\"sessions\":0,\"status\":\"ok\",\"total\":0}\n");

  d->signal(GetParam().sig);
  // The log checks run after exit, so the 0 ms waits below only search lines already collected and
  // never wait for new ones.
  ASSERT_EQ(d->waitExit(), 0) << d->transcript();

  auto start = d->waitForLog("ACS CWMP server starting", 0ms);
  ASSERT_TRUE(start);
  EXPECT_EQ((*start)["port"], d->port());
  // The base environment sets no host, session limit or pool size, so these are the values the
  // daemon reports when nothing overrides them.
  EXPECT_EQ((*start)["host"], "");
  EXPECT_EQ((*start)["max_concurrent_sessions"], 150);
  EXPECT_EQ((*start)["db_pool_max"], 8);
  EXPECT_EQ((*start)["pid"], d->pid());
  auto sig = d->waitForLog("shutdown signal received", 0ms);
  ASSERT_TRUE(sig);
  EXPECT_EQ((*sig)["signal"], GetParam().text);

  auto db = d->waitForLog("DATABASE_URL not set, running without database", 0ms);
  ASSERT_TRUE(db);
  EXPECT_EQ((*db)["level"], "WARN");
  auto rd = d->waitForLog("REDIS_URL not set, event publishing disabled", 0ms);
  ASSERT_TRUE(rd);
  EXPECT_EQ((*rd)["level"], "WARN");

  // Pins the order: both warnings, then the start line, then the shutdown sequence, with none of
  // these lines repeated.
  EXPECT_EQ(only(d->messages(), {"DATABASE_URL not set, running without database",
                                 "REDIS_URL not set, event publishing disabled", "ACS CWMP server starting",
                                 "shutdown signal received", "shutting down gracefully (10s timeout)...",
                                 "server stopped cleanly"}),
            (std::vector<std::string>{"DATABASE_URL not set, running without database",
                                      "REDIS_URL not set, event publishing disabled", "ACS CWMP server starting",
                                      "shutdown signal received", "shutting down gracefully (10s timeout)...",
                                      "server stopped cleanly"}))
      << d->transcript();
  // The start-up configuration line is plain text on stderr, before JSON logging.
  auto cfgLine = d->waitForStderr("config loaded", 0ms);
  ASSERT_TRUE(cfgLine);
  // The leading space before INFO and the quoted empty host pin the plain key=value format of this
  // stderr line.
  EXPECT_THAT(*cfgLine, HasSubstr(" INFO config loaded port=" + std::to_string(d->port()) + " host=\"\""));
}

// The name generator gives each instance a readable name, SIGINT or SIGTERM, instead of a numeric
// index.
INSTANTIATE_TEST_SUITE_P(Signals, StopSignal,
                         ::testing::Values(SignalCase{SIGINT, "interrupt"}, SignalCase{SIGTERM, "terminated"}),
                         [](const auto& info) { return std::string(info.param.sig == SIGINT ? "SIGINT" : "SIGTERM"); });

// Holds one idle keep-alive connection and one request whose body is incomplete. It then checks
// that shutdown closes the idle connection, refuses new connections, and waits for the incomplete
// request to be answered before exiting with status 0.
TEST(Shutdown, LetsARequestWhoseBodyIsStillArrivingFinish) {
  auto d = Daemon::start();
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->waitForPort()) << d->transcript();

  auto idle = Connection::open(d->port());
  ASSERT_TRUE(idle);
  ASSERT_TRUE(idle->send(formatRequest("GET", "/health")));
  // Reading the whole response leaves the connection open with no request outstanding, which is
  // what makes it idle.
  ASSERT_EQ(idle->readResponse().status, 200);  // now an idle keep-alive connection

  // Only 40 of the 100 body bytes are sent. The sleep gives the server time to read the header, so
  // that it counts the request as in progress before the signal arrives.
  auto slow = startSlowPost(d->port(), 100, 40);
  ASSERT_TRUE(slow);
  std::this_thread::sleep_for(300ms);

  d->signal(SIGTERM);
  // Waiting for this line makes sure shutdown has begun before the second signal is sent and
  // before the connections are checked.
  ASSERT_TRUE(d->waitForLog("shutting down gracefully (10s timeout)...")) << d->transcript();
  // A second signal during the shutdown is absorbed.
  d->signal(SIGINT);
  // Idle keep-alive connections are closed at once; new connections are refused.
  EXPECT_TRUE(idle->waitClosed(3s));
  // The pause lets the listener close before the refusal check, and the 500 ms connect timeout
  // keeps that check short.
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(Connection::open(d->port(), 500ms));
  EXPECT_TRUE(d->running()) << "the request in progress must hold the shutdown";

  // The remaining 60 bytes complete the body, so the server can answer. Because the server is
  // shutting down, the reply must carry Connection: close.
  ASSERT_TRUE(slow->send(std::string(60, ' ')));
  HttpResponse r = slow->readResponse(5s);
  EXPECT_NE(r.status, 0) << "the request in progress got no answer";
  EXPECT_EQ(r.header("Connection").value_or(""), "close");

  ASSERT_EQ(d->waitExit(), 0) << d->transcript();
  // "server shutdown error" is in the filter so that, if it were logged, the comparison would
  // fail.
  EXPECT_EQ(only(d->messages(), {"shutdown signal received", "shutting down gracefully (10s timeout)...",
                                 "server stopped cleanly", "server shutdown error"}),
            (std::vector<std::string>{"shutdown signal received", "shutting down gracefully (10s timeout)...",
                                      "server stopped cleanly"}))
      << d->transcript();
}

// The body is never completed, so the request is still open when the daemon's 10 s shutdown limit
// runs out. The daemon must then exit with status 1 and log the error instead of a clean stop.
TEST(Shutdown, ARequestStillRunningAtTheDeadlineFailsTheShutdown) {
  auto d = Daemon::start();
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->waitForPort()) << d->transcript();
  auto slow = startSlowPost(d->port(), 100, 10);  // never completed
  ASSERT_TRUE(slow);
  std::this_thread::sleep_for(300ms);

  auto t0 = std::chrono::steady_clock::now();
  d->signal(SIGTERM);
  // The 20 s wait leaves room beyond the daemon's 10 s shutdown limit.
  ASSERT_EQ(d->waitExit(20s), 1) << d->transcript();
  auto waited = std::chrono::steady_clock::now() - t0;
  // 9500 ms rather than a full 10 s allows for timing slack between sending the signal and the
  // daemon starting its countdown.
  EXPECT_GE(waited, 9500ms);

  auto err = d->waitForLog("server shutdown error", 0ms);
  ASSERT_TRUE(err) << d->transcript();
  EXPECT_EQ((*err)["level"], "ERROR");
  EXPECT_EQ((*err)["error"], "context deadline exceeded");
  auto msgs = d->messages();
  // A shutdown that timed out must not also report a clean stop.
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "server stopped cleanly"), 0);
}

// Binding port 0 lets the kernel pick a free port. The socket listens on all addresses, so the
// daemon's bind to the same port fails while the test holds it.
TEST(Start, ListenAddressInUseTakesTheServerErrorPathAndExitsZero) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = 0;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // getsockname reports the port that was actually assigned, and ntohs puts it in host byte order.
  std::uint16_t taken = ntohs(a.sin_port);

  auto d = Daemon::startWithEnv({{"CWMP_PORT", std::to_string(taken)}});
  ASSERT_TRUE(d);
  // The held socket is closed only after the daemon has exited, so the port stays taken for the
  // whole start attempt.
  ASSERT_EQ(d->waitExit(), 0) << d->transcript();
  ::close(fd);

  auto err = d->waitForLog("server error, shutting down", 0ms);
  ASSERT_TRUE(err) << d->transcript();
  EXPECT_EQ((*err)["level"], "ERROR");
  EXPECT_THAT((*err)["error"].get<std::string>(), HasSubstr("address already in use"));
  // The failed listen still goes through the graceful path: the error, the shutdown, and a clean
  // stop, with no shutdown error.
  EXPECT_EQ(only(d->messages(), {"server error, shutting down", "shutting down gracefully (10s timeout)...",
                                 "server stopped cleanly", "server shutdown error"}),
            (std::vector<std::string>{"server error, shutting down", "shutting down gracefully (10s timeout)...",
                                      "server stopped cleanly"}));
}

// One configuration the daemon must refuse: the environment changes, the msg of the ERROR line it
// logs, and a substring that line must contain.
struct RefusalCase {
  const char* name;
  std::map<std::string, std::optional<std::string>> env;
  const char* errorMsg;     // the ERROR line's msg
  const char* errorDetail;  // expected within the line (its "error" or another member)
};

class RefusesToStart : public ::testing::TestWithParam<RefusalCase> {};

// Status 1 together with the missing "ACS CWMP server starting" line shows that the refusal
// happens before the server starts.
TEST_P(RefusesToStart, WithStatusOneBeforeThePortOpens) {
  const RefusalCase& c = GetParam();
  auto d = Daemon::startWithEnv(c.env);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->waitExit(), 1) << d->transcript();
  auto err = d->waitForLog(c.errorMsg, 0ms);
  ASSERT_TRUE(err) << d->transcript();
  EXPECT_EQ((*err)["level"], "ERROR");
  // The detail is searched in the whole serialized line, so it may sit in any member.
  EXPECT_THAT(err->dump(), HasSubstr(c.errorDetail));
  auto msgs = d->messages();
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "ACS CWMP server starting"), 0) << d->transcript();
}

std::string unreachableDatabase() {
  // freePort had nothing listening when it was chosen, so connecting should fail. connect_timeout
  // bounds the attempt.
  return "postgres://postgres@127.0.0.1:" + std::to_string(freePort()) + "/tallow?sslmode=disable&connect_timeout=5";
}

// The first case's detail only requires some "error" string. The password cases differ:
// std::nullopt removes the variable from the base environment, while "" sets it to empty; both
// must be refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusesToStart,
    ::testing::Values(
        RefusalCase{"UnreachableDatabase", {{"DATABASE_URL", unreachableDatabase()}}, "failed to initialize database pool",
                    "\"error\":\""},
        RefusalCase{"UnparsableDatabaseURL", {{"DATABASE_URL", "postgres://[::1"}}, "failed to initialize database pool",
                    "parse database URL: "},
        RefusalCase{"AuthenticationOnWithoutPassword",
                    {{"CWMP_DIGEST_PASSWORD", std::nullopt}},
                    "CWMP_DIGEST_PASSWORD not set, refusing to start with authentication on",
                    "CWMP_DIGEST_PASSWORD"},
        RefusalCase{"AuthenticationOnWithEmptyPassword",
                    {{"CWMP_DIGEST_USERNAME", "operator"}, {"CWMP_DIGEST_PASSWORD", ""}},
                    "CWMP_DIGEST_PASSWORD not set, refusing to start with authentication on",
                    "CWMP_DIGEST_PASSWORD"}),
    [](const auto& info) { return std::string(info.param.name); });

// Username DISABLED with the password removed starts and stops normally, unlike the refusal cases
// above.
TEST(Start, AuthenticationSwitchedOffNeedsNoPassword) {
  auto d = Daemon::startWithEnv({{"CWMP_DIGEST_USERNAME", "DISABLED"}, {"CWMP_DIGEST_PASSWORD", std::nullopt}});
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->waitForPort()) << d->transcript();
  d->signal(SIGTERM);
  EXPECT_EQ(d->waitExit(), 0) << d->transcript();
}

// At warn level, no JSON line may have level INFO. The plain stderr config line must still appear,
// and WARN lines must still be logged.
TEST(Start, WarnLevelHidesInfoLinesButNotTheConfigLine) {
  auto d = Daemon::startWithEnv({{"LOG_LEVEL", "warn"}});
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->waitForPort()) << d->transcript();
  d->signal(SIGTERM);
  ASSERT_EQ(d->waitExit(), 0) << d->transcript();
  // value("level", "") yields "" for lines without a level, such as {"unparsed": ...} entries, so
  // those lines pass.
  for (const auto& j : d->logs()) EXPECT_NE(j.value("level", ""), "INFO") << j.dump();
  EXPECT_TRUE(d->waitForStderr("INFO config loaded", 0ms)) << d->transcript();
  EXPECT_TRUE(d->waitForLog("DATABASE_URL not set, running without database", 0ms));
}

struct PprofCase {
  const char* method;
  const char* target;
  int status;
  const char* bodyHas;  // substring of the body ("" = not checked)
};

// All tests in this suite share one daemon. It is released from its unique_ptr into a raw static
// pointer so that the static suite hooks can own it.
class ProfilingPages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    daemon_ = Daemon::start().release();
    ASSERT_TRUE(daemon_);
    ASSERT_TRUE(daemon_->waitForPort()) << daemon_->transcript();
  }
  static void TearDownTestSuite() {
    // The daemon is stopped with SIGTERM and waited for before it is deleted, so the destructor's
    // SIGKILL is only a fallback. When start failed, the pointer is null and delete does nothing.
    if (daemon_ != nullptr) {
      daemon_->signal(SIGTERM);
      daemon_->waitExit();
    }
    delete daemon_;
    daemon_ = nullptr;
  }
  static Daemon* daemon_;
};
Daemon* ProfilingPages::daemon_ = nullptr;

TEST_F(ProfilingPages, AnswerAsListed) {
  // Each entry gives a method, a target, the expected status and a body substring. "" matches any
  // body, because every string contains the empty string.
  const PprofCase cases[] = {
      {"GET", "/debug/pprof/", 200, "profile"},
      {"GET", "/debug/pprof/cmdline", 200, "tallowd"},
      {"GET", "/debug/pprof/symbol", 200, "num_symbols: 1"},
#ifdef TALLOW_HEAP_PROFILE
      {"GET", "/debug/pprof/heap", 200, "heap"},
#else
      // Sanitizer builds run without tcmalloc, so without heap profiles.
      {"GET", "/debug/pprof/heap", 404, "Unknown profile"},
#endif
      {"GET", "/debug/pprof/goroutine-or-whatever", 404, ""},
      {"GET", "/", 404, ""},
      {"GET", "/health", 404, ""},
      {"DELETE", "/debug/pprof/", 404, ""},
  };
  for (const auto& c : cases) {
    // Requests go to the profiling port, not the CWMP port, which is why /health answers 404 here.
    HttpResponse r = httpRequest(daemon_->pprofPort(), c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_THAT(r.body, HasSubstr(c.bodyHas)) << c.method << " " << c.target;
  }
}

TEST_F(ProfilingPages, CpuProfileRunsForTheAskedSecondsAndIsAProfilerFile) {
  auto t0 = std::chrono::steady_clock::now();
  // seconds=1 asks the handler to sample for one second, so the reply takes at least about that
  // long. The 10 s client timeout covers the wait.
  HttpResponse r = httpRequest(daemon_->pprofPort(), "GET", "/debug/pprof/profile?seconds=1", {}, {}, 10s);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_EQ(r.status, 200);
  EXPECT_GE(took, 900ms);
  // The CPU profile file starts with a header of machine words: 0, 3, 0, period, 0.
  ASSERT_GE(r.body.size(), 5 * sizeof(std::uintptr_t));
  std::uintptr_t words[5];
  // memcpy avoids an unaligned read from the string buffer. The words are read in host byte order
  // and width.
  std::memcpy(words, r.body.data(), sizeof words);
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 3u);
  // words[3], the sampling period, depends on the profiler's rate and is not checked.
  EXPECT_EQ(words[2], 0u);
  EXPECT_EQ(r.header("Content-Type").value_or(""), "application/octet-stream");
}

}  // namespace
}  // namespace tallow::e2e
