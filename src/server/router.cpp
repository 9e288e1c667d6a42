/*
 * Splits request targets into a decoded path and a raw query, and puts paths in canonical form.
 * Routes are picked from a flat list by the longest covering path, and GET routes also answer
 * HEAD. Router::match returns either the route or a ready refusal: a 301 to a subtree's "/" form
 * or to the cleaned path, a 405 with Allow, or a 404. pathRewriter changes the path before
 * Router::match sees it.
 */
#include "server/router.h"

#include <algorithm>
#include <stdexcept>

namespace tallow::server {
namespace {

// A path ending in "/" covers itself and everything below it: "/f/" covers "/f/a" but not "/f".
bool covers(const Route& r, std::string_view path) {
  if (!r.path.empty() && r.path.back() == '/') return path.starts_with(r.path);
  return path == r.path;
}

bool methodMatches(std::string_view routeMethod, std::string_view method) {
  return routeMethod == method || (method == "HEAD" && routeMethod == "GET");
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A "%" needs two hex digits after it, so "%4" at the end or "%zz" fails. "%2F" decodes to a
// literal "/".
bool percentDecode(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    if (i + 2 >= in.size()) return false;
    int hi = hexValue(in[i + 1]);
    int lo = hexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// The query is carried along, so a redirect of "/a/../b?x=1" goes to "/b?x=1". Only GET and HEAD
// get the HTML body, with the location escaped.
Response redirect(const Request& r, std::string location) {
  if (!r.rawQuery.empty()) location += "?" + r.rawQuery;
  Response res;
  res.status = 301;
  res.set("Location", location);
  if (r.method == "GET" || r.method == "HEAD") {
    res.set("Content-Type", "text/html; charset=utf-8");
    res.body = "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n";
  }
  return res;
}

}  // namespace

// Example: "/a//b/../c/" keeps a and c plus the trailing slash, giving "/a/c/". A ".." at the root
// is dropped, so "/.." gives "/".
std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> segs;
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // dropped
    } else if (seg == "..") {
      if (!segs.empty()) segs.pop_back();
    } else {
      segs.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (std::string_view s : segs) {
    out.push_back('/');
    out.append(s);
  }
  if (out.empty()) return "/";
  // A trailing "/" names a subtree: keep it.
  if (p.back() == '/') out.push_back('/');
  return out;
}

bool splitTarget(std::string_view target, std::string& path, std::string& rawQuery) {
  std::string_view rest = target;
  if (!rest.starts_with("/")) {
    // Absolute form: scheme "://" authority, then the path.
    auto scheme = rest.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return false;
    rest.remove_prefix(scheme + 3);
    auto slash = rest.find_first_of("/?");
    if (slash == std::string_view::npos) {
      rest = "/";
    } else {
      rest.remove_prefix(slash);
    }
    if (rest.starts_with("?")) {
      rawQuery.assign(rest.substr(1));
      path = "/";
      return true;
    }
  }
  auto q = rest.find('?');
  std::string_view rawPath = rest.substr(0, q);
  rawQuery.assign(q == std::string_view::npos ? std::string_view{} : rest.substr(q + 1));
  auto hash = rawQuery.find('#');
  if (hash != std::string::npos) rawQuery.resize(hash);
  auto pathHash = rawPath.find('#');
  if (pathHash != std::string_view::npos) rawPath = rawPath.substr(0, pathHash);
  return percentDecode(rawPath, path);
}

void Router::handle(std::string_view pattern, HandlerFn fn, RouteOptions opts) {
  auto sp = pattern.find(' ');
  // A pattern needs a non-empty method, one space, then "/", so "GET" or "GET x" throws.
  // Duplicates are accepted, and find keeps the earlier one.
  if (sp == std::string_view::npos || sp == 0 || sp + 1 >= pattern.size() || pattern[sp + 1] != '/') {
    throw std::invalid_argument("router: bad pattern: " + std::string(pattern));
  }
  routes_.push_back(Route{std::string(pattern.substr(0, sp)), std::string(pattern.substr(sp + 1)), std::move(fn), opts});
}

// The longest covering path wins. At equal length a route of the exact method beats a GET route
// answering HEAD, so HEAD /a picks "HEAD /a" over "GET /a" in either registration order.
const Route* Router::find(std::string_view method, std::string_view path) const {
  const Route* best = nullptr;
  for (const Route& r : routes_) {
    if (!covers(r, path)) continue;
    // HEAD prefers a route of its own over the GET route of the same path.
    bool exactMethod = r.method == method;
    if (!exactMethod && !methodMatches(r.method, method)) continue;
    if (best == nullptr || r.path.size() > best->path.size() ||
        (r.path.size() == best->path.size() && exactMethod && best->method != method)) {
      best = &r;
    }
  }
  return best;
}

std::vector<std::string> Router::allowedMethods(std::string_view path) const {
  std::vector<std::string> ms;
  // Probing path+"/" lets "/f" report the methods of "GET /f/". A route on "/" covers every path,
  // so once one exists a miss is a 405, never a 404.
  std::string withSlash = std::string(path) + "/";
  for (const Route& r : routes_) {
    if (!covers(r, path) && !covers(r, withSlash)) continue;
    ms.push_back(r.method);
    if (r.method == "GET") ms.emplace_back("HEAD");
  }
  std::sort(ms.begin(), ms.end());
  ms.erase(std::unique(ms.begin(), ms.end()), ms.end());
  return ms;
}

RouteMatch Router::match(const Request& r) const {
  RouteMatch m;
  // CONNECT targets are not paths, so they get no cleaning and no cleaned-path redirect.
  std::string path = r.method == "CONNECT" ? r.path : cleanPath(r.path);
  const Route* route = find(r.method, path);
  bool exact = route != nullptr && (route->path.back() != '/' || route->path == path);
  // Example: with only "GET /f/", GET "/f" finds nothing, the probe finds "/f/" exactly, and the
  // answer is a 301 to "/f/". A request for "/f/x" never redirects, since no route is "/f/x/".
  if (!exact && !path.ends_with("/")) {
    std::string withSlash = path + "/";
    const Route* sub = find(r.method, withSlash);
    if (sub != nullptr && sub->path == withSlash) {
      m.refusal = redirect(r, withSlash);
      return m;
    }
  }
  // Any change made by cleaning, such as "/a//b", answers a 301 to "/a/b" rather than routing.
  if (path != r.path) {
    m.refusal = redirect(r, path);
    return m;
  }
  if (route != nullptr) {
    m.route = route;
    return m;
  }
  auto allowed = allowedMethods(path);
  if (!allowed.empty()) {
    std::string allow;
    for (const auto& a : allowed) {
      if (!allow.empty()) allow += ", ";
      allow += a;
    }
    m.refusal = plainError(405, "Method Not Allowed");
    m.refusal.set("Allow", allow);
    return m;
  }
  m.refusal = plainError(404, "404 page not found");
  return m;
}

Response Router::serve(Request& r) const {
  RouteMatch m = match(r);
  if (m.route == nullptr) return std::move(m.refusal);
  return m.route->fn(r);
}

void pathRewriter::rewrite(Request& r) {
  // POST "/acs" becomes "/", while "/health", "/healthz" and non-POST requests keep their path.
  // The rewrite runs before cleaning, so a rewritten path is already clean.
  if (r.method == "POST" && r.path != "/" && !r.path.starts_with("/health")) r.path = "/";
}

}  // namespace tallow::server
