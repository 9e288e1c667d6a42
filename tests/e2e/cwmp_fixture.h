/*
 * Shared pieces for the CWMP end-to-end tests. A fixture starts the daemon with default settings
 * plus each test's overrides, hands out test CPEs that share the digest credentials, and reads the
 * daemon's /health JSON. drainSession plays a quiet device: it answers every server RPC until the
 * server stops sending 200. startDaemon must run first, because cpe() and health() both read
 * daemon_'s port.
 */
#pragma once
// Shared pieces of the CWMP end-to-end suites: a tallowd on the test database and Redis,
// test CPEs, and a CPE that answers every request like a quiet device.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/pg_fixture.h"
#include "e2e/cpe_client.h"
#include "e2e/harness.h"

namespace tallow::e2e {

using namespace std::chrono_literals;

inline constexpr const char* kUser = "acs";
inline constexpr const char* kPassword = "e2e-secret";

// Returns an empty string when the variable is unset. Tests that need Redis assert that it is
// non-empty; the others drop REDIS_URL from the daemon's environment.
inline std::string redisURL() {
  const char* u = std::getenv("TALLOW_TEST_REDIS_URL");
  return u ? u : "";
}

// Answers whatever the server sends the way a quiet device would, until the session ends.
// Returns the requests received, in order.
inline std::vector<ServerRpc> drainSession(CpeClient& cpe, HttpReply reply) {
  std::vector<ServerRpc> methods;
  // The loop stops on any status other than 200. The guard caps the exchange at 300 rounds in case
  // the server keeps sending RPCs.
  for (int guard = 0; reply.status == 200 && guard < 300; ++guard) {
    ServerRpc rpc = readServerRpc(reply.body);
    // An empty method means the reply body held no readable RPC, so there is nothing to answer.
    if (rpc.method.empty()) break;
    methods.push_back(rpc);
    std::string answer;
    // A GetParameterValues request gets an empty parameter list, a SetParameterValues request gets
    // status 0, and any other method gets an empty "<method>Response" element, so Reboot is
    // answered with RebootResponse.
    if (rpc.method == "GetParameterValues") {
      answer = gpvResponse(rpc.id, {});
    } else if (rpc.method == "SetParameterValues") {
      answer = spvResponse(rpc.id, 0);
    } else {
      answer = emptyResponse(rpc.id, rpc.method + "Response");
    }
    reply = cpe.post(answer);
  }
  // A session that ends normally finishes with 204. Leaving the loop through the guard, or on any
  // other status, fails here.
  EXPECT_EQ(reply.status, 204) << reply.body;
  return methods;
}

inline std::vector<std::string> drainMethods(CpeClient& cpe, HttpReply reply) {
  std::vector<std::string> out;
  for (auto& r : drainSession(cpe, std::move(reply))) out.push_back(r.method);
  return out;
}

inline InformSpec huaweiTr098(const std::string& serial) {
  InformSpec s;
  s.serial = serial;
  s.oui = "202BC1";
  s.manufacturer = "Huawei Technologies Co., Ltd.";
  s.productClass = "BM632w";
  s.events = {{"0 BOOTSTRAP", ""}, {"1 BOOT", ""}};
  s.params = {
      {"InternetGatewayDevice.DeviceInfo.SoftwareVersion", "V100R001"},
      {"InternetGatewayDevice.ManagementServer.ConnectionRequestURL", "http://100.64.1.7:7547/cr"},
      {"InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANPPPConnection.1.ExternalIPAddress", "0.0.0.0"},
      {"InternetGatewayDevice.LANDevice.1.WLANConfiguration.1.SSID", "home-24"},
  };
  return s;
}

class CwmpSession : public testing::PgTest {
 protected:
  CwmpSession() { openPool_ = false; }

  void startDaemon(std::map<std::string, std::optional<std::string>> extra = {}) {
    std::map<std::string, std::optional<std::string>> env = {
        {"DATABASE_URL", url_}, {"REDIS_URL", redisURL()}, {"DB_POOL_MAX", "4"},
        {"CWMP_DIGEST_USERNAME", kUser}, {"CWMP_DIGEST_PASSWORD", kPassword}};
    // Overrides win over the defaults. A nullopt value stays in the map, and Daemon::start then
    // erases that variable.
    for (auto& [k, v] : extra) env[k] = v;
    Daemon::Options opts;
    opts.env = env;
    daemon_ = Daemon::start(opts);
    // A fatal assertion inside a helper returns only from startDaemon, so the calling test keeps
    // running after it.
    ASSERT_TRUE(daemon_->waitForPort()) << daemon_->transcript();
  }

  // Each call makes a new client with its own connection and no cookie.
  std::unique_ptr<CpeClient> cpe() {
    return std::make_unique<CpeClient>("127.0.0.1", daemon_->port(), kUser, kPassword);
  }

  // Sends the request without credentials. nlohmann::json::parse throws if the body is not JSON.
  nlohmann::json health() {
    auto r = CpeClient::request("127.0.0.1", daemon_->port(), "GET", "/health");
    return nlohmann::json::parse(r.body);
  }

  std::unique_ptr<Daemon> daemon_;
};

}  // namespace tallow::e2e
