#pragma once
// A test CPE: speaks CWMP over one keep-alive HTTP connection with digest authentication
// (challenge once, then reuse the nonce with a growing nonce count) and the session cookie.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tallow::e2e {

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names, first value
  std::string body;
  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct Param {
  std::string name;
  std::string value;
  std::string type = "xsd:string";
};

struct InformSpec {
  std::string serial;
  std::string oui = "202BC1";
  std::string manufacturer = "Huawei Technologies Co., Ltd.";
  std::string productClass = "BM632w";
  std::vector<std::pair<std::string, std::string>> events{{"2 PERIODIC", ""}};
  std::vector<Param> params;
  std::string id = "1";
};

// CPE-side envelopes.
std::string informEnvelope(const InformSpec& s);
std::string envelope(std::string_view id, std::string_view body);
std::string gpvResponse(std::string_view id, const std::vector<Param>& params);
std::string spvResponse(std::string_view id, int status);
std::string emptyResponse(std::string_view id, std::string_view method);  // e.g. RebootResponse
std::string addObjectResponse(std::string_view id, int instance, int status);
std::string deleteObjectResponse(std::string_view id, int status);
std::string gpnResponse(std::string_view id, const std::vector<std::pair<std::string, bool>>& names);
std::string faultEnvelope(std::string_view id, int code, std::string_view message);
std::string transferComplete(std::string_view id, std::string_view commandKey, int faultCode,
                             std::string_view faultString);

// What the server sent: method name and cwmp:ID of the envelope, and the method element.
struct ServerRpc {
  std::string method;
  std::string id;
  std::string body;  // method element text
};
ServerRpc readServerRpc(const std::string& body);

class CpeClient {
 public:
  CpeClient(std::string host, std::uint16_t port, std::string user, std::string password);
  ~CpeClient();
  CpeClient(const CpeClient&) = delete;
  CpeClient& operator=(const CpeClient&) = delete;

  // POSTs the body to path with the cookie (when held) and digest credentials (answering a
  // challenge once); remembers a Set-Cookie from the reply.
  HttpReply post(std::string_view body, std::string_view path = "/",
                 const std::vector<std::pair<std::string, std::string>>& extraHeaders = {});
  // A raw request on a fresh connection, no authentication.
  static HttpReply request(const std::string& host, std::uint16_t port, std::string_view method,
                           std::string_view target, std::string_view body = {},
                           const std::vector<std::pair<std::string, std::string>>& headers = {});

  const std::string& sessionCookie() const { return cookie_; }
  void setSessionCookie(std::string c) { cookie_ = std::move(c); }
  void dropConnection();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string cookie_;
};

std::string md5Hex(std::string_view s);

}  // namespace tallow::e2e
