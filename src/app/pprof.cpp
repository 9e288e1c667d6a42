/*
 * Serves profiling pages on a separate HTTP server run on a detached thread.
 * startProfilingListener creates that server with profilingDispatch, which looks up the route
 * table built once by routes() and returns either the matching Route or a 404 refusal. The
 * handlers give an index, the command line, a timed CPU profile, a tcmalloc heap sample when built
 * with it, and address-to-symbol lookup. The CPU profile is guarded by an atomic flag so that only
 * one runs at a time; it records into a temporary file that is read back and sent as an
 * attachment.
 */
#include "app/pprof.h"

#include <dlfcn.h>
#include <gperftools/profiler.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#ifdef TALLOW_HAVE_TCMALLOC
#include <gperftools/malloc_extension.h>
#endif

namespace tallow::app {

using server::Request;
using server::Response;
using server::Route;
using server::RouteMatch;

namespace {

constexpr std::int64_t kDefaultProfileSeconds = 30;
constexpr std::int64_t kMaxProfileSeconds = 3600;

// True while a CPU profile runs. pageProfile claims it with exchange and clears it on every return
// path.
std::atomic<bool> gCpuProfiling{false};

// Splits on '&' and compares the part before '=' exactly, with no percent decoding. A key that has
// no '=' yields an empty value. For example, "debug=1&seconds=5" with key seconds gives "5". The
// <= bound lets an empty query still test one empty pair.
std::string queryValue(std::string_view rawQuery, std::string_view key) {
  std::size_t i = 0;
  while (i <= rawQuery.size()) {
    std::size_t j = rawQuery.find('&', i);
    if (j == std::string_view::npos) j = rawQuery.size();
    std::string_view kv = rawQuery.substr(i, j - i);
    auto eq = kv.find('=');
    if (kv.substr(0, eq) == key) return eq == std::string_view::npos ? std::string() : std::string(kv.substr(eq + 1));
    i = j + 1;
  }
  return {};
}

Response attachment(std::string body, std::string_view name) {
  Response r;
  r.set("Content-Type", "application/octet-stream");
  r.set("Content-Disposition", fmt::format("attachment; filename=\"{}\"", name));
  r.set("X-Content-Type-Options", "nosniff");
  r.body = std::move(body);
  return r;
}

Response textPlain(std::string body) {
  Response r;
  r.set("Content-Type", "text/plain; charset=utf-8");
  r.set("X-Content-Type-Options", "nosniff");
  r.body = std::move(body);
  return r;
}

Response pageIndex(Request&) {
  Response r;
  r.set("Content-Type", "text/html; charset=utf-8");
  r.body =
      "<html>\n<head>\n<title>/debug/pprof/</title>\n</head>\n<body>\n/debug/pprof/\n<br>\n<p>Set debug=1 as a query "
      "parameter to export in legacy text format</p>\n<br>\nTypes of profiles available:\n<table>\n"
      "<thead><td>Count</td><td>Profile</td></thead>\n"
      "<tr><td></td><td><a href=\"cmdline\">cmdline</a></td></tr>\n"
      "<tr><td></td><td><a href=\"heap\">heap</a></td></tr>\n"
      "<tr><td></td><td><a href=\"profile\">profile</a></td></tr>\n"
      "<tr><td></td><td><a href=\"symbol\">symbol</a></td></tr>\n"
      "</table>\n<ul>\n"
      "<li><div class=profile-name>cmdline: </div> The command line invocation of the current program</li>\n"
      "<li><div class=profile-name>heap: </div> A sampling of memory allocations of live objects (tcmalloc; "
      "sampling is on when TCMALLOC_SAMPLE_PARAMETER is set at start)</li>\n"
      "<li><div class=profile-name>profile: </div> CPU profile. You can specify the duration in the seconds GET "
      "parameter. After you get the profile file, use the pprof tool to analyze it.</li>\n"
      "<li><div class=profile-name>symbol: </div> Maps program counters to function names</li>\n"
      "</ul>\n</body>\n</html>\n";
  return r;
}

Response pageCmdline(Request&) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only the final NUL is dropped; the NULs that separate arguments stay in the body.
  if (!s.empty() && s.back() == '\0') s.pop_back();
  return textPlain(std::move(s));
}

Response pageProfile(Request& r) {
  std::int64_t secs = 0;
  std::string text = queryValue(r.rawQuery, "seconds");
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), secs);
  // Anything that is not a whole positive integer falls back to 30: "abc", "5x" and "0" all give
  // 30, while "7200" is capped to 3600 on the next line.
  if (ec != std::errc() || p != text.data() + text.size() || secs <= 0) secs = kDefaultProfileSeconds;
  secs = std::min(secs, kMaxProfileSeconds);

  // exchange returns the previous flag, so true means another profile is already running.
  if (gCpuProfiling.exchange(true)) {
    return server::plainError(500, "Could not enable CPU profiling: cpu profiling already in use");
  }
  // mkstemp fills in the XXXXXX in place. The descriptor is closed because ProfilerStart is given
  // the path and writes the file itself.
  char path[] = "/tmp/tallowd-cpu-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) {
    gCpuProfiling = false;
    return server::plainError(500, "Could not enable CPU profiling: cannot create a temporary file");
  }
  ::close(fd);
  if (!ProfilerStart(path)) {
    ::unlink(path);
    gCpuProfiling = false;
    return server::plainError(500, "Could not enable CPU profiling: profiler refused to start");
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
  // Polling every 100 ms lets a cancelled request end the profile early; the result then covers
  // the shorter span.
  while (std::chrono::steady_clock::now() < until && !r.ctx.cancelled()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ProfilerStop();
  // The file is read only after ProfilerStop, then removed before the flag is released.
  std::ifstream in(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ::unlink(path);
  gCpuProfiling = false;
  return attachment(std::move(data), "profile");
}

Response pageHeap(Request&) {
#ifdef TALLOW_HAVE_TCMALLOC
  std::string sample;
  MallocExtension::instance()->GetHeapSample(&sample);
  return attachment(std::move(sample), "heap");
#else
  return server::plainError(404, "Unknown profile");
#endif
}

Response pageSymbol(Request& r) {
  // The header line is fixed text; addresses that cannot be resolved add no line of their own.
  std::string out = "num_symbols: 1\n";
  // Addresses come from the body for POST and from the raw query otherwise. They are split on '+',
  // an optional 0x prefix is stripped and the rest is parsed as hex; unparsable words and zero are
  // skipped.
  std::string_view words = r.method == "POST" ? std::string_view(r.body) : std::string_view(r.rawQuery);
  std::size_t i = 0;
  while (i < words.size()) {
    std::size_t j = words.find('+', i);
    if (j == std::string_view::npos) j = words.size();
    std::string_view w = words.substr(i, j - i);
    i = j + 1;
    if (w.starts_with("0x") || w.starts_with("0X")) w.remove_prefix(2);
    std::uintptr_t pc = 0;
    auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), pc, 16);
    if (ec != std::errc() || pc == 0) continue;
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(pc), &info) != 0 && info.dli_sname != nullptr) {
      out += fmt::format("{:#x} {}\n", pc, info.dli_sname);
    }
  }
  return textPlain(std::move(out));
}

const std::vector<Route>& routes() {
  // A function-local static is built once on first call, with thread-safe initialisation. The
  // Route pointers handed out in RouteMatch stay valid for the whole process.
  static const std::vector<Route> rs = [] {
    std::vector<Route> v;
    auto add = [&](std::string method, std::string path, server::HandlerFn fn, bool blocking) {
      v.push_back(Route{std::move(method), std::move(path), std::move(fn),
                        server::RouteOptions{.bodyLimit = std::size_t{1} << 20, .blocking = blocking, .onQueued = {}}});
    };
    add("GET", "/debug/pprof/", pageIndex, false);
    add("GET", "/debug/pprof/cmdline", pageCmdline, true);
    add("GET", "/debug/pprof/profile", pageProfile, true);
    add("GET", "/debug/pprof/heap", pageHeap, true);
    add("GET", "/debug/pprof/symbol", pageSymbol, true);
    add("POST", "/debug/pprof/symbol", pageSymbol, true);
    return v;
  }();
  return rs;
}

}  // namespace

RouteMatch profilingDispatch(Request& r) {
  RouteMatch m;
  // HEAD is looked up as GET, so each GET page also answers HEAD.
  std::string_view method = r.method == "HEAD" ? std::string_view("GET") : std::string_view(r.method);
  for (const Route& route : routes()) {
    if (route.method == method && route.path == r.path) {
      m.route = &route;
      return m;
    }
  }
  // Unmatched paths under /debug/pprof/ report an unknown profile; anything else gets a generic
  // not-found, including a known path with an unrouted method.
  m.refusal = r.path.starts_with("/debug/pprof/") ? server::plainError(404, "Unknown profile")
                                                  : server::plainError(404, "404 page not found");
  return m;
}

void startProfilingListener(std::int64_t port) {
  if (port == 0) {
    port = 6060;
    // A port of 0 selects 6060, unless TALLOW_PPROF_PORT is set and parses entirely as an integer:
    // "6061" is used, while "60a" keeps 6060.
    if (const char* v = std::getenv("TALLOW_PPROF_PORT"); v != nullptr && *v != '\0') {
      std::int64_t p = 0;
      auto [e, ec] = std::from_chars(v, v + std::char_traits<char>::length(v), p);
      if (ec == std::errc() && *e == '\0') port = p;
    }
  }
  server::ServerOptions opts;
  opts.port = port;
  // One I/O thread and two workers; a long CPU profile occupies one worker for its whole duration.
  opts.ioThreads = 1;
  opts.workerThreads = 2;
  // Lives as long as the process: the listener is not part of the shutdown.
  auto* srv = new server::HttpServer(opts, profilingDispatch);
  // The ListenAndServe result is discarded, so a listener that fails to bind does not affect the
  // caller.
  std::thread([srv] { (void)srv->ListenAndServe(); }).detach();
}

}  // namespace tallow::app
