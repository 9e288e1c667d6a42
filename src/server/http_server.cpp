/*
 * Runs the HTTP/1.x front door on Boost.Asio and Beast. The io threads run one coroutine per
 * connection, each on its own strand; it reads a request, asks the dispatcher for a route, reads
 * or drains the body, runs the handler and writes the response, looping while keep-alive holds.
 * Handlers of blocking routes run on a separate worker pool while the coroutine waits, and post()
 * queues background work on the same pool. The Impl's mutex guards the connection registry and the
 * serving and acceptDone flags, and its condition variable wakes Serve and Shutdown. Listen must
 * come before Serve; Shutdown stops accepting, closes idle connections and waits for busy ones.
 */
#include "server/http_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "log/log.h"

namespace tallow::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

namespace {

// Awaited operations return (error_code, result) tuples instead of throwing, so each failure is
// checked where it happens.
constexpr auto kTuple = asio::as_tuple(use_awaitable);
// Header block limit of 1 MiB; a larger header gets a 431.
constexpr std::size_t kHeaderLimit = 1 << 20;
// Bodies of routes that do not read them: drained up to this size to keep the connection,
// otherwise the connection is closed after the answer.
constexpr std::size_t kDrainLimit = 256 << 10;
// Size, 64 KiB, of each piece copied from a BodyStream to the socket.
constexpr std::size_t kStreamChunk = 64 << 10;

// Lower-cases only the first letter of a system error message so that it reads inside the "listen
// tcp ..." text.
std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// The HTTP date in GMT, built from fixed day and month tables with gmtime_r, so it does not depend
// on the locale or on shared static state.
std::string httpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string endpointText(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

// i may reach list.size(), which yields a final empty item, so a trailing comma does no harm. For
// example, "keep-alive, Close" lists "close".
bool isTokenListed(std::string_view list, std::string_view token) {
  // Comma-separated, case-insensitive ("Connection: keep-alive, Upgrade").
  std::size_t i = 0;
  while (i <= list.size()) {
    std::size_t j = list.find(',', i);
    if (j == std::string_view::npos) j = list.size();
    std::string_view item = list.substr(i, j - i);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (headerNameEquals(item, token)) return true;
    i = j + 1;
  }
  return false;
}

// One accepted connection. The session coroutine owns it through a shared_ptr, while the registry
// holds only a weak_ptr.
struct Conn {
  explicit Conn(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  // Shutdown closes a connection only while this is set, i.e. while it waits for the first bytes
  // of its next request.
  bool idle = true;  // touched only on the connection's strand
};

}  // namespace

// Four workers per core, bounded to 8 through 256. For example, 1 core gives 8, 4 cores give 16
// and 128 cores give 256. A core count of 0 from hardware_concurrency counts as 1.
unsigned defaultWorkerThreads() {
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp(cores * 4, 8u, 256u);
}

struct HttpServer::Impl {
  ServerOptions opts;
  Dispatcher dispatch;
  asio::io_context ioc;
  asio::thread_pool pool;
  // Keeps ioc.run() from returning while no operation is pending. startThreads sets it and
  // stopThreads resets it.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  // The acceptor and the accept loop run on this strand, so the close posted by Shutdown or the
  // destructor is ordered with the pending accept.
  asio::strand<asio::io_context::executor_type> acceptStrand;
  tcp::acceptor acceptor;
  std::vector<std::thread> ioThreads;
  std::atomic<bool> shuttingDown{false};
  std::atomic<std::uint16_t> boundPort{0};

  std::mutex mu;
  std::condition_variable cv;
  // Every connection not yet unregistered, keyed by its address. Shutdown waits until this map is
  // empty.
  std::unordered_map<Conn*, std::weak_ptr<Conn>> conns;
  bool serving = false;
  bool acceptDone = false;

  // The io_context gets the io thread count as its concurrency hint, where 0 means one per
  // hardware thread. The acceptor is bound to acceptStrand.
  Impl(ServerOptions o, Dispatcher d)
      : opts(std::move(o)),
        dispatch(std::move(d)),
        ioc(static_cast<int>(opts.ioThreads ? opts.ioThreads : std::max(1u, std::thread::hardware_concurrency()))),
        pool(opts.workerThreads ? opts.workerThreads : defaultWorkerThreads()),
        acceptStrand(asio::make_strand(ioc)),
        acceptor(acceptStrand) {}

  std::string address() const { return fmt::format("{}:{}", opts.host, opts.port); }

  Result<void> listen();
  void startThreads();
  void stopThreads();
  awaitable<void> acceptLoop();
  awaitable<void> session(std::shared_ptr<Conn> c);
  awaitable<bool> writeResponse(beast::tcp_stream& stream, const Request& req, Response& res, unsigned version,
                                bool keepAlive);
  Response runHandler(const Route& route, Request& req);
  void unregister(Conn* c) {
    std::lock_guard lk(mu);
    conns.erase(c);
    cv.notify_all();
  }
};

// Binds the first candidate endpoint that works. An empty host tries IPv6 any, with v6_only off so
// IPv4 clients also connect, and then IPv4 any. A literal address is used as it is. A name is
// resolved with IPv4 results ahead of IPv6. Errors read like "listen tcp host:port: bind: ...".
Result<void> HttpServer::Impl::listen() {
  std::string addr = address();
  // Checked before the cast to uint16_t below, which would otherwise wrap, e.g. 70000 to 4464.
  if (opts.port < 0 || opts.port > 65535) return fail(fmt::format("listen tcp: address {}: invalid port", addr));
  std::vector<tcp::endpoint> candidates;
  auto port = static_cast<std::uint16_t>(opts.port);
  std::string host = opts.host;
  // Brackets are stripped so that "[::1]" parses as an address.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) {
    candidates.emplace_back(tcp::v6(), port);
    candidates.emplace_back(tcp::v4(), port);
  } else {
    boost::system::error_code ec;
    auto a = asio::ip::make_address(host, ec);
    if (!ec) {
      candidates.emplace_back(a, port);
    } else {
      tcp::resolver resolver(ioc);
      auto results = resolver.resolve(host, std::to_string(port), ec);
      if (ec) return fail(fmt::format("listen tcp {}: lookup {}: {}", addr, host, lowerFirst(ec.message())));
      for (const auto& r : results) {
        if (r.endpoint().address().is_v4()) candidates.push_back(r.endpoint());
      }
      for (const auto& r : results) {
        if (r.endpoint().address().is_v6()) candidates.push_back(r.endpoint());
      }
      if (candidates.empty()) return fail(fmt::format("listen tcp {}: lookup {}: no such host", addr, host));
    }
  }
  boost::system::error_code ec;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const tcp::endpoint& ep = candidates[i];
    boost::system::error_code oec;
    acceptor.open(ep.protocol(), oec);
    if (oec) {
      ec = oec;
      continue;
    }
    acceptor.set_option(asio::socket_base::reuse_address(true), oec);
    // The unspecified IPv6 address then also takes IPv4 connections.
    if (ep.address().is_v6() && ep.address().is_unspecified()) acceptor.set_option(asio::ip::v6_only(false), oec);
    acceptor.bind(ep, ec);
    if (ec) {
      acceptor.close(oec);
      // An all-interfaces address falls back from IPv6 to IPv4 only when IPv6 is missing.
      if (host.empty() && ec != asio::error::address_family_not_supported && ec != boost::system::errc::address_not_available) {
        break;
      }
      continue;
    }
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      acceptor.close(oec);
      return fail(fmt::format("listen tcp {}: listen: {}", addr, lowerFirst(ec.message())));
    }
    // Recorded for port(). With port 0 this is the port the system chose.
    boundPort = acceptor.local_endpoint(oec).port();
    return ok();
  }
  return fail(fmt::format("listen tcp {}: bind: {}", addr, lowerFirst(ec.message())));
}

// Must run before the accept loop is spawned; without these threads no coroutine would run.
void HttpServer::Impl::startThreads() {
  work.emplace(ioc.get_executor());
  unsigned n = opts.ioThreads ? opts.ioThreads : std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < n; ++i) ioThreads.emplace_back([this] { ioc.run(); });
}

// Dropping the guard and stopping ioc makes run() return in every io thread, leaving pending
// operations unfinished, before the threads are joined.
void HttpServer::Impl::stopThreads() {
  work.reset();
  ioc.stop();
  for (auto& t : ioThreads) {
    if (t.joinable()) t.join();
  }
  ioThreads.clear();
}

// Accepts until the acceptor is closed or shutdown begins. Other accept errors wait 5, 10, 20 ms
// and so on, capped at 1000 ms, then retry, and a successful accept resets the wait. Each
// connection gets its own strand and a detached session coroutine. On exit the loop sets
// acceptDone under mu, which Serve and Shutdown wait for.
awaitable<void> HttpServer::Impl::acceptLoop() {
  std::chrono::milliseconds backoff{0};
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(asio::make_strand(ioc), kTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open() || shuttingDown) break;
      // Out of descriptors and the like: wait a little and try again rather than give up.
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff * 2, std::chrono::milliseconds(1000));
      asio::steady_timer t(acceptStrand, backoff);
      co_await t.async_wait(kTuple);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    boost::system::error_code oec;
    sock.set_option(tcp::no_delay(true), oec);
    // Dead CPEs behind NAT should not pin idle connections for hours.
    sock.set_option(asio::socket_base::keep_alive(true), oec);
    // Keep-alive probes start after 15 s of silence and repeat every 15 s. setsockopt results are
    // not checked.
    int secs = 15;
    ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
    auto c = std::make_shared<Conn>(std::move(sock));
    {
      std::lock_guard lk(mu);
      // Registered before the coroutine starts, so Shutdown sees it. session() removes it at its
      // end.
      conns.emplace(c.get(), c);
    }
    auto ex = c->stream.get_executor();
    asio::co_spawn(ex, session(std::move(c)), asio::detached);
  }
  std::lock_guard lk(mu);
  acceptDone = true;
  cv.notify_all();
}

// A throwing handler is logged and becomes a plain-text 500, and the connection closes after it.
Response HttpServer::Impl::runHandler(const Route& route, Request& req) {
  try {
    return route.fn(req);
  } catch (const std::exception& e) {
    log::error("http: panic serving", {{"remoteAddr", req.remoteAddr}, {"url", req.path}, {"error", e.what()}});
  } catch (...) {
    log::error("http: panic serving", {{"remoteAddr", req.remoteAddr}, {"url", req.path}, {"error", "unknown"}});
  }
  Response r = plainError(500, "Internal Server Error");
  r.close = true;
  return r;
}

awaitable<bool> HttpServer::Impl::writeResponse(beast::tcp_stream& stream, const Request& req, Response& res,
                                                unsigned version, bool keepAlive) {
  bool head = req.method == "HEAD";
  // For HEAD, Content-Length still states the size of the body the handler produced, but no body
  // is written. 204, 304 and 1xx get no Content-Length.
  bool noBodyStatus = res.status == 204 || res.status == 304 || (res.status >= 100 && res.status < 200);
  std::uint64_t length = res.stream ? res.stream->size() : res.body.size();

  auto fill = [&](auto& msg) {
    msg.result(static_cast<unsigned>(res.status));
    msg.version(version);
    // Content-Length, Connection and Transfer-Encoding from the handler are dropped, so message
    // framing comes only from the length and keepAlive worked out here.
    for (const Header& h : res.headers) {
      if (headerNameEquals(h.name, "Content-Length") || headerNameEquals(h.name, "Connection") ||
          headerNameEquals(h.name, "Transfer-Encoding")) {
        continue;
      }
      msg.insert(h.name, h.value);
    }
    if (!res.header("Date")) msg.set(http::field::date, httpDate());
    msg.keep_alive(keepAlive);
    if (!noBodyStatus) msg.content_length(length);
  };

  stream.expires_never();  // no time limit on writing: large downloads must not be cut off
  if (head || noBodyStatus || (!res.stream && res.body.empty())) {
    http::response<http::empty_body> msg;
    fill(msg);
    auto [ec, n] = co_await http::async_write(stream, msg, kTuple);
    co_return !ec;
  }
  if (!res.stream) {
    http::response<http::string_body> msg;
    fill(msg);
    msg.body() = std::move(res.body);
    auto [ec, n] = co_await http::async_write(stream, msg, kTuple);
    co_return !ec;
  }
  http::response<http::buffer_body> msg;
  fill(msg);
  msg.body().data = nullptr;
  msg.body().more = true;
  // The serializer writes the header once; each later async_write then sends the current piece,
  // and more=false on the last piece finishes the message. need_buffer only means the piece was
  // used up and more is expected.
  http::response_serializer<http::buffer_body> sr{msg};
  {
    auto [ec, n] = co_await http::async_write_header(stream, sr, kTuple);
    if (ec) co_return false;
  }
  // The buffer is the smaller of 64 KiB and the length, and at least 1 byte. A 10-byte stream uses
  // a 10-byte buffer; a 1 MiB stream takes 16 rounds when every read fills it.
  std::vector<char> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(kStreamChunk, std::max<std::uint64_t>(length, 1))));
  std::uint64_t left = length;
  while (left > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
    std::size_t got = res.stream->read(chunk.data(), want);
    if (got == 0) co_return false;  // the source failed: a short body must not look complete
    left -= got;
    msg.body().data = chunk.data();
    msg.body().size = got;
    msg.body().more = left > 0;
    auto [ec, n] = co_await http::async_write(stream, sr, kTuple);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return false;
  }
  co_return true;
}

// First read of a request on a keep-alive connection.
constexpr std::size_t kIdleReadSize = 512;

// Serves requests on one connection in order until an error, a timeout, the end of keep-alive or
// shutdown. At the end it half-closes and closes the socket and unregisters the connection, which
// can wake Shutdown.
awaitable<void> HttpServer::Impl::session(std::shared_ptr<Conn> c) {
  beast::tcp_stream& stream = c->stream;
  beast::flat_buffer buffer;
  std::string remote;
  {
    boost::system::error_code ec;
    // Read once per connection. A failure, such as a peer already gone, leaves remoteAddr empty.
    auto ep = stream.socket().remote_endpoint(ec);
    if (!ec) remote = endpointText(ep);
  }
  bool first = true;
  for (;;) {
    c->idle = true;
    if (shuttingDown) break;
    // Idle until the first byte of the next request; the header clock of a fresh
    // connection starts at accept.
    stream.expires_after(first ? opts.headerTimeout : opts.idleTimeout);
    // Bytes left from the previous read, i.e. a pipelined request, skip the idle read and go
    // straight to header parsing.
    if (buffer.size() == 0) {
      // An idle keep-alive connection holds only a small read buffer: the previous
      // request's storage is given back, and the parser grows the buffer as the next
      // request arrives. Tens of thousands of idle CPEs then cost little memory.
      buffer.shrink_to_fit();
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kIdleReadSize), kTuple);
      // A timeout here is the idle or first-header timeout firing; the connection then ends
      // without any answer.
      if (ec) break;
      buffer.commit(n);
    }
    c->idle = false;
    // Once bytes arrived on a reused connection, the rest of the header gets a fresh header
    // timeout. A fresh connection keeps the clock started at accept.
    if (!first) stream.expires_after(opts.headerTimeout);
    first = false;

    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    // No limit while the header is read; the route's limit or kDrainLimit is applied just before
    // the body read.
    parser.body_limit(boost::none);
    {
      auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kTuple);
      if (ec) {
        // An oversized header gets a raw 431 and any other parse error a raw 400, each written
        // within 5 s before the connection closes. Timeouts, peer closes, resets and cancellation
        // close it silently.
        if (ec == http::error::header_limit) {
          static constexpr std::string_view msg =
              "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Connection: close\r\n\r\n431 Request Header Fields Too Large";
          stream.expires_after(std::chrono::seconds(5));
          co_await asio::async_write(stream, asio::buffer(msg), kTuple);
        } else if (ec != beast::error::timeout && ec != http::error::end_of_stream && ec != asio::error::eof &&
                   ec != asio::error::connection_reset && ec != asio::error::operation_aborted) {
          static constexpr std::string_view msg =
              "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Connection: close\r\n\r\n400 Bad Request";
          stream.expires_after(std::chrono::seconds(5));
          co_await asio::async_write(stream, asio::buffer(msg), kTuple);
        }
        break;
      }
    }
    stream.expires_never();  // no time limit on bodies

    auto& hdr = parser.get();
    Request req;
    req.method = std::string(hdr.method_string());
    req.target = std::string(hdr.target());
    // Beast stores the version as major*10+minor, e.g. 11 for HTTP/1.1.
    req.versionMajor = static_cast<int>(hdr.version() / 10);
    req.versionMinor = static_cast<int>(hdr.version() % 10);
    req.remoteAddr = remote;
    req.headers.reserve(8);
    for (const auto& f : hdr) req.headers.push_back(Header{std::string(f.name_string()), std::string(f.value())});
    if (auto* h = req.header("Host")) req.host = *h;
    bool keepAlive = parser.keep_alive();
    bool badTarget = !splitTarget(req.target, req.path, req.rawQuery);

    RouteMatch m;
    // A target that splitTarget rejects is answered 400 without dispatch, and the connection
    // closes afterwards.
    if (badTarget) {
      m.refusal = plainError(400, "400 Bad Request");
      keepAlive = false;
    } else {
      m = dispatch(req);
    }

    // The body.
    bool hasBody = !parser.is_done();
    // A route with a body limit gets the body delivered; otherwise the body is drained up to
    // kDrainLimit (256 KiB) and dropped. A declared Content-Length over the cap is not read at
    // all, so the connection cannot be reused. For example, a 1 MiB limit and a Content-Length of
    // 2 MiB give bodyError "http: request body too large" and an empty body.
    if (hasBody) {
      std::optional<std::size_t> limit = m.route ? m.route->opts.bodyLimit : std::nullopt;
      bool deliver = limit.has_value();
      std::uint64_t cap = deliver ? *limit : kDrainLimit;
      auto len = parser.content_length();
      if (len && *len > cap) {
        if (deliver) req.bodyError = Error("http: request body too large");
        keepAlive = false;
      } else {
        // 100 Continue is sent only for HTTP/1.1 or later, and only when the body will actually be
        // read, so a refused client does not start sending it.
        if (auto* e = req.header("Expect"); e && headerNameEquals(*e, "100-continue") && hdr.version() >= 11) {
          static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
          auto [ec, n] = co_await asio::async_write(stream, asio::buffer(cont), kTuple);
          if (ec) break;
        }
        parser.body_limit(cap);
        auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
        // After a body read error the connection is not reused. For a drained body only the limit
        // error still lets the response be written; any other error ends the connection at once.
        // For a delivered body the handler still runs with bodyError set, and an interrupted read
        // also cancels the request context.
        if (ec) {
          keepAlive = false;
          if (!deliver) {
            if (ec != http::error::body_limit) break;
          } else if (ec == http::error::body_limit) {
            req.bodyError = Error("http: request body too large");
          } else {
            req.bodyError = Error("unexpected EOF");
            req.ctx.cancel();
          }
        }
        // On error this is the part received so far, at most cap bytes.
        if (deliver) req.body = std::move(parser.get().body());
      }
    }

    Response res;
    if (m.route == nullptr) {
      res = std::move(m.refusal);
    } else if (!m.route->opts.blocking) {
      // Non-blocking routes run inline on the io thread, holding up the other connections of that
      // thread while they run.
      res = runHandler(*m.route, req);
    } else {
      // Watch the socket while the handler runs: a peer that closes or resets ends the
      // request's context. Bytes of a pipelined request end the watch without a verdict.
      asio::cancellation_signal stopWatch;
      bool watching = buffer.size() == 0 && !req.ctx.cancelled();
      if (watching) {
        Context ctx = req.ctx;
        auto& sock = stream.socket();
        sock.async_wait(tcp::socket::wait_read,
                        asio::bind_cancellation_slot(stopWatch.slot(), [ctx, &sock, c](boost::system::error_code ec) {
                          if (ec) return;
                          char b;
                          // Peeks one byte without taking it. 0 means an orderly close, and an
                          // error other than would-block or interrupt means a failed socket;
                          // either cancels the context. Waiting data leaves it alone.
                          ssize_t n = ::recv(sock.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
                          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                            ctx.cancel();
                          }
                        }));
      }
      const Route* route = m.route;
      // onQueued runs on the io thread before the handler is handed to the pool.
      if (route->opts.onQueued) route->opts.onQueued(req);
      // The coroutine is suspended while a pool thread runs the handler. req lives in this
      // coroutine frame throughout, so the handler may keep using it by reference.
      res = co_await asio::co_spawn(
          pool.get_executor(), [this, route, &req]() -> awaitable<Response> { co_return runHandler(*route, req); },
          use_awaitable);
      // Cancels the socket wait before the response is written, so it cannot act on a later
      // request's bytes.
      if (watching) stopWatch.emit(asio::cancellation_type::all);
    }

    // Keep-alive ends when the handler asks for it, when shutdown is under way, or when the client
    // is gone.
    if (res.close || shuttingDown || req.ctx.cancelled()) keepAlive = false;
    if (auto* h = res.header("Connection"); h && isTokenListed(*h, "close")) keepAlive = false;
    bool okWrite = co_await writeResponse(stream, req, res, hdr.version(), keepAlive);
    if (!okWrite || !keepAlive) break;
  }
  boost::system::error_code ec;
  // The sending side is shut down first so that the peer sees the end of the last response, and
  // then the socket is closed.
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.socket().close(ec);
  unregister(c.get());
}

HttpServer::HttpServer(ServerOptions opts, Dispatcher dispatch)
    : impl_(std::make_unique<Impl>(std::move(opts), std::move(dispatch))) {}

// Marks shutdown, posts the acceptor close to its strand, and stops and joins the io threads,
// which ends every connection coroutine wherever it stands. Then it stops and joins the worker
// pool.
HttpServer::~HttpServer() {
  {
    // Connections still open (no graceful shutdown happened) are cut.
    std::lock_guard lk(impl_->mu);
    impl_->shuttingDown = true;
  }
  boost::system::error_code ec;
  asio::post(impl_->acceptStrand, [this] {
    boost::system::error_code e;
    impl_->acceptor.close(e);
  });
  impl_->stopThreads();
  impl_->pool.stop();
  impl_->pool.join();
}

// Refused once Shutdown or the destructor has set shuttingDown.
Result<void> HttpServer::Listen() {
  if (impl_->shuttingDown) return fail(std::string(kErrServerClosed));
  return impl_->listen();
}

// Blocks the calling thread until the accept loop ends, then returns kErrServerClosed, as every
// normal stop does. The shutdown check and the serving flag are set under mu, so an earlier
// Shutdown is seen here and a later one knows there is a loop to wait for.
Result<void> HttpServer::Serve() {
  Impl& s = *impl_;
  {
    std::lock_guard lk(s.mu);
    if (s.shuttingDown) return fail(std::string(kErrServerClosed));
    if (!s.acceptor.is_open()) return fail("http: Serve called before Listen");
    s.serving = true;
  }
  s.startThreads();
  asio::co_spawn(s.acceptStrand, s.acceptLoop(), asio::detached);
  std::unique_lock lk(s.mu);
  s.cv.wait(lk, [&] { return s.acceptDone; });
  return fail(std::string(kErrServerClosed));
}

Result<void> HttpServer::ListenAndServe() {
  if (auto r = Listen(); !r) return r;
  return Serve();
}

// Stops accepting and closes connections that are idle at that moment, each on its own strand
// where idle is read. It then waits until every connection has unregistered and the accept loop
// has ended. Busy connections finish their current request and then leave keep-alive because of
// shuttingDown. When the deadline passes first, it fails with "context deadline exceeded" and
// leaves the threads running.
Result<void> HttpServer::Shutdown(std::chrono::milliseconds deadline) {
  Impl& s = *impl_;
  auto until = std::chrono::steady_clock::now() + deadline;
  std::vector<std::shared_ptr<Conn>> open;
  bool serving;
  {
    std::lock_guard lk(s.mu);
    s.shuttingDown = true;
    serving = s.serving;
    // Strong references are taken under mu, so the connections stay valid while the close tasks
    // are posted.
    for (auto& [p, w] : s.conns) {
      if (auto c = w.lock()) open.push_back(std::move(c));
    }
  }
  if (!serving) return ok();  // Serve, if it still comes, returns at once
  asio::post(s.acceptStrand, [&s] {
    boost::system::error_code ec;
    s.acceptor.close(ec);
  });
  for (auto& c : open) {
    asio::post(c->stream.get_executor(), [c] {
      if (c->idle) {
        boost::system::error_code ec;
        c->stream.socket().close(ec);
      }
    });
  }
  // Only this function's references go; each posted task holds its own until it has run.
  open.clear();
  std::unique_lock lk(s.mu);
  bool done = s.cv.wait_until(lk, until, [&] { return s.conns.empty() && s.acceptDone; });
  if (!done) return fail("context deadline exceeded");
  lk.unlock();
  s.stopThreads();
  return ok();
}

// Runs work on the worker pool, the same threads that run blocking handlers. An exception from the
// work is logged and goes no further.
void HttpServer::post(std::function<void()> work) {
  asio::post(impl_->pool, [w = std::move(work)] {
    try {
      w();
    } catch (const std::exception& e) {
      log::error("background task failed", {{"error", e.what()}});
    } catch (...) {
      log::error("background task failed", {{"error", "unknown"}});
    }
  });
}

// 0 until Listen has bound a port.
std::uint16_t HttpServer::port() const { return impl_->boundPort.load(); }

std::string HttpServer::address() const { return impl_->address(); }

}  // namespace tallow::server
