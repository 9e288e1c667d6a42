// The listener over real sockets: HEAD, keep-alive, the header and idle limits, body limits,
// cancellation on disconnect, blocking handlers kept off the I/O thread, graceful shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "e2e/harness.h"
#include "server/http_server.h"
#include "server/server.h"

namespace tallow::server {
namespace {

using namespace std::chrono_literals;
using e2e::Connection;
using e2e::formatRequest;

// Sets only the header and idle timeouts. Listener then overrides host, port and zero thread
// counts.
ServerOptions limits(std::chrono::milliseconds header, std::chrono::milliseconds idle) {
  ServerOptions o;
  o.headerTimeout = header;
  o.idleTimeout = idle;
  return o;
}

// A listener on a free port with short limits, serving a few test routes.
class Listener {
 public:
  // Port 0 lets the system pick a free port, which port() reads back after Listen. Zero thread
  // counts become 1 I/O thread and 4 workers, so a test can set either count itself.
  explicit Listener(ServerOptions opts = {}) {
    opts.port = 0;
    opts.host = "127.0.0.1";
    opts.ioThreads = opts.ioThreads ? opts.ioThreads : 1;
    opts.workerThreads = opts.workerThreads ? opts.workerThreads : 4;
    // The 4-byte body "fast" is what the HEAD test expects as its Content-Length.
    router_.handle("GET /fast", [](Request&) {
      Response r;
      r.set("Content-Type", "text/plain");
      r.body = "fast";
      return r;
    }, RouteOptions{.bodyLimit = std::nullopt, .blocking = false, .onQueued = {}});
    // Records the body and any body error under mu_. On an error it replies 400 with an empty
    // body. The 10-byte limit is the boundary that the BodyLimit cases probe.
    router_.handle("POST /echo", [this](Request& r) {
      std::lock_guard lk(mu_);
      lastBody_ = r.body;
      lastError_ = r.bodyError ? r.bodyError->message : "";
      Response res;
      res.status = r.bodyError ? 400 : 200;
      res.body = r.bodyError ? "" : r.body;
      return res;
    }, RouteOptions{.bodyLimit = 10, .blocking = true, .onQueued = {}});
    // Sleeps 1.5 s. The shutdown tests depend on this duration to keep a request in progress.
    router_.handle("GET /slow", [](Request&) {
      std::this_thread::sleep_for(1500ms);
      return Response{};
    });
    // Polls the request context every 10 ms for up to 5 s. It then records whether it ended by
    // cancellation and wakes waitCancelled through cv_.
    router_.handle("GET /wait-cancel", [this](Request& r) {
      auto until = std::chrono::steady_clock::now() + 5s;
      while (!r.ctx.cancelled() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
      std::lock_guard lk(mu_);
      cancelled_ = r.ctx.cancelled();
      done_ = true;
      cv_.notify_all();
      return Response{};
    });
    router_.handle("GET /stream", [](Request&) {
      // Yields 200000 'z' bytes in pieces of at most n. size() reports the total so the server can
      // send Content-Length up front.
      struct Bytes : BodyStream {
        std::uint64_t left = 200'000;
        std::uint64_t size() const override { return 200'000; }
        std::size_t read(char* buf, std::size_t n) override {
          // Once left reaches 0, read returns 0, which ends the body.
          std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, left));
          std::fill(buf, buf + k, 'z');
          left -= k;
          return k;
        }
      };
      Response r;
      r.stream = std::make_shared<Bytes>();
      return r;
    });
    // Each request is resolved to a route by router_.match.
    srv_ = std::make_unique<HttpServer>(opts, [this](Request& r) { return router_.match(r); });
    // Listen binds before Serve starts on its own thread, so port() is valid as soon as the
    // constructor returns.
    EXPECT_TRUE(srv_->Listen());
    serving_ = std::thread([this] { serveResult_ = srv_->Serve(); });
  }
  ~Listener() {
    (void)srv_->Shutdown(10s);
    serving_.join();
  }
  std::uint16_t port() const { return srv_->port(); }
  HttpServer& http() { return *srv_; }
  std::string lastBody() {
    std::lock_guard lk(mu_);
    return lastBody_;
  }
  std::string lastError() {
    std::lock_guard lk(mu_);
    return lastError_;
  }
  // Returns nullopt if /wait-cancel has not finished within t; otherwise it returns whether the
  // handler saw cancellation.
  std::optional<bool> waitCancelled(std::chrono::milliseconds t) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, t, [&] { return done_; })) return std::nullopt;
    return cancelled_;
  }
  // Joins the serving thread to read Serve's result. It then leaves an empty thread in its place
  // so the destructor's join still has a joinable thread.
  Result<void> serveResult() {
    serving_.join();
    serving_ = std::thread([] {});
    return serveResult_;
  }

 private:
  Router router_;
  std::unique_ptr<HttpServer> srv_;
  std::thread serving_;
  Result<void> serveResult_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string lastBody_, lastError_;
  bool cancelled_ = false, done_ = false;
};

TEST(Listener, HeadAnswersWithTheLengthButNoBodyAndKeepsTheConnection) {
  Listener l;
  auto c = Connection::open(l.port());
  ASSERT_TRUE(c);
  // Both requests go out in a single send. headRequest tells the reader not to expect a body after
  // the HEAD headers.
  ASSERT_TRUE(c->send(formatRequest("HEAD", "/fast") + formatRequest("GET", "/fast")));
  auto head = c->readResponse(5s, /*headRequest=*/true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length").value_or(""), "4");
  EXPECT_TRUE(head.header("Date"));
  // Had the HEAD answer carried a body, it would be read as the start of this one.
  auto get = c->readResponse();
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "fast");
}

TEST(Listener, StreamsLargeBodiesWithTheirLength) {
  Listener l;
  auto r = e2e::httpRequest(l.port(), "GET", "/stream");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Length").value_or(""), "200000");
  EXPECT_EQ(r.body, std::string(200'000, 'z'));
}

TEST(Listener, ClosesAConnectionThatSendsNoCompleteHeaderInTime) {
  // One connection sends nothing and the other sends headers without the closing blank line. The
  // 400 ms header limit must close both well within 3 s.
  Listener l(limits(400ms, 5s));
  auto silent = Connection::open(l.port());
  auto partial = Connection::open(l.port());
  ASSERT_TRUE(silent && partial);
  ASSERT_TRUE(partial->send("GET /fast HTTP/1.1\r\nHost: x\r\n"));
  EXPECT_TRUE(silent->waitClosed(3s));
  EXPECT_TRUE(partial->waitClosed(3s));
}

TEST(Listener, ClosesAnIdleKeepAliveConnectionAfterTheIdleLimit) {
  // The header limit is 5 s and the idle limit 400 ms. Closing in under 3 s after a complete
  // response shows that the idle limit applied.
  Listener l(limits(5s, 400ms));
  auto c = Connection::open(l.port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->send(formatRequest("GET", "/fast")));
  ASSERT_EQ(c->readResponse().status, 200);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(c->waitClosed(4s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

TEST(Listener, DoesNotTimeABodyThatArrivesSlowly) {
  // Both limits are 300 ms while the body pauses for 900 ms midway. A 200 with "abcd" shows that
  // neither timer covers reading the body.
  Listener l(limits(300ms, 300ms));
  auto c = Connection::open(l.port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nab"));
  std::this_thread::sleep_for(900ms);
  ASSERT_TRUE(c->send("cd"));
  auto r = c->readResponse();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "abcd");
}

struct BodyCase {
  const char* name;
  std::string request;
  int status;
  std::string error;
  std::string body;  // what the handler received
};

// Makes gtest print only the case name, not the raw request bytes, in failure messages.
void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

class BodyLimit : public ::testing::TestWithParam<BodyCase> {};

TEST_P(BodyLimit, FlagsBodiesOverTheRouteLimit) {
  const BodyCase& c = GetParam();
  Listener l;
  auto conn = Connection::open(l.port());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->send(c.request));
  auto r = conn->readResponse();
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(l.lastError(), c.error);
  EXPECT_EQ(l.lastBody(), c.body);
  if (!c.error.empty()) {
    // The rest of an oversized body is never read: the connection cannot be reused.
    EXPECT_EQ(r.header("Connection").value_or(""), "close");
    EXPECT_TRUE(conn->waitClosed(2s));
  }
}

// In ChunkedOneOver the first 6-byte chunk is accepted, so the handler sees "012345" along with
// the error. It gets what was read before the limit was crossed. ExpectContinue sends 3 bytes,
// which is under the limit.
INSTANTIATE_TEST_SUITE_P(
    Cases, BodyLimit,
    ::testing::Values(
        BodyCase{"AtTheLimit", formatRequest("POST", "/echo", "0123456789"), 200, "", "0123456789"},
        BodyCase{"OneOverByLength", formatRequest("POST", "/echo", "0123456789A"), 400, "http: request body too large", ""},
        BodyCase{"ChunkedAtTheLimit",
                 "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n01234\r\n5\r\n56789\r\n0\r\n\r\n",
                 200, "", "0123456789"},
        BodyCase{"ChunkedOneOver",
                 "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n6\r\n012345\r\n5\r\n6789A\r\n0\r\n\r\n",
                 400, "http: request body too large", "012345"},
        BodyCase{"ExpectContinue",
                 "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc", 200, "", "abc"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Listener, ClientDisconnectCancelsTheRequestContext) {
  Listener l;
  auto c = Connection::open(l.port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->send(formatRequest("GET", "/wait-cancel")));
  // The pause lets the handler start polling before the client closes.
  std::this_thread::sleep_for(200ms);
  c->close();
  auto cancelled = l.waitCancelled(6s);
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_TRUE(*cancelled);
}

TEST(Listener, AClientStillWaitingDoesNotCancelItsRequest) {
  Listener l;
  auto c = Connection::open(l.port());
  ASSERT_TRUE(c);
  // A pipelined second request must not read as a disconnect either.
  ASSERT_TRUE(c->send(formatRequest("GET", "/slow") + formatRequest("GET", "/fast")));
  EXPECT_EQ(c->readResponse(5s).status, 200);
  EXPECT_EQ(c->readResponse(5s).body, "fast");
}

TEST(Listener, BlockingHandlersLeaveTheIoThreadFree) {
  ServerOptions o;
  o.ioThreads = 1;
  o.workerThreads = 2;
  Listener l(o);
  auto slow = Connection::open(l.port());
  ASSERT_TRUE(slow);
  ASSERT_TRUE(slow->send(formatRequest("GET", "/slow")));
  // The pause lets /slow start before the timed /fast request.
  std::this_thread::sleep_for(100ms);
  auto t0 = std::chrono::steady_clock::now();
  auto fast = e2e::httpRequest(l.port(), "GET", "/fast");
  EXPECT_EQ(fast.status, 200);
  // The slow handler sleeps 1.5 s; on the single I/O thread it would hold this answer back.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_EQ(slow->readResponse().status, 200);
}

TEST(Listener, ShutdownWaitsForRequestsInProgressAndClosesIdleOnes) {
  Listener l;
  auto idle = Connection::open(l.port());
  ASSERT_TRUE(idle);
  ASSERT_TRUE(idle->send(formatRequest("GET", "/fast")));
  ASSERT_EQ(idle->readResponse().status, 200);
  auto busy = Connection::open(l.port());
  ASSERT_TRUE(busy);
  ASSERT_TRUE(busy->send(formatRequest("GET", "/slow")));
  // By now /slow is running, so about 1.4 s of it remains.
  std::this_thread::sleep_for(100ms);

  auto t0 = std::chrono::steady_clock::now();
  // Shutdown must wait for /slow, hence the 1 s lower bound. Meanwhile it closes the idle
  // connection, marks the busy reply Connection: close, and Serve returns an error that
  // isServerClosed recognises.
  auto r = l.http().Shutdown(5s);
  EXPECT_TRUE(r) << r.error().message;
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_TRUE(idle->waitClosed(1s));
  auto answer = busy->readResponse(1s);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("Connection").value_or(""), "close");
  auto served = l.serveResult();
  ASSERT_FALSE(served);
  EXPECT_TRUE(isServerClosed(served.error()));
}

TEST(Listener, ShutdownReportsTheDeadline) {
  Listener l;
  auto busy = Connection::open(l.port());
  ASSERT_TRUE(busy);
  ASSERT_TRUE(busy->send(formatRequest("GET", "/slow")));
  std::this_thread::sleep_for(100ms);
  // 200 ms is shorter than the rest of /slow, so the wait fails with the deadline message. The
  // second call waits for the request and succeeds.
  auto r = l.http().Shutdown(200ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "context deadline exceeded");
  EXPECT_TRUE(l.http().Shutdown(5s));  // the request ends; a second wait succeeds
}

TEST(Listener, ListenFailureNamesTheAddress) {
  ServerOptions a;
  a.host = "127.0.0.1";
  HttpServer first(a, [](Request&) { return RouteMatch{}; });
  ASSERT_TRUE(first.Listen());
  ServerOptions b;
  b.host = "127.0.0.1";
  // Binding the port that first already holds fails, and the error names the address and the bind
  // failure.
  b.port = first.port();
  HttpServer second(b, [](Request&) { return RouteMatch{}; });
  auto r = second.Listen();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "listen tcp 127.0.0.1:" + std::to_string(first.port()) + ": bind: address already in use");
  // 70000 is above the largest TCP port, 65535, so Listen rejects it as an invalid port before
  // binding.
  b.port = 70000;
  HttpServer third(b, [](Request&) { return RouteMatch{}; });
  auto bad = third.Listen();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "listen tcp: address 127.0.0.1:70000: invalid port");
}

}  // namespace
}  // namespace tallow::server
