#pragma once
// Plain request and response records of the HTTP front door. Route handlers (the CWMP
// exchange, the downloads, health) work only on these, so they are testable without
// sockets and this header stays free of the networking library.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tallow::server {

struct Header {
  std::string name;
  std::string value;
};

// Case-insensitive ASCII comparison of header names.
bool headerNameEquals(std::string_view a, std::string_view b) noexcept;

// Ends when the client goes away: the server sets it when the peer closes or resets the
// connection while its request is being handled. Storage calls made for the request poll
// it (between statements) and stop early; background work takes Context::background().
class Context {
 public:
  Context() : state_(std::make_shared<std::atomic<bool>>(false)) {}
  // A context that is never cancelled, for work that outlives a request.
  static Context background() { return Context(); }

  bool cancelled() const noexcept { return state_->load(std::memory_order_acquire); }
  void cancel() const noexcept { state_->store(true, std::memory_order_release); }

 private:
  std::shared_ptr<std::atomic<bool>> state_;
};

struct Request {
  std::string method;      // as sent ("POST", "GET", "HEAD", ...)
  std::string target;      // the request target as sent, e.g. "/acs?x=1"
  std::string path;        // decoded URL path as routed (path rewriting may have replaced it)
  std::string rawQuery;    // the text after '?', undecoded, without the '?'
  std::string host;        // the Host header
  int versionMajor = 1;
  int versionMinor = 1;
  std::vector<Header> headers;  // in arrival order, names as sent
  std::string body;
  // Set when the body could not be read whole: it was longer than the route's body limit
  // ("http: request body too large") or the client stopped sending ("unexpected EOF").
  // `body` then holds what arrived, at most the limit.
  std::optional<Error> bodyError;
  std::string remoteAddr;  // peer address as the server saw it: "ip:port", "[v6]:port"
  Context ctx;
  // Set by the CWMP route's queue hook once the request counters count this request.
  bool counted = false;

  // The first header of that name (case-insensitive), or nullptr.
  const std::string* header(std::string_view name) const;
};

// A response body produced piece by piece (files, long generated payloads), so large
// downloads never sit in memory. The server calls read() from one thread at a time.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // Total bytes the stream will produce; sent as Content-Length.
  virtual std::uint64_t size() const = 0;
  // Fills up to `n` bytes; returns how many. 0 before size() bytes were produced is a read
  // failure: the server then drops the connection, the only honest signal left.
  virtual std::size_t read(char* buf, std::size_t n) = 0;
};

struct Response {
  int status = 200;
  std::vector<Header> headers;
  std::string body;
  // When set, it replaces `body` and its size is the Content-Length.
  std::shared_ptr<BodyStream> stream;
  // Close the connection after this response (also implied by a "Connection: close" header).
  bool close = false;

  Response& set(std::string name, std::string value);  // replaces a header of that name
  Response& add(std::string name, std::string value);  // appends
  const std::string* header(std::string_view name) const;
};

// The standard plain-text error answer: the message and a line break, with
// "text/plain; charset=utf-8" and "X-Content-Type-Options: nosniff".
Response plainError(int status, std::string_view message);
// A status with no body at all (Content-Length: 0).
Response emptyResponse(int status);

// Standard reason phrase ("Not Found"), or empty for an unknown code.
std::string_view statusText(int status) noexcept;

}  // namespace tallow::server
