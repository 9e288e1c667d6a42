// loadgen: simulates a fleet of CPEs against a CWMP server and reports what it served.
//
// Every connection is one coroutine that runs CWMP sessions back to back for the CPEs of the
// fleet in turn, over one keep-alive connection: Inform (answering the digest challenge once
// per connection and reusing the nonce with a rising nonce count), then the empty POST, then
// the answers to whatever the server asks until it ends the session with 204. Only a 204
// counts a session; everything else is counted as an error of its kind.
#include <getopt.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cpe.h"
#include "digest.h"
#include "param_tree.h"
#include "soap/parser.h"
#include "stats.h"

#ifndef LOADGEN_DEFAULT_TEMPLATE
#define LOADGEN_DEFAULT_TEMPLATE ""
#endif

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace tallow::loadgen;

namespace {

enum class Mode { Periodic, FirstContact, Tasks, Idle };

struct Options {
  std::string url = "http://127.0.0.1:7547/";
  Mode mode = Mode::Periodic;
  std::uint32_t cpes = 1000;
  std::uint32_t concurrency = 50;
  double duration = 10;
  std::uint64_t sessions = 0;  // 0: run for the duration
  double rate = 0;             // 0: as fast as the server answers
  std::string username = "acs";
  std::string password;
  int serverPid = 0;
  int threads = 1;
  std::string serialPrefix = "LG";
  std::uint32_t tr181Every = 4;
  std::int64_t informInterval = 300;
  double timeout = 30;
  std::string templatePath = LOADGEN_DEFAULT_TEMPLATE;
  bool forwardedFor = false;
};

const char* modeName(Mode m) {
  switch (m) {
    case Mode::Periodic: return "periodic";
    case Mode::FirstContact: return "first-contact";
    case Mode::Tasks: return "tasks";
    case Mode::Idle: return "idle";
  }
  return "?";
}

void usage(std::FILE* out) {
  std::fprintf(out, R"(usage: loadgen [options]

Simulates a fleet of CPEs that run CWMP sessions against an ACS, and prints one JSON line of
results on standard output and a short table on standard error.

  --url URL            ACS URL (default http://127.0.0.1:7547/)
  --mode MODE          periodic       known devices, Inform "2 PERIODIC" (default)
                       first-contact  Inform "0 BOOTSTRAP" + "1 BOOT", factory inform interval
                       tasks          like periodic; answers the tasks queued for the devices
                       idle           opens --concurrency keep-alive connections, holds them
                                      for --duration seconds, reports the server's memory
  --cpes N             fleet size (default 1000); serial numbers <prefix><index:08>, stable
                       across runs, so a second run meets known devices
  --concurrency N      connections, each running one session at a time (default 50)
  --duration SECONDS   start sessions for this long (default 10)
  --sessions N         stop after starting N sessions instead
  --rate N             target sessions per second over the whole run (default: unpaced)
  --username NAME      digest user name (default acs)
  --password PASS      digest password (default: $CWMP_DIGEST_PASSWORD)
  --server-pid PID     read the server's CPU time and peak RSS from /proc
  --threads N          I/O threads (default 1)
  --serial-prefix TEXT serial number prefix (default LG)
  --tr181-every K      every K-th CPE has the TR-181 tree, 0 for none (default 4)
  --inform-interval S  interval known devices report (default 300)
  --timeout SECONDS    per-request time limit (default 30)
  --template PATH      TR-098 tree export (CSV: Parameter,Object,Writable,Value,Value type)
  --forwarded-for      send each CPE's WAN address in X-Forwarded-For, as a load balancer
                       in front of the ACS does (the server must trust this host as a proxy);
                       without it every CPE shares this host's address
  --help               this text

Exit status 0 when the run completed, whatever the error count; 2 for bad options.
)");
}

bool parseNumber(const char* s, double& out) {
  char* end = nullptr;
  out = std::strtod(s, &end);
  return end && *end == '\0' && end != s && out >= 0;
}

std::optional<Options> parseOptions(int argc, char** argv) {
  Options o;
  if (const char* p = std::getenv("CWMP_DIGEST_PASSWORD")) o.password = p;
  enum { kUrl = 1, kMode, kCpes, kConc, kDur, kSess, kRate, kUser, kPass, kPid, kThreads, kPrefix, kTr181, kInterval,
         kTimeout, kTemplate, kForwarded, kHelp };
  static const option longOpts[] = {
      {"url", required_argument, nullptr, kUrl},
      {"mode", required_argument, nullptr, kMode},
      {"cpes", required_argument, nullptr, kCpes},
      {"concurrency", required_argument, nullptr, kConc},
      {"duration", required_argument, nullptr, kDur},
      {"sessions", required_argument, nullptr, kSess},
      {"rate", required_argument, nullptr, kRate},
      {"username", required_argument, nullptr, kUser},
      {"password", required_argument, nullptr, kPass},
      {"server-pid", required_argument, nullptr, kPid},
      {"threads", required_argument, nullptr, kThreads},
      {"serial-prefix", required_argument, nullptr, kPrefix},
      {"tr181-every", required_argument, nullptr, kTr181},
      {"inform-interval", required_argument, nullptr, kInterval},
      {"timeout", required_argument, nullptr, kTimeout},
      {"template", required_argument, nullptr, kTemplate},
      {"forwarded-for", no_argument, nullptr, kForwarded},
      {"help", no_argument, nullptr, kHelp},
      {nullptr, 0, nullptr, 0},
  };
  int c;
  double n = 0;
  auto bad = [&](const char* what) {
    std::fprintf(stderr, "loadgen: invalid %s: %s\n", what, optarg);
    return std::nullopt;
  };
  while ((c = getopt_long(argc, argv, "", longOpts, nullptr)) != -1) {
    switch (c) {
      case kUrl: o.url = optarg; break;
      case kMode: {
        std::string m = optarg;
        if (m == "periodic") o.mode = Mode::Periodic;
        else if (m == "first-contact") o.mode = Mode::FirstContact;
        else if (m == "tasks") o.mode = Mode::Tasks;
        else if (m == "idle") o.mode = Mode::Idle;
        else return bad("--mode");
        break;
      }
      case kCpes: if (!parseNumber(optarg, n) || n < 1 || n > 1e8) return bad("--cpes"); o.cpes = static_cast<std::uint32_t>(n); break;
      case kConc: if (!parseNumber(optarg, n) || n < 1 || n > 1e6) return bad("--concurrency"); o.concurrency = static_cast<std::uint32_t>(n); break;
      case kDur: if (!parseNumber(optarg, n) || n <= 0) return bad("--duration"); o.duration = n; break;
      case kSess: if (!parseNumber(optarg, n) || n < 1) return bad("--sessions"); o.sessions = static_cast<std::uint64_t>(n); break;
      case kRate: if (!parseNumber(optarg, n)) return bad("--rate"); o.rate = n; break;
      case kUser: o.username = optarg; break;
      case kPass: o.password = optarg; break;
      case kPid: if (!parseNumber(optarg, n) || n < 1) return bad("--server-pid"); o.serverPid = static_cast<int>(n); break;
      case kThreads: if (!parseNumber(optarg, n) || n < 1 || n > 64) return bad("--threads"); o.threads = static_cast<int>(n); break;
      case kPrefix: o.serialPrefix = optarg; break;
      case kTr181: if (!parseNumber(optarg, n)) return bad("--tr181-every"); o.tr181Every = static_cast<std::uint32_t>(n); break;
      case kInterval: if (!parseNumber(optarg, n) || n < 1) return bad("--inform-interval"); o.informInterval = static_cast<std::int64_t>(n); break;
      case kTimeout: if (!parseNumber(optarg, n) || n <= 0) return bad("--timeout"); o.timeout = n; break;
      case kTemplate: o.templatePath = optarg; break;
      case kForwarded: o.forwardedFor = true; break;
      case kHelp: usage(stdout); std::exit(0);
      default: usage(stderr); return std::nullopt;
    }
  }
  if (optind < argc) {
    std::fprintf(stderr, "loadgen: unexpected argument %s\n", argv[optind]);
    return std::nullopt;
  }
  if (o.mode != Mode::Idle && o.concurrency > o.cpes) {
    std::fprintf(stderr, "loadgen: --concurrency %u exceeds --cpes %u: a CPE runs one session at a time\n", o.concurrency, o.cpes);
    return std::nullopt;
  }
  return o;
}

struct Target {
  std::string host;  // Host header
  std::string path;
  tcp::endpoint endpoint;
};

struct Fleet {
  TreeTemplate tr098;
  TreeTemplate tr181;
  CpeModel model098;
  CpeModel model181;
  std::vector<std::unique_ptr<Cpe>> cpes;
  std::unique_ptr<std::atomic<bool>[]> busy;
};

struct Shared {
  const Options& opt;
  const Target& target;
  Fleet& fleet;
  Clock::time_point start;
  Clock::time_point deadline;
  std::atomic<std::uint64_t> started{0};
  std::atomic<std::uint64_t> nextCpe{0};
  std::atomic<std::uint64_t> messageId{0};
};

struct Conn {
  explicit Conn(asio::any_io_executor ex, const Options& o) : stream(ex), digest(o.username, o.password) {}
  beast::tcp_stream stream;
  beast::flat_buffer buf;
  DigestClient digest;
  bool open = false;
  bool used = false;  // carried at least one answered request
  std::string cookie;
  std::string forwardedFor;  // the current CPE's address, when sent
};

struct Answer {
  std::string error;  // empty when the server answered
  unsigned status = 0;
  std::string body;
};

void closeConn(Conn& c) {
  beast::error_code ec;
  c.stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  c.stream.close();
  c.open = false;
  c.used = false;
  c.buf.clear();
  c.digest.Reset();
}

std::string ioErrorKind(const beast::error_code& ec, const char* phase) {
  if (ec == beast::error::timeout) return fmt::format("{}_timeout", phase);
  if (ec == http::error::end_of_stream || ec == asio::error::eof) return fmt::format("{}_closed", phase);
  if (ec == asio::error::connection_reset) return fmt::format("{}_reset", phase);
  if (ec == http::error::body_limit) return "body_limit";
  return fmt::format("{}_io", phase);
}

// One request, answering a digest challenge once. A reused keep-alive connection that the
// server closed in the meantime is reopened once, for the first request of a session only.
asio::awaitable<Answer> post(Conn& c, Shared& sh, RunStats& st, const std::string& body, bool mayReopen) {
  auto timeout = std::chrono::milliseconds(static_cast<std::int64_t>(sh.opt.timeout * 1000));
  int challenges = 0;
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (!c.open) {
      c.stream.expires_after(timeout);
      auto [ec] = co_await c.stream.async_connect(sh.target.endpoint, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        closeConn(c);
        co_return Answer{ec == beast::error::timeout ? "connect_timeout" : "connect", 0, {}};
      }
      c.stream.socket().set_option(tcp::no_delay(true));
      c.open = true;
    }
    http::request<http::string_body> req{http::verb::post, sh.target.path, 11};
    req.set(http::field::host, sh.target.host);
    req.set(http::field::user_agent, "tallow-loadgen");
    req.set(http::field::content_type, "text/xml; charset=\"utf-8\"");
    if (!body.empty()) req.set("SOAPAction", "");
    if (!c.cookie.empty()) req.set(http::field::cookie, "session=" + c.cookie);
    if (!c.forwardedFor.empty()) req.set("X-Forwarded-For", c.forwardedFor);
    if (c.digest.HasChallenge()) req.set(http::field::authorization, c.digest.Authorization("POST", sh.target.path));
    req.keep_alive(true);
    req.body() = body;
    req.prepare_payload();

    bool reused = c.used;
    c.stream.expires_after(timeout);
    auto [wec, wn] = co_await http::async_write(c.stream, req, asio::as_tuple(asio::use_awaitable));
    (void)wn;
    if (wec) {
      closeConn(c);
      if (reused && mayReopen) continue;
      co_return Answer{ioErrorKind(wec, "write"), 0, {}};
    }
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    auto [rec, rn] = co_await http::async_read(c.stream, c.buf, parser, asio::as_tuple(asio::use_awaitable));
    (void)rn;
    if (rec) {
      closeConn(c);
      if (reused && mayReopen && rec != beast::error::timeout) continue;
      co_return Answer{ioErrorKind(rec, "read"), 0, {}};
    }
    ++st.requests;
    c.used = true;
    auto res = parser.release();
    for (auto it = res.find(http::field::set_cookie); it != res.end() && it->name() == http::field::set_cookie; ++it) {
      std::string_view v = it->value();
      if (v.starts_with("session=")) {
        v.remove_prefix(8);
        c.cookie = std::string(v.substr(0, v.find(';')));
      }
    }
    bool keep = res.keep_alive();
    if (res.result_int() == 401) {
      ++st.challenges;
      auto ch = ParseChallenge(res[http::field::www_authenticate]);
      if (!keep) closeConn(c);
      // A second challenge in a row means the credentials were refused.
      if (!ch || ++challenges > 1) co_return Answer{"auth_refused", 401, {}};
      c.digest.Accept(std::move(*ch));
      continue;
    }
    Answer a{"", res.result_int(), std::move(res.body())};
    if (!keep) closeConn(c);
    co_return a;
  }
  co_return Answer{"reopen_failed", 0, {}};
}

std::string methodOf(const std::string& body) {
  auto m = tallow::soap::ParseSoapEnvelope(body);
  return m ? m->MethodName : std::string();
}

// Returns the error kind, empty when the server ended the session with 204.
asio::awaitable<std::string> runSession(Conn& c, Shared& sh, RunStats& st, Cpe& cpe) {
  auto t0 = Clock::now();
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  c.cookie.clear();
  if (sh.opt.forwardedFor) c.forwardedFor = cpe.Tree().Identity().WanAddress;
  auto fail = [&](std::string kind) {
    st.Error(kind);
    return kind;
  };
  // A device that meets the ACS for the first time has just booted.
  static const std::vector<std::string_view> kFirst{"0 BOOTSTRAP", "1 BOOT"};
  static const std::vector<std::string_view> kPeriodic{"2 PERIODIC"};
  std::string inform = cpe.BuildInform(sh.opt.mode == Mode::FirstContact ? kFirst : kPeriodic, ++sh.messageId);
  auto a = co_await post(c, sh, st, inform, true);
  if (!a.error.empty()) co_return fail("inform_" + a.error);
  if (a.status != 200) co_return fail(fmt::format("inform_http_{}", a.status));
  if (methodOf(a.body) != "InformResponse") co_return fail("inform_bad_response");
  st.informMs.push_back(ms(Clock::now() - t0));
  cpe.InformAccepted();

  while (cpe.HasTransferComplete()) {
    auto t = co_await post(c, sh, st, cpe.BuildTransferComplete(++sh.messageId), false);
    if (!t.error.empty()) co_return fail("transfer_complete_" + t.error);
    if (t.status != 200 || methodOf(t.body) != "TransferCompleteResponse")
      co_return fail(fmt::format("transfer_complete_http_{}", t.status));
    cpe.TransferCompleteAccepted();
  }

  std::string next;  // the empty POST first
  for (int round = 0;; ++round) {
    if (round > 1000) {
      closeConn(c);
      co_return fail("runaway_session");
    }
    auto r = co_await post(c, sh, st, next, false);
    if (!r.error.empty()) co_return fail("rpc_" + r.error);
    if (r.status == 204) {
      ++st.sessions;
      st.sessionMs.push_back(ms(Clock::now() - t0));
      co_return std::string();
    }
    if (r.status != 200) co_return fail(fmt::format("rpc_http_{}", r.status));
    if (r.body.empty()) co_return fail("rpc_empty_200");
    CpeReply reply = cpe.Answer(r.body);
    ++st.rpcs[reply.Method];
    if (reply.Fault) ++st.faults[reply.Method];
    next = std::move(reply.Body);
  }
}

asio::awaitable<void> worker(Shared& sh, RunStats& st) {
  auto ex = co_await asio::this_coro::executor;
  Conn c(ex, sh.opt);
  asio::steady_timer timer(ex);
  const auto n = sh.fleet.cpes.size();
  for (;;) {
    std::uint64_t k = sh.started.fetch_add(1);
    if (sh.opt.sessions && k >= sh.opt.sessions) break;
    if (sh.opt.rate > 0) {
      auto due = sh.start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(static_cast<double>(k) / sh.opt.rate));
      if (due > Clock::now()) {
        timer.expires_at(due);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      }
    }
    if (!sh.opt.sessions && Clock::now() >= sh.deadline) break;
    std::size_t idx = 0;
    bool got = false;
    for (std::size_t tries = 0; tries < n && !got; ++tries) {
      idx = sh.nextCpe.fetch_add(1) % n;
      got = !sh.fleet.busy[idx].exchange(true, std::memory_order_acquire);
    }
    if (!got) {
      st.Error("no_idle_cpe");
      continue;
    }
    std::string err = co_await runSession(c, sh, st, *sh.fleet.cpes[idx]);
    sh.fleet.busy[idx].store(false, std::memory_order_release);
    if (err.starts_with("inform_connect")) {
      // Back off instead of spinning on a server that refuses connections.
      timer.expires_after(std::chrono::milliseconds(200));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
  closeConn(c);
}

// Idle mode: one GET /health per connection to open it, a pause, and a second one to see
// which connections the server kept.
asio::awaitable<void> idleConn(Shared& sh, RunStats& st, std::atomic<int>& opened, std::atomic<int>& alive,
                               std::shared_ptr<asio::steady_timer> hold) {
  auto ex = co_await asio::this_coro::executor;
  Conn c(ex, sh.opt);
  auto get = [&]() -> asio::awaitable<bool> {
    if (!c.open) {
      auto [ec] = co_await c.stream.async_connect(sh.target.endpoint, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        st.Error("connect");
        co_return false;
      }
      c.open = true;
    }
    http::request<http::empty_body> req{http::verb::get, "/health", 11};
    req.set(http::field::host, sh.target.host);
    req.keep_alive(true);
    c.stream.expires_after(std::chrono::seconds(60));
    auto [wec, wn] = co_await http::async_write(c.stream, req, asio::as_tuple(asio::use_awaitable));
    (void)wn;
    if (wec) co_return false;
    http::response<http::string_body> res;
    auto [rec, rn] = co_await http::async_read(c.stream, c.buf, res, asio::as_tuple(asio::use_awaitable));
    (void)rn;
    if (rec) co_return false;
    ++st.requests;
    c.stream.expires_never();
    co_return res.result_int() == 200 && res.keep_alive();
  };
  if (co_await get()) ++opened;
  else st.Error("idle_open");
  co_await hold->async_wait(asio::as_tuple(asio::use_awaitable));
  if (c.open && co_await get()) ++alive;
  else st.Error("idle_dropped");
  closeConn(c);
}

std::optional<Target> resolveTarget(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u || u->scheme() != "http") {
    std::fprintf(stderr, "loadgen: --url must be an http URL: %s\n", url.c_str());
    return std::nullopt;
  }
  Target t;
  std::string host = u->host();
  std::string port = u->has_port() ? std::string(u->port()) : "80";
  t.host = u->has_port() ? host + ":" + port : host;
  t.path = u->path().empty() ? "/" : std::string(u->encoded_path());
  asio::io_context io;
  tcp::resolver r(io);
  beast::error_code ec;
  auto results = r.resolve(host, port, ec);
  if (ec || results.empty()) {
    std::fprintf(stderr, "loadgen: cannot resolve %s: %s\n", host.c_str(), ec.message().c_str());
    return std::nullopt;
  }
  t.endpoint = *results.begin();
  return t;
}

nlohmann::json num(std::optional<double> v, int decimals = 2) {
  if (!v) return nullptr;
  double f = std::pow(10.0, decimals);
  return std::round(*v * f) / f;
}

}  // namespace

int main(int argc, char** argv) {
  auto opt = parseOptions(argc, argv);
  if (!opt) return 2;
  auto target = resolveTarget(opt->url);
  if (!target) return 2;

  Fleet fleet;
  if (opt->mode != Mode::Idle) {
    auto t098 = TreeTemplate::LoadCsv(opt->templatePath, "InternetGatewayDevice");
    if (!t098) {
      std::fprintf(stderr, "loadgen: %s\n", t098.error().what().c_str());
      return 2;
    }
    fleet.tr098 = std::move(*t098);
    fleet.tr181 = TreeTemplate::Tr181Gateway();
    const auto& id = fleet.tr098.DeviceId();
    auto idOr = [&](const char* k, const char* d) {
      auto it = id.find(k);
      return it == id.end() || it->second.empty() ? std::string(d) : it->second;
    };
    fleet.model098 = CpeModel{&fleet.tr098, idOr("Manufacturer", "Tallow Test Networks"), idOr("OUI", "202BC1"),
                              idOr("ProductClass", "TG-098"), DefaultInformParams(fleet.tr098)};
    fleet.model181 = CpeModel{&fleet.tr181, "Tallow Test Networks", "A0B53C", "TG-181", DefaultInformParams(fleet.tr181)};
    bool provisioned = opt->mode != Mode::FirstContact;
    fleet.cpes.reserve(opt->cpes);
    for (std::uint32_t i = 0; i < opt->cpes; ++i) {
      bool tr181 = opt->tr181Every && i % opt->tr181Every == opt->tr181Every - 1;
      fleet.cpes.push_back(std::make_unique<Cpe>(tr181 ? &fleet.model181 : &fleet.model098, i, opt->serialPrefix,
                                                 provisioned, opt->informInterval));
    }
    fleet.busy = std::make_unique<std::atomic<bool>[]>(opt->cpes);
  }

  std::optional<ProcUsage> before;
  if (opt->serverPid) {
    before = ReadProcUsage(opt->serverPid);
    if (!before) std::fprintf(stderr, "loadgen: cannot read /proc/%d; server figures left out\n", opt->serverPid);
  }

  Shared sh{*opt, *target, fleet, Clock::now(), {}, {}, {}, {}};
  sh.start = Clock::now();
  sh.deadline = sh.start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opt->duration));

  int threads = std::max(1, std::min<int>(opt->threads, static_cast<int>(opt->concurrency)));
  std::vector<std::unique_ptr<asio::io_context>> ios;
  std::vector<RunStats> stats(threads);
  std::atomic<int> opened{0}, alive{0};
  std::optional<ProcUsage> idleUsage;
  std::vector<std::shared_ptr<asio::steady_timer>> holds;
  for (int t = 0; t < threads; ++t) {
    ios.push_back(std::make_unique<asio::io_context>(1));
    std::uint32_t share = opt->concurrency / threads + (static_cast<std::uint32_t>(t) < opt->concurrency % threads ? 1 : 0);
    if (opt->mode == Mode::Idle) {
      auto hold = std::make_shared<asio::steady_timer>(*ios.back(), sh.deadline);
      holds.push_back(hold);
      for (std::uint32_t i = 0; i < share; ++i)
        asio::co_spawn(*ios.back(), idleConn(sh, stats[t], opened, alive, hold), asio::detached);
    } else {
      for (std::uint32_t i = 0; i < share; ++i) asio::co_spawn(*ios.back(), worker(sh, stats[t]), asio::detached);
    }
  }
  std::thread sampler;
  if (opt->mode == Mode::Idle && opt->serverPid) {
    // The server's memory while every connection is open and idle, just before the pause ends.
    sampler = std::thread([&] {
      auto at = sh.deadline - std::chrono::milliseconds(200);
      std::this_thread::sleep_until(at);
      idleUsage = ReadProcUsage(opt->serverPid);
    });
  }
  std::vector<std::thread> pool;
  for (int t = 1; t < threads; ++t) pool.emplace_back([&, t] { ios[t]->run(); });
  ios[0]->run();
  for (auto& th : pool) th.join();
  if (sampler.joinable()) sampler.join();
  auto elapsed = std::chrono::duration<double>(Clock::now() - sh.start).count();

  RunStats all;
  for (auto& s : stats) all.Merge(std::move(s));
  std::optional<ProcUsage> after;
  if (before) after = ReadProcUsage(opt->serverPid);

  nlohmann::json out;
  out["mode"] = modeName(opt->mode);
  out["cpes"] = opt->cpes;
  out["concurrency"] = opt->concurrency;
  out["elapsed_s"] = num(elapsed, 3);
  out["sessions"] = all.sessions;
  out["sessions_per_sec"] = num(all.sessions / elapsed, 1);
  out["requests"] = all.requests;
  out["requests_per_sec"] = num(all.requests / elapsed, 1);
  out["challenges"] = all.challenges;
  out["errors"] = all.ErrorCount();
  out["errors_by_kind"] = nlohmann::json::object();
  for (const auto& [k, v] : all.errors) out["errors_by_kind"][k] = v;
  out["rpcs"] = nlohmann::json::object();
  for (const auto& [k, v] : all.rpcs) out["rpcs"][k] = v;
  out["cpe_faults"] = nlohmann::json::object();
  for (const auto& [k, v] : all.faults) out["cpe_faults"][k] = v;
  auto p50 = Percentile(all.informMs, 50);
  auto p99 = Percentile(all.informMs, 99);
  auto s50 = Percentile(all.sessionMs, 50);
  auto s99 = Percentile(all.sessionMs, 99);
  out["inform_p50_ms"] = num(p50);
  out["inform_p99_ms"] = num(p99);
  out["session_p50_ms"] = num(s50);
  out["session_p99_ms"] = num(s99);
  out["server_cpu_s"] = before && after ? num(after->cpuSeconds - before->cpuSeconds) : nlohmann::json(nullptr);
  out["server_rss_peak_mb"] = after ? num(after->rssPeakMb, 1) : nlohmann::json(nullptr);
  out["server_rss_mb"] = after ? num(after->rssMb, 1) : nlohmann::json(nullptr);
  if (opt->mode == Mode::Idle) {
    out["idle_opened"] = opened.load();
    out["idle_alive"] = alive.load();
    out["server_rss_idle_mb"] = idleUsage ? num(idleUsage->rssMb, 1) : nlohmann::json(nullptr);
  }
  std::cout << out.dump() << std::endl;

  auto f = [](std::optional<double> v) { return v ? fmt::format("{:.2f}", *v) : std::string("-"); };
  std::string table = fmt::format(
      "mode {}  cpes {}  concurrency {}  elapsed {:.1f} s\n"
      "  sessions    {:>10}  {:>10.1f}/s\n"
      "  requests    {:>10}  {:>10.1f}/s   challenges {}\n"
      "  errors      {:>10}\n",
      modeName(opt->mode), opt->cpes, opt->concurrency, elapsed, all.sessions, all.sessions / elapsed, all.requests,
      all.requests / elapsed, all.challenges, all.ErrorCount());
  for (const auto& [k, v] : all.errors) table += fmt::format("    {:<28} {}\n", k, v);
  if (!all.rpcs.empty()) {
    table += "  rpcs answered (faults)\n";
    for (const auto& [k, v] : all.rpcs) table += fmt::format("    {:<28} {} ({})\n", k, v, all.faults[k]);
  }
  table += fmt::format("  inform ms   p50 {}  p99 {}\n  session ms  p50 {}  p99 {}\n", f(p50), f(p99), f(s50), f(s99));
  if (before && after)
    table += fmt::format("  server      cpu {:.2f} s  rss {:.1f} MB  peak {:.1f} MB\n", after->cpuSeconds - before->cpuSeconds,
                         after->rssMb, after->rssPeakMb);
  if (opt->mode == Mode::Idle)
    table += fmt::format("  idle        opened {}  alive after pause {}  server rss while idle {} MB\n", opened.load(),
                         alive.load(), idleUsage ? fmt::format("{:.1f}", idleUsage->rssMb) : "-");
  std::fputs(table.c_str(), stderr);
  return 0;
}
