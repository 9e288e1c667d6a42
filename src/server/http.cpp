/*
 * Provides header lookup and editing for the request and response records, the plain error answers
 * and the reason phrases. Header names compare case-insensitively in ASCII only. A lookup returns
 * the first match in arrival order. set removes every header of that name before appending, while
 * add always appends, so repeated headers such as Set-Cookie stay possible.
 */
#include "server/http.h"

namespace tallow::server {

// Only A to Z are folded, so non-ASCII bytes must match exactly. Names of different lengths fail
// without a scan.
bool headerNameEquals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

namespace {
const std::string* findHeader(const std::vector<Header>& hs, std::string_view name) {
  for (const Header& h : hs) {
    if (headerNameEquals(h.name, name)) return &h.value;
  }
  return nullptr;
}
}  // namespace

const std::string* Request::header(std::string_view name) const { return findHeader(headers, name); }

const std::string* Response::header(std::string_view name) const { return findHeader(headers, name); }

// erase returns the next element, so the iterator advances only when nothing was removed. For
// example, two "Set-Cookie" headers followed by set("set-cookie", v) leave one header, now last,
// with the name as given.
Response& Response::set(std::string name, std::string value) {
  for (auto it = headers.begin(); it != headers.end();) {
    if (headerNameEquals(it->name, name)) {
      it = headers.erase(it);
    } else {
      ++it;
    }
  }
  headers.push_back(Header{std::move(name), std::move(value)});
  return *this;
}

Response& Response::add(std::string name, std::string value) {
  headers.push_back(Header{std::move(name), std::move(value)});
  return *this;
}

// The body is the message plus '\n'. For example, plainError(404, "not found") has a 10-byte body.
Response plainError(int status, std::string_view message) {
  Response r;
  r.status = status;
  r.set("Content-Type", "text/plain; charset=utf-8");
  r.set("X-Content-Type-Options", "nosniff");
  r.body.reserve(message.size() + 1);
  r.body.append(message).push_back('\n');
  return r;
}

Response emptyResponse(int status) {
  Response r;
  r.status = status;
  return r;
}

// An unknown code, e.g. 418, gives an empty phrase.
std::string_view statusText(int status) noexcept {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

}  // namespace tallow::server
