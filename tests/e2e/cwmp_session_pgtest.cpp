// Whole CWMP sessions against the real tallowd, PostgreSQL and Redis: a test CPE with digest
// authentication informs, takes the queued RPCs and ends with 204.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <set>
#include <unistd.h>
#include <cstdlib>
#include <string>
#include <thread>

#include "e2e/cwmp_fixture.h"

namespace tallow::e2e {
namespace {

using namespace std::chrono_literals;

// Needs Redis. One full session with boot events is followed by a second, periodic session from
// the same serial.
TEST_F(CwmpSession, FirstInformRecordsTheDeviceAndRunsTheQueueToTheEnd) {
  ASSERT_FALSE(redisURL().empty()) << "TALLOW_TEST_REDIS_URL is not set";
  startDaemon();
  auto c = cpe();
  HttpReply inform = c->post(informEnvelope(huaweiTr098("E2E-0001")));
  ASSERT_EQ(inform.status, 200) << inform.body << daemon_->transcript();
  EXPECT_EQ(inform.header("content-type"), "text/xml; charset=utf-8");
  const std::string sessionId = c->sessionCookie();
  // 36 characters is the textual UUID form: 32 hex digits plus 4 hyphens.
  ASSERT_EQ(sessionId.size(), 36u);
  EXPECT_EQ(inform.header("set-cookie"), "session=" + sessionId + "; Path=/; HttpOnly");
  ServerRpc resp = readServerRpc(inform.body);
  EXPECT_EQ(resp.method, "InformResponse");
  // The test expects the InformResponse's cwmp:ID to equal the session cookie.
  EXPECT_EQ(resp.id, sessionId);
  EXPECT_NE(resp.body.find("<MaxEnvelopes>1</MaxEnvelopes>"), std::string::npos) << resp.body;

  // An empty POST tells the server the CPE has no requests of its own, so the server starts
  // sending queued RPCs.
  auto methods = drainMethods(*c, c->post(""));
  // A first contact is steered to the inform interval and asked for its data.
  ASSERT_GE(methods.size(), 4u);
  EXPECT_EQ(methods[0], "SetParameterValues");
  EXPECT_EQ(methods[1], "SetParameterValues");
  EXPECT_EQ(methods[2], "SetParameterValues");
  EXPECT_EQ(methods[3], "GetParameterValues");

  auto row = sql("SELECT oui, manufacturer, product_class, software_version, firmware_version, host(wan_ip_address), "
                 "wifi_ssid_24ghz, status, last_inform_at = first_inform_at, parameters::text, id "
                 "FROM devices WHERE serial_number = 'E2E-0001'");
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0][0].as<std::string>(), "202BC1");
  EXPECT_EQ(row[0][1].as<std::string>(), "Huawei Technologies Co., Ltd.");
  EXPECT_EQ(row[0][2].as<std::string>(), "BM632w");
  EXPECT_EQ(row[0][3].as<std::string>(), "V100R001");
  // No separate firmware parameter is sent, so the test expects firmware_version to repeat
  // SoftwareVersion.
  EXPECT_EQ(row[0][4].as<std::string>(), "V100R001");
  EXPECT_EQ(row[0][5].as<std::string>(), "100.64.1.7");  // from the connection-request URL
  EXPECT_EQ(row[0][6].as<std::string>(), "home-24");
  EXPECT_EQ(row[0][7].as<std::string>(), "online");
  // On a first contact the two timestamps must be equal.
  EXPECT_TRUE(row[0][8].as<bool>());
  const std::string deviceId = row[0][10].as<std::string>();

  auto events = sql("SELECT event_code, event_type, details::text FROM device_events WHERE device_id = '" + deviceId +
                    "' ORDER BY id");
  ASSERT_EQ(events.size(), 2u);
  // The codes are compared as a set, so the two rows may be stored in either order. Both rows
  // share the type and details checked on row 0.
  std::set<std::string> codes{events[0][0].as<std::string>(), events[1][0].as<std::string>()};
  EXPECT_EQ(codes, (std::set<std::string>{"0 BOOTSTRAP", "1 BOOT"}));
  EXPECT_EQ(events[0][1].as<std::string>(), "inform");
  EXPECT_EQ(events[0][2].as<std::string>(), R"({"commandKey": ""})");

  EXPECT_TRUE(daemon_->waitForLog("Data model detected", 2s, [](const auto& j) {
    return j.value("dataModel", "") == "InternetGatewayDevice";
  }));
  EXPECT_EQ(health()["sessions"], 0);  // the session ended and left the map

  // A second session keeps first_inform_at and moves last_inform_at.
  std::this_thread::sleep_for(20ms);
  // The 20 ms pause above gives the second session a timestamp measurably later than the first.
  auto c2 = cpe();
  InformSpec again = huaweiTr098("E2E-0001");
  // Periodic only: no boot events this time.
  again.events = {{"2 PERIODIC", ""}};
  ASSERT_EQ(c2->post(informEnvelope(again)).status, 200);
  drainSession(*c2, c2->post(""));
  auto row2 = sql("SELECT last_inform_at > first_inform_at FROM devices WHERE serial_number = 'E2E-0001'");
  EXPECT_TRUE(row2[0][0].as<bool>());
}

// Runs without Redis. Every case shares one daemon and one database.
TEST_F(CwmpSession, DataModelAndManufacturerAcrossVendors) {
  startDaemon({{"REDIS_URL", std::nullopt}});
  struct Case {
    InformSpec cpeInfo;
    std::string wantModel;
    std::string wantManufacturer;
  };
  InformSpec tr181;
  tr181.serial = "E2E-TR181";
  tr181.oui = "7C8BCA";
  tr181.manufacturer = "TP-LINK TECHNOLOGIES CO.";
  tr181.productClass = "EX520";
  tr181.params = {{"Device.DeviceInfo.SoftwareVersion", "1.0"},
                  {"Device.IP.Interface.1.IPv4Address.1.IPAddress", "198.51.100.20"}};
  InformSpec noMaker;
  noMaker.serial = "E2E-NOMAKER";
  noMaker.oui = "00259E";
  noMaker.manufacturer = "";
  noMaker.params = {{"InternetGatewayDevice.DeviceInfo.SoftwareVersion", "2.0"}};
  // The Device root should give the "Device" model. The case with an empty manufacturer expects
  // the stored manufacturer to be filled from its OUI rather than left empty.
  std::vector<Case> cases = {
      {tr181, "Device", "TP-LINK TECHNOLOGIES CO."},
      {huaweiTr098("E2E-HW"), "InternetGatewayDevice", "Huawei Technologies Co., Ltd."},
      {noMaker, "InternetGatewayDevice", "HUAWEI TECHNOLOGIES CO."},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.cpeInfo.serial);
    auto c = cpe();
    ASSERT_EQ(c->post(informEnvelope(tc.cpeInfo)).status, 200);
    // waitForLog scans stdout from the first line on every call, so the serial filter keeps a line
    // from an earlier case from matching.
    EXPECT_TRUE(daemon_->waitForLog("Data model detected", 2s, [&](const auto& j) {
      return j.value("serial", "") == tc.cpeInfo.serial && j.value("dataModel", "") == tc.wantModel;
    })) << daemon_->transcript();
    drainSession(*c, c->post(""));
    auto row = sql("SELECT manufacturer FROM devices WHERE serial_number = '" + tc.cpeInfo.serial + "'");
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row[0][0].as<std::string>(), tc.wantManufacturer);
  }
}

// request() sends no credentials, so every POST gets the challenge. The test expects /health to
// count all 3 requests in total, yet to show no session and no device row.
TEST_F(CwmpSession, UnauthenticatedRequestsNeverCreateSessions) {
  startDaemon({{"REDIS_URL", std::nullopt}});
  for (int i = 0; i < 3; ++i) {
    auto r = CpeClient::request("127.0.0.1", daemon_->port(), "POST", "/", informEnvelope(huaweiTr098("E2E-X")));
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "Unauthorized");
    EXPECT_TRUE(r.header("set-cookie").empty());
  }
  auto h = health();
  EXPECT_EQ(h["sessions"], 0);
  EXPECT_EQ(h["total"], 3);
  EXPECT_EQ(sql("SELECT count(*) FROM devices")[0][0].as<int>(), 0);
}

// Each case starts its own daemon with a different limit and stops it with SIGTERM at the end. The
// next startDaemon replaces daemon_.
TEST_F(CwmpSession, AdmissionLimitAppliesToCookieLessRequestsOnly) {
  struct Case {
    const char* max;
    bool withCookie;
    int wantStatus;
  } cases[] = {
      {"1", false, 204},  // this request alone is at the limit: admitted
      {"0", false, 503},  // over the limit
      {"0", true, 204},   // a cookie is never refused
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string("max=") + tc.max + (tc.withCookie ? " cookie" : ""));
    startDaemon({{"REDIS_URL", std::nullopt}, {"MAX_CONCURRENT_SESSIONS", tc.max}});
    auto c = cpe();
    // A cookie the server has never issued. The test expects it to be replaced instead of refused.
    if (tc.withCookie) c->setSessionCookie("00000000-0000-4000-8000-000000000000");
    HttpReply r = c->post("");
    EXPECT_EQ(r.status, tc.wantStatus);
    if (tc.wantStatus == 503) {
      EXPECT_EQ(r.header("retry-after"), "60");
      EXPECT_EQ(r.header("connection"), "close");
      EXPECT_TRUE(r.body.empty());
      // The refused request is the only one counted as dropped.
      EXPECT_EQ(health()["dropped"], 1);
    } else {
      // An empty POST with nothing queued: a fresh session ends at once, cookie included.
      EXPECT_FALSE(r.header("set-cookie").empty());
      EXPECT_NE(c->sessionCookie(), "00000000-0000-4000-8000-000000000000");
    }
    daemon_->signal(SIGTERM);
    daemon_->waitExit();
  }
}

// Needs Redis, which holds the mapping from client address to session.
TEST_F(CwmpSession, CookieLessPostFromMappedAddressJoinsItsSession) {
  ASSERT_FALSE(redisURL().empty()) << "TALLOW_TEST_REDIS_URL is not set";
  // The test CPEs all come from 127.0.0.1: a trusted proxy names distinct client addresses.
  startDaemon({{"CWMP_TRUSTED_PROXIES", "127.0.0.1"}});
  // Last octet is 10 + pid % 200, which stays in 10..209. For example, pid 12345 gives 145, so the
  // address is 203.0.113.155.
  const std::string clientIP = "203.0.113." + std::to_string(10 + (::getpid() % 200));
  std::vector<std::pair<std::string, std::string>> xff{{"X-Forwarded-For", clientIP + ", 10.0.0.1"}};

  auto a = cpe();
  ASSERT_EQ(a->post(informEnvelope(huaweiTr098("E2E-MAP")), "/", xff).status, 200);
  const std::string sessionId = a->sessionCookie();

  // Another connection, no cookie, same client address: the session is found by address.
  auto b = cpe();
  HttpReply r;
  // Up to 50 tries, 20 ms apart, about one second in all. The cookie is cleared before each try so
  // every POST goes out cookie-less, and post() stores any Set-Cookie it gets back.
  for (int i = 0; i < 50; ++i) {  // the mapping is written in the background
    std::this_thread::sleep_for(20ms);
    b->setSessionCookie("");
    r = b->post("", "/", xff);
    if (b->sessionCookie() == sessionId) break;
  }
  EXPECT_EQ(b->sessionCookie(), sessionId);
  EXPECT_EQ(r.status, 200);
  // Joining the session returns the server's next queued RPC, which is the same first
  // SetParameterValues seen in the first test.
  EXPECT_EQ(readServerRpc(r.body).method, "SetParameterValues");
}

TEST_F(CwmpSession, VanishedCookieGivesANewSession) {
  startDaemon({{"REDIS_URL", std::nullopt}});
  auto c = cpe();
  c->setSessionCookie("11111111-2222-4333-8444-555555555555");
  // Sent with a cookie the server does not hold, the Inform should still be accepted and given a
  // fresh 36-character session id.
  HttpReply r = c->post(informEnvelope(huaweiTr098("E2E-VANISH")));
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(c->sessionCookie(), "11111111-2222-4333-8444-555555555555");
  EXPECT_EQ(c->sessionCookie().size(), 36u);
  drainSession(*c, c->post(""));
}

TEST_F(CwmpSession, BadInformsAndBodiesLeaveNoTrace) {
  startDaemon({{"REDIS_URL", std::nullopt}});
  auto c = cpe();
  // Not an Inform that parses: 400, cookie set, nothing stored.
  HttpReply bad = c->post(envelope("1", "<cwmp:Inform><DeviceId><SerialNumber>X</Serial></DeviceId></cwmp:Inform>"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_FALSE(bad.header("set-cookie").empty());
  EXPECT_TRUE(daemon_->waitForLog("failed to parse Inform", 2s));

  // An unstorable WAN address fails the upsert: 500, nothing stored.
  InformSpec s = huaweiTr098("E2E-BADINET");
  // The test expects this text to be rejected when stored as an address, failing the whole upsert
  // so no row is left behind.
  s.params = {{"Device.IP.Interface.1.IPv4Address.1.IPAddress", "not-an-address"}};
  auto d = cpe();
  EXPECT_EQ(d->post(informEnvelope(s)).status, 500);
  EXPECT_TRUE(daemon_->waitForLog("HandleInform error", 2s));
  EXPECT_EQ(sql("SELECT count(*) FROM devices")[0][0].as<int>(), 0);
}

TEST_F(CwmpSession, BodyLimitIsExactlyFiveMebibytes) {
  // The raw connection sends no Authorization header. The test relies on the username DISABLED
  // letting such requests through.
  startDaemon({{"REDIS_URL", std::nullopt}, {"CWMP_DIGEST_USERNAME", "DISABLED"}});
  struct Case {
    std::size_t size;
    int want;
  } cases[] = {{5'242'880, 204}, {5'242'881, 400}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.size);
    auto conn = Connection::open(daemon_->port());
    ASSERT_TRUE(conn);
    // The server may answer and close before it has taken the whole body: a failed send is
    // expected then, the answer is still there to read.
    (void)conn->send(formatRequest("POST", "/", std::string(tc.size, ' ')));
    HttpResponse r = conn->readResponse(10s);
    EXPECT_EQ(r.status, tc.want);
    // A cookie is expected on both the accepted and the refused request.
    EXPECT_TRUE(r.header("Set-Cookie").has_value());
  }
  EXPECT_TRUE(daemon_->waitForLog("failed to read request body", 2s));
}

// Without DATABASE_URL the daemon still starts. The Inform reaches the uninitialized pool, and the
// test expects the panic to be recovered into a 500.
TEST(CwmpWithoutDatabase, InformIsAnswered500WithThePoolFailure) {
  Daemon::Options opts;
  opts.env = {{"DATABASE_URL", std::nullopt},
              {"REDIS_URL", std::nullopt},
              {"CWMP_DIGEST_USERNAME", kUser},
              {"CWMP_DIGEST_PASSWORD", kPassword}};
  auto d = Daemon::start(opts);
  ASSERT_TRUE(d->waitForPort()) << d->transcript();
  CpeClient c("127.0.0.1", d->port(), kUser, kPassword);
  HttpReply r = c.post(informEnvelope(huaweiTr098("E2E-NODB")));
  EXPECT_EQ(r.status, 500);
  auto line = d->waitForLog("panic in CWMP handler (recovered)", 2s);
  ASSERT_TRUE(line) << d->transcript();
  EXPECT_EQ((*line)["panic"], "db: pool not initialized, call InitPool first");
  EXPECT_EQ((*line)["url"], "/");
  // The process goes on serving.
  EXPECT_EQ(CpeClient::request("127.0.0.1", d->port(), "GET", "/health").status, 200);
}

}  // namespace
}  // namespace tallow::e2e
