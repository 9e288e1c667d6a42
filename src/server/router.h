#pragma once
// Method-and-path routing in front of the route handlers, and the path rewriting that lets
// CPEs use any ACS URL path on this server.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/http.h"

namespace tallow::server {

using HandlerFn = std::function<Response(Request&)>;

struct RouteOptions {
  // Largest body handed to the handler; a longer one sets Request::bodyError. nullopt: the
  // route does not read bodies, so the server drains a small one and drops the connection
  // after a large one.
  std::optional<std::size_t> bodyLimit;
  // Runs on the worker pool (anything that may block); false runs on the I/O thread and
  // must be quick and non-blocking.
  bool blocking = true;
  // Blocking routes: runs on the I/O thread as the request is handed to the worker pool,
  // so that what it counts includes requests still waiting for a worker.
  std::function<void(Request&)> onQueued;
};

struct Route {
  std::string method;
  std::string path;  // ending in "/": that path and every path below it; otherwise exact
  HandlerFn fn;
  RouteOptions opts;
};

// What the router decided for one request: a route to run, or an answer ready to send
// (404, 405, a redirect to the cleaned path or to the subtree's "/" form).
struct RouteMatch {
  const Route* route = nullptr;
  Response refusal;
};

class Router {
 public:
  // `pattern` is "METHOD /path". A GET route also answers HEAD.
  void handle(std::string_view pattern, HandlerFn fn, RouteOptions opts = {});
  RouteMatch match(const Request& r) const;
  // match() and, for a route, run it on the calling thread.
  Response serve(Request& r) const;

 private:
  const Route* find(std::string_view method, std::string_view path) const;
  std::vector<std::string> allowedMethods(std::string_view path) const;
  std::vector<Route> routes_;
};

// Every POST whose path is neither "/" nor begins with "/health" is routed as "/"; the
// query, headers and body stay as they were.
struct pathRewriter {
  const Router* next = nullptr;

  static void rewrite(Request& r);
  RouteMatch match(Request& r) const {
    rewrite(r);
    return next->match(r);
  }
  Response serve(Request& r) const {
    rewrite(r);
    return next->serve(r);
  }
};

// Splits a request target (origin form "/p?q" or absolute form "http://h/p?q") into the
// decoded path and the raw query. Fails on a target that is neither or on a bad %-escape.
bool splitTarget(std::string_view target, std::string& path, std::string& rawQuery);

// The canonical form of a URL path: "." and ".." resolved, repeated "/" folded, a trailing
// "/" kept. "" becomes "/".
std::string cleanPath(std::string_view p);

}  // namespace tallow::server
