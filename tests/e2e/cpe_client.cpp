/*
 * Emulates a CWMP device for end-to-end tests. Free functions build SOAP envelopes as strings:
 * Inform, RPC responses, faults and TransferComplete. readServerRpc parses what the server sends
 * back. CpeClient::post sends envelopes over one persistent HTTP/1.1 connection held in Impl. When
 * the server answers 401, post learns the Digest challenge and retries once, then keeps any
 * session cookie for later posts. connect() clears the nonce, so each new connection stays
 * unauthenticated until challenged again. request() is separate: one connection per call, with no
 * auth or cookie.
 */
#include "e2e/cpe_client.h"

#include <openssl/evp.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <regex>
#include <stdexcept>

#include <fmt/format.h>

#include "soap/parser.h"

namespace tallow::e2e {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Hashes with OpenSSL's EVP MD5 and writes each digest byte as two lowercase hex digits, high
// nibble first, so 16 bytes give 32 characters.
std::string md5Hex(std::string_view s) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), out, &len, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string r;
  for (unsigned i = 0; i < len; ++i) {
    r.push_back(hex[out[i] >> 4]);
    r.push_back(hex[out[i] & 15]);
  }
  return r;
}

namespace {

// Replaces the four characters that are special in element text and in double-quoted attributes,
// e.g. "a<b" becomes "a&lt;b"; an apostrophe passes through unchanged.
std::string xmlEscape(std::string_view s) {
  std::string o;
  for (char c : s) {
    switch (c) {
      case '&': o += "&amp;"; break;
      case '<': o += "&lt;"; break;
      case '>': o += "&gt;"; break;
      case '"': o += "&quot;"; break;
      default: o.push_back(c);
    }
  }
  return o;
}

// Header names are lowercased so that lookups such as header("www-authenticate") work whatever
// case the server used. The body is moved out of the Beast response.
HttpReply toReply(http::response<http::string_body>& res) {
  HttpReply r;
  r.status = static_cast<int>(res.result_int());
  for (const auto& f : res) {
    std::string name(f.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers.emplace(name, std::string(f.value()));
  }
  r.body = std::move(res.body());
  return r;
}

}  // namespace

// Only the id is escaped. body is inserted as-is, so callers must pass XML that is already well
// formed and escaped.
std::string envelope(std::string_view id, std::string_view body) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "xmlns:soapenc=\"http://schemas.xmlsoap.org/soap/encoding/\" xmlns:cwmp=\"urn:dslforum-org:cwmp-1-0\" "
      "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
      "<soap:Header><cwmp:ID soap:mustUnderstand=\"1\">{}</cwmp:ID></soap:Header>"
      "<soap:Body>{}</soap:Body></soap:Envelope>",
      xmlEscape(id), body);
}

static std::string paramList(const std::vector<Param>& params) {
  // The declared array size always equals the number of structs emitted.
  std::string out = fmt::format("<ParameterList soapenc:arrayType=\"cwmp:ParameterValueStruct[{}]\">", params.size());
  for (const auto& p : params) {
    out += fmt::format("<ParameterValueStruct><Name>{}</Name><Value xsi:type=\"{}\">{}</Value></ParameterValueStruct>",
                       xmlEscape(p.name), xmlEscape(p.type), xmlEscape(p.value));
  }
  out += "</ParameterList>";
  return out;
}

std::string informEnvelope(const InformSpec& s) {
  // Each event is a code and command-key pair; the element count is declared up front as with
  // parameters.
  std::string events = fmt::format("<Event soapenc:arrayType=\"cwmp:EventStruct[{}]\">", s.events.size());
  for (const auto& [code, key] : s.events) {
    events += fmt::format("<EventStruct><EventCode>{}</EventCode><CommandKey>{}</CommandKey></EventStruct>",
                          xmlEscape(code), xmlEscape(key));
  }
  events += "</Event>";
  std::string body = fmt::format(
      "<cwmp:Inform><DeviceId><Manufacturer>{}</Manufacturer><OUI>{}</OUI><ProductClass>{}</ProductClass>"
      "<SerialNumber>{}</SerialNumber></DeviceId>{}<MaxEnvelopes>1</MaxEnvelopes>"
      "<CurrentTime>2026-12-16T10:00:00Z</CurrentTime><RetryCount>0</RetryCount>{}</cwmp:Inform>",
      xmlEscape(s.manufacturer), xmlEscape(s.oui), xmlEscape(s.productClass), xmlEscape(s.serial), events,
      paramList(s.params));
  return envelope(s.id, body);
}

std::string gpvResponse(std::string_view id, const std::vector<Param>& params) {
  return envelope(id, "<cwmp:GetParameterValuesResponse>" + paramList(params) + "</cwmp:GetParameterValuesResponse>");
}

std::string spvResponse(std::string_view id, int status) {
  return envelope(id, fmt::format("<cwmp:SetParameterValuesResponse><Status>{}</Status></cwmp:SetParameterValuesResponse>",
                                  status));
}

// The method name fills both the opening and the closing tag and is not escaped, e.g.
// "RebootResponse" gives <cwmp:RebootResponse></cwmp:RebootResponse>.
std::string emptyResponse(std::string_view id, std::string_view method) {
  return envelope(id, fmt::format("<cwmp:{0}></cwmp:{0}>", method));
}

std::string addObjectResponse(std::string_view id, int instance, int status) {
  return envelope(id, fmt::format("<cwmp:AddObjectResponse><InstanceNumber>{}</InstanceNumber><Status>{}</Status>"
                                  "</cwmp:AddObjectResponse>",
                                  instance, status));
}

std::string deleteObjectResponse(std::string_view id, int status) {
  return envelope(id, fmt::format("<cwmp:DeleteObjectResponse><Status>{}</Status></cwmp:DeleteObjectResponse>", status));
}

std::string gpnResponse(std::string_view id, const std::vector<std::pair<std::string, bool>>& names) {
  std::string list = fmt::format("<ParameterList soapenc:arrayType=\"cwmp:ParameterInfoStruct[{}]\">", names.size());
  for (const auto& [n, w] : names) {
    // The boolean is written as "1" or "0".
    list += fmt::format("<ParameterInfoStruct><Name>{}</Name><Writable>{}</Writable></ParameterInfoStruct>",
                        xmlEscape(n), w ? "1" : "0");
  }
  list += "</ParameterList>";
  return envelope(id, "<cwmp:GetParameterNamesResponse>" + list + "</cwmp:GetParameterNamesResponse>");
}

// The outer SOAP fault text is fixed. The caller's code and message go into the cwmp:Fault detail.
std::string faultEnvelope(std::string_view id, int code, std::string_view message) {
  return envelope(id, fmt::format("<soap:Fault><faultcode>Client</faultcode><faultstring>CWMP fault</faultstring>"
                                  "<detail><cwmp:Fault><FaultCode>{}</FaultCode><FaultString>{}</FaultString>"
                                  "</cwmp:Fault></detail></soap:Fault>",
                                  code, xmlEscape(message)));
}

std::string transferComplete(std::string_view id, std::string_view commandKey, int faultCode,
                             std::string_view faultString) {
  // The fault struct is always included, whatever the code; start and completion times are fixed.
  return envelope(id, fmt::format("<cwmp:TransferComplete><CommandKey>{}</CommandKey><FaultStruct><FaultCode>{}</FaultCode>"
                                  "<FaultString>{}</FaultString></FaultStruct>"
                                  "<StartTime>2026-12-16T10:00:00Z</StartTime><CompleteTime>2026-12-16T10:01:00Z</CompleteTime>"
                                  "</cwmp:TransferComplete>",
                                  xmlEscape(commandKey), faultCode, xmlEscape(faultString)));
}

// If parsing fails, the result has empty method, id and body, which callers can test for. The
// method body is copied into an owned string.
ServerRpc readServerRpc(const std::string& body) {
  ServerRpc r;
  auto msg = soap::ParseSoapEnvelope(body);
  if (!msg) return r;
  r.method = msg->MethodName;
  r.id = msg->ID;
  r.body = std::string(msg->MethodBody);
  return r;
}

struct CpeClient::Impl {
  std::string host;
  std::uint16_t port;
  std::string user, password;
  asio::io_context ioc;
  std::unique_ptr<beast::tcp_stream> stream;
  beast::flat_buffer buf;
  // Digest state of this connection.
  std::string realm, nonce, opaque, qop;
  // Nonce count for the current nonce. post() resets it when a new challenge arrives, and
  // authorization() raises it for every request.
  unsigned nc = 0;

  // Each call replaces the stream. Clearing the buffer drops bytes left from the old connection.
  // Clearing the nonce means the first request on the new connection goes without Authorization
  // and waits for a fresh challenge.
  void connect() {
    tcp::resolver resolver(ioc);
    stream = std::make_unique<beast::tcp_stream>(ioc);
    stream->connect(resolver.resolve(host, std::to_string(port)));
    buf.clear();
    nonce.clear();
  }

  std::string authorization(std::string_view method, std::string_view uri) {
    ++nc;
    // The first request after a challenge has nc=1, sent as "00000001".
    std::string ncs = fmt::format("{:08x}", nc);
    // The cnonce is derived from nc, so it differs per request. The product is unsigned arithmetic
    // and wraps modulo 2^32 before being printed as 16 hex digits.
    std::string cnonce = fmt::format("{:016x}", nc * 2654435761u);
    std::string ha1 = md5Hex(user + ":" + realm + ":" + password);
    std::string ha2 = md5Hex(fmt::format("{}:{}", method, uri));
    // response = MD5(HA1:nonce:nc:cnonce:auth:HA2), with the quality of protection fixed to
    // "auth".
    std::string resp = md5Hex(fmt::format("{}:{}:{}:{}:auth:{}", ha1, nonce, ncs, cnonce, ha2));
    return fmt::format(
        "Digest username=\"{}\", realm=\"{}\", nonce=\"{}\", uri=\"{}\", qop=auth, nc={}, cnonce=\"{}\", "
        "response=\"{}\", opaque=\"{}\"",
        user, realm, nonce, uri, ncs, cnonce, resp, opaque);
  }

  HttpReply roundTrip(std::string_view body, std::string_view path, const std::string& cookie,
                      const std::vector<std::pair<std::string, std::string>>& extra) {
    // Connects lazily, so the first call or the first call after a reset opens a fresh connection.
    if (!stream) connect();
    http::request<http::string_body> req{http::verb::post, std::string(path), 11};
    req.set(http::field::host, host);
    req.set(http::field::content_type, "text/xml; charset=utf-8");
    req.keep_alive(true);
    if (!cookie.empty()) req.set(http::field::cookie, "session=" + cookie);
    // Authorization is added only once a nonce is known from a 401.
    if (!nonce.empty()) req.set(http::field::authorization, authorization("POST", path));
    // Extra headers are set last, so they replace any same-named header set above.
    for (const auto& [k, v] : extra) req.set(k, v);
    req.body() = std::string(body);
    req.prepare_payload();
    http::write(*stream, req);
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    http::read(*stream, buf, parser);
    auto res = parser.release();
    bool keep = res.keep_alive();
    HttpReply r = toReply(res);
    // If the server will not keep the connection alive, the stream is dropped, and the next call
    // reconnects (which also forgets the nonce).
    if (!keep) stream.reset();
    return r;
  }
};

CpeClient::CpeClient(std::string host, std::uint16_t port, std::string user, std::string password)
    : impl_(std::make_unique<Impl>()) {
  impl_->host = std::move(host);
  impl_->port = port;
  impl_->user = std::move(user);
  impl_->password = std::move(password);
}

CpeClient::~CpeClient() = default;

// The next post reconnects and starts without Authorization.
void CpeClient::dropConnection() { impl_->stream.reset(); }

HttpReply CpeClient::post(std::string_view body, std::string_view path,
                          const std::vector<std::pair<std::string, std::string>>& extraHeaders) {
  HttpReply r = impl_->roundTrip(body, path, cookie_, extraHeaders);
  if (r.status == 401) {
    // Collects key="value" pairs from the challenge. Only realm, nonce and opaque are stored;
    // unquoted parameters do not match at all.
    static const std::regex kv(R"re((\w+)="([^"]*)")re");
    std::string h = r.header("www-authenticate");
    for (std::sregex_iterator it(h.begin(), h.end(), kv), end; it != end; ++it) {
      std::string k = (*it)[1], v = (*it)[2];
      if (k == "realm") impl_->realm = v;
      if (k == "nonce") impl_->nonce = v;
      if (k == "opaque") impl_->opaque = v;
    }
    impl_->nc = 0;
    // Retries at most once, and only if a nonce was found. A second 401 is returned to the caller
    // as is.
    if (!impl_->nonce.empty()) r = impl_->roundTrip(body, path, cookie_, extraHeaders);
  }
  std::string sc = r.header("set-cookie");
  if (sc.rfind("session=", 0) == 0) {
    auto end = sc.find(';');
    // Takes the value up to the first ';', e.g. "session=abc; Path=/" gives substr(8, 3) = "abc".
    // A reply without such a header leaves the stored cookie unchanged.
    cookie_ = sc.substr(8, end == std::string::npos ? std::string::npos : end - 8);
  }
  return r;
}

// Opens its own io_context and connection for a single exchange. The connection closes when stream
// leaves scope, and no cookie or Digest state is used.
HttpReply CpeClient::request(const std::string& host, std::uint16_t port, std::string_view method,
                             std::string_view target, std::string_view body,
                             const std::vector<std::pair<std::string, std::string>>& headers) {
  asio::io_context ioc;
  tcp::resolver resolver(ioc);
  beast::tcp_stream stream(ioc);
  stream.connect(resolver.resolve(host, std::to_string(port)));
  http::request<http::string_body> req{http::string_to_verb(method), std::string(target), 11};
  req.set(http::field::host, host);
  for (const auto& [k, v] : headers) req.set(k, v);
  // An empty POST still gets a body and Content-Length: 0; other methods send no body unless one
  // is given.
  if (!body.empty() || method == "POST") {
    req.body() = std::string(body);
    req.prepare_payload();
  }
  http::write(stream, req);
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  // A HEAD reply announces a length but carries no body, so the parser is told to skip it instead
  // of waiting for those bytes.
  if (method == "HEAD") parser.skip(true);
  http::read(stream, buf, parser);
  auto res = parser.release();
  return toReply(res);
}

}  // namespace tallow::e2e
