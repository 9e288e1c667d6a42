// Routing of the front door: path rewriting, method matching, the router's refusals, and
// the health report, without sockets.
#include <gtest/gtest.h>

#include <ostream>

#include "server/router.h"
#include "server/server.h"

namespace tallow::server {
namespace {

// Only the two thread counts differ from the default ServerOptions, so each test's server stays
// minimal.
ServerOptions smallOptions() {
  ServerOptions o;
  o.ioThreads = 1;
  o.workerThreads = 1;
  return o;
}

// Fills path and rawQuery the way the server's own parsing would: the path percent-decoded, the
// query raw. A target that splitTarget refuses fails the calling test here, so every routing row
// must use a target it accepts.
Request makeRequest(std::string method, std::string target) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  EXPECT_TRUE(splitTarget(r.target, r.path, r.rawQuery)) << r.target;
  return r;
}

// Records which handler ran and what it was given, so routing can be checked apart from the
// response.
struct Seen {
  std::string route;
  std::string path;
  std::string rawQuery;
};

// Wraps a server whose three handlers are all recorders. Each stores its route name with the
// request's path and query in seen_, then returns a default Response whose body is that name.
class FrontDoor {
 public:
  // cfg_ is declared before srv_, so it is already constructed when NewServer receives it;
  // reordering these members would hand NewServer an unconstructed config.
  FrontDoor() : srv_(NewServer(cfg_, nullptr, nullptr, smallOptions())) {
    // name always points to one of the string literals passed below, so it outlives every handler
    // that captures it.
    auto record = [this](const char* name) {
      return [this, name](handler&, Request& r) {
        seen_ = Seen{name, r.path, r.rawQuery};
        Response res;
        res.body = name;
        return res;
      };
    };
    srv_->setCwmpHandler(record("cwmp"));
    srv_->setSpeedtestHandler(record("speedtest"));
    srv_->setFirmwareHandler(record("firmware"));
  }
  Server& server() { return *srv_; }
  const Seen& seen() const { return seen_; }

 private:
  config::Config cfg_;
  std::unique_ptr<Server> srv_;
  // A fresh FrontDoor per case leaves route empty when the server refuses the request or answers
  // it without any of the three handlers.
  Seen seen_;
};

// For a 301 the path field holds the expected Location rather than a handler path.
struct RouteCase {
  std::string method;
  std::string target;
  int status;
  std::string route;     // handler reached, "" for a refusal
  std::string path;      // path the handler saw, or the Location of a redirect
  std::string allow;     // Allow header of a 405
  std::string rawQuery;  // query the handler saw
};

void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.method << " " << c.target; }

class Routes : public ::testing::TestWithParam<RouteCase> {};

TEST_P(Routes, ReachTheRightHandlerWithTheRightPath) {
  const RouteCase& c = GetParam();
  FrontDoor fd;
  Request r = makeRequest(c.method, c.target);
  Response res = fd.server().serve(r);
  EXPECT_EQ(res.status, c.status);
  EXPECT_EQ(fd.seen().route, c.route);
  // Path and query are compared only when a handler ran. A 301 row reuses the path field for the
  // Location check below.
  if (!c.route.empty()) {
    EXPECT_EQ(fd.seen().path, c.path);
    EXPECT_EQ(fd.seen().rawQuery, c.rawQuery);
  }
  if (c.status == 301) {
    ASSERT_TRUE(res.header("Location"));
    EXPECT_EQ(*res.header("Location"), c.path);
  }
  if (c.status == 405) {
    ASSERT_TRUE(res.header("Allow"));
    EXPECT_EQ(*res.header("Allow"), c.allow);
    EXPECT_EQ(res.body, "Method Not Allowed\n");
    EXPECT_EQ(*res.header("Content-Type"), "text/plain; charset=utf-8");
  }
}

// Traced rows: "POST /acs/?id=7&x" reaches cwmp with its path rewritten to "/" while "id=7&x"
// passes through unchanged. "GET /fir%6dware/a%2Fb" is decoded by splitTarget to "/firmware/a/b"
// before matching, so the encoded slash acts as a real separator. "GET /health" gets 200 from no
// recording handler. In the 405 rows POST is always allowed, and HEAD appears wherever GET covers
// the path.
INSTANTIATE_TEST_SUITE_P(
    Table, Routes,
    ::testing::Values(
        // Every POST reaches the CWMP handler, as "/" unless its path begins with /health.
        RouteCase{"POST", "/", 200, "cwmp", "/", "", ""},
        RouteCase{"POST", "/acs", 200, "cwmp", "/", "", ""},
        RouteCase{"POST", "/cwmp/tr069", 200, "cwmp", "/", "", ""},
        RouteCase{"POST", "/acs/?id=7&x", 200, "cwmp", "/", "", "id=7&x"},
        RouteCase{"POST", "http://acs.example.net:7547/tr069", 200, "cwmp", "/", "", ""},
        RouteCase{"POST", "/health", 200, "cwmp", "/health", "", ""},
        RouteCase{"POST", "/healthz", 200, "cwmp", "/healthz", "", ""},
        RouteCase{"POST", "/health/deep", 200, "cwmp", "/health/deep", "", ""},
        // GET routes, and HEAD through them.
        RouteCase{"GET", "/health", 200, "", "", "", ""},
        RouteCase{"GET", "/speedtest/100", 200, "speedtest", "/speedtest/100", "", ""},
        RouteCase{"GET", "/speedtest/", 200, "speedtest", "/speedtest/", "", ""},
        RouteCase{"HEAD", "/firmware/3f2a/b", 200, "firmware", "/firmware/3f2a/b", "", ""},
        RouteCase{"GET", "/fir%6dware/a%2Fb", 200, "firmware", "/firmware/a/b", "", ""},
        // Paths covered only by "POST /": 405 naming the methods that do cover them.
        RouteCase{"GET", "/", 405, "", "", "POST", ""},
        RouteCase{"GET", "/acs", 405, "", "", "POST", ""},
        RouteCase{"GET", "/health/", 405, "", "", "POST", ""},
        RouteCase{"HEAD", "/", 405, "", "", "POST", ""},
        RouteCase{"PUT", "/health", 405, "", "", "GET, HEAD, POST", ""},
        RouteCase{"DELETE", "/firmware/1", 405, "", "", "GET, HEAD, POST", ""},
        RouteCase{"OPTIONS", "/speedtest", 405, "", "", "GET, HEAD, POST", ""},
        // A subtree root without its slash, and unclean paths, are redirected.
        RouteCase{"GET", "/speedtest", 301, "", "/speedtest/", "", ""},
        RouteCase{"GET", "/firmware?x=1", 301, "", "/firmware/?x=1", "", ""},
        RouteCase{"GET", "/speedtest/../health", 301, "", "/health", "", ""},
        RouteCase{"GET", "//health", 301, "", "/health", "", ""}));

// Even with no handler installed, each of the three routes still matches and answers 501 with no
// body and no headers, not 404.
TEST(Routes, UninstalledRoutesAnswer501WithNoBody) {
  config::Config cfg;
  auto srv = NewServer(cfg, nullptr, nullptr, smallOptions());
  for (auto [method, target] : {std::pair{"POST", "/"}, std::pair{"GET", "/speedtest/10"}, std::pair{"GET", "/firmware/x"}}) {
    Request r = makeRequest(method, target);
    Response res = srv->serve(r);
    EXPECT_EQ(res.status, 501) << target;
    EXPECT_TRUE(res.body.empty()) << target;
    EXPECT_TRUE(res.headers.empty()) << target;
  }
}

// dispatch returns the matched route without running it, which exposes its options. Only the POST
// route has a bodyLimit, and only health has blocking set to false.
TEST(Routes, OnlyTheCwmpRouteReadsBodiesAndOnlyHealthRunsOnTheIoThread) {
  config::Config cfg;
  auto srv = NewServer(cfg, nullptr, nullptr, smallOptions());
  struct Want {
    const char* method;
    const char* target;
    std::optional<std::size_t> bodyLimit;
    bool blocking;
  };
  for (const Want& w : {Want{"POST", "/anything", kMaxCwmpBody, true}, Want{"GET", "/health", std::nullopt, false},
                        Want{"GET", "/speedtest/1", std::nullopt, true}, Want{"GET", "/firmware/1", std::nullopt, true}}) {
    Request r = makeRequest(w.method, w.target);
    RouteMatch m = srv->dispatch(r);
    ASSERT_NE(m.route, nullptr) << w.target;
    EXPECT_EQ(m.route->opts.bodyLimit, w.bodyLimit) << w.target;
    EXPECT_EQ(m.route->opts.blocking, w.blocking) << w.target;
  }
  // Pins the CWMP limit at 5 × 1024 × 1024 = 5,242,880 bytes.
  EXPECT_EQ(kMaxCwmpBody, 5u * 1024 * 1024);
}

// A bare Router shows how 404, 405 and 301 are chosen. "GET /a" is exact, so "/a/" gives 404. "GET
// /b/" is a subtree, so "/b/x" matches and "/b" is redirected. POST /a gets 405 because GET covers
// that path, while POST /c gets 404 because no route does. HEAD /a is served by the GET route.
TEST(Router, AnswersNotFoundWhereNoMethodCoversThePath) {
  Router router;
  router.handle("GET /a", [](Request&) { return Response{}; });
  router.handle("GET /b/", [](Request&) { return Response{}; });
  struct Case {
    const char* method;
    const char* target;
    int status;
  } cases[] = {{"GET", "/a", 200},   {"HEAD", "/a", 200},  {"GET", "/b/x", 200}, {"GET", "/c", 404},
               {"GET", "/a/", 404},  {"POST", "/a", 405}, {"POST", "/c", 404},  {"GET", "/b", 301}};
  for (const Case& c : cases) {
    Request r = makeRequest(c.method, c.target);
    Response res = router.serve(r);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
    if (c.status == 404) {
      EXPECT_EQ(res.body, "404 page not found\n");
      EXPECT_EQ(*res.header("X-Content-Type-Options"), "nosniff");
    }
  }
}

// A pattern must be a method, a single space, then a path starting with "/". A missing path, a
// path without its slash, an empty method or a doubled space each throw std::invalid_argument.
TEST(Router, RejectsMalformedPatterns) {
  Router router;
  for (const char* p : {"GET", "GET health", " /x", "GET  /x"}) {
    EXPECT_THROW(router.handle(p, [](Request&) { return Response{}; }), std::invalid_argument) << p;
  }
}

// Both origin-form and absolute-form targets are accepted. For the absolute form, scheme and host
// are dropped, and a missing path becomes "/". A fragment is discarded and an empty query gives
// "". Failure comes from a truncated or non-hex escape, from "*", and from a path without a
// leading slash.
TEST(Targets, SplitIntoDecodedPathAndRawQuery) {
  struct Case {
    const char* target;
    bool ok;
    const char* path;
    const char* query;
  } cases[] = {
      {"/", true, "/", ""},
      {"/a%20b?x=%20y", true, "/a b", "x=%20y"},
      {"/a?", true, "/a", ""},
      {"/a#frag", true, "/a", ""},
      {"http://h:1/p/q?z", true, "/p/q", "z"},
      {"http://h", true, "/", ""},
      {"http://h?q=1", true, "/", "q=1"},
      {"/bad%2", false, "", ""},
      {"/bad%zz", false, "", ""},
      {"*", false, "", ""},
      {"relative/path", false, "", ""},
  };
  for (const Case& c : cases) {
    std::string path, query;
    EXPECT_EQ(splitTarget(c.target, path, query), c.ok) << c.target;
    if (c.ok) {
      EXPECT_EQ(path, c.path) << c.target;
      EXPECT_EQ(query, c.query) << c.target;
    }
  }
}

// Repeated slashes collapse and "." and ".." resolve without ever climbing above the root, so
// "/../.." gives "/". Empty input becomes "/". A trailing slash survives only when the input had
// one: "/a/b/../" gives "/a/", but "/a/b/.." gives "/a".
TEST(Targets, CleanPathResolvesDotsAndKeepsTheTrailingSlash) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"", "/"},          {"/", "/"},         {"//", "/"},           {"/a//b", "/a/b"},
               {"/a/./b/", "/a/b/"}, {"/a/../b", "/b"},  {"/../..", "/"},       {"/a/b/..", "/a"},
               {"/a/b/../", "/a/"},  {"/a/.", "/a"},     {"/firmware/", "/firmware/"}};
  for (const Case& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
}

// Compared byte for byte: keys appear in alphabetical order and the body ends with a newline.
TEST(Health, FreshServerReportsZerosByteForByte) {
  config::Config cfg;
  auto srv = NewServer(cfg, nullptr, nullptr, smallOptions());
  Request r = makeRequest("GET", "/health");
  Response res = srv->serve(r);
  EXPECT_EQ(res.status, 200);
  ASSERT_TRUE(res.header("Content-Type"));
  EXPECT_EQ(*res.header("Content-Type"), "application/json");
  EXPECT_EQ(res.body, "{\"concurrent\":0,\"dropped\":0,\"sessions\":0,\"status\":\"ok\",\"total\":0}\n");
}

// The counters are written straight onto the handler that routes() returns, and the session count
// comes from the installed callback. The total exceeds 32 bits, so any narrowing would show. serve
// still returns the full body for HEAD.
TEST(Health, ReportsEachCounterUnderItsOwnName) {
  config::Config cfg;
  auto srv = NewServer(cfg, nullptr, nullptr, smallOptions());
  handler& h = srv->routes();
  h.concurrentRequests = 3;
  h.totalRequests = 1234567890123;
  h.droppedRequests = 17;
  srv->setActiveSessionCount([] { return std::int64_t{42}; });
  Request r = makeRequest("HEAD", "/health");
  Response res = srv->serve(r);
  EXPECT_EQ(res.body, "{\"concurrent\":3,\"dropped\":17,\"sessions\":42,\"status\":\"ok\",\"total\":1234567890123}\n");
}

}  // namespace
}  // namespace tallow::server
