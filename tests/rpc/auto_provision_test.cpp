/*
 * Tests of the inform-interval auto-provisioning: the serial-number hash and stagger, the
 * inform-time format, integer parsing, and AutoProvisioner::Provision. Provision decides whether a
 * session gets three SetParameterValues writes (enable, interval, time), plus an optional fourth
 * one for connection-request credentials. A ManualClock fixed at kNow, a FakeSettings source and a
 * probe callback for stored device parameters drive each decision. Queued RPCs are read back from
 * the session under its mutex, and log output is captured as JSON lines.
 */
#include "rpc/auto_provision.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rpc/provision_fakes.h"

namespace tallow::rpc {
namespace {

using namespace std::chrono;
using nlohmann::json;
using testing::FakeSettings;
using testing::LogCapture;
using testing::queuedIds;

// 2025-05-04T10:20:30.750Z
const Clock::time_point kNow = sys_days{2025y / May / 4} + hours(10) + minutes(20) + seconds(30) + milliseconds(750);
// Epoch milliseconds of kNow. The decision cases subtract an age from it to build
// previousInformMs.
std::int64_t nowMs() { return duration_cast<milliseconds>(kNow.time_since_epoch()).count(); }

// hash is the expected djb2 value of serial, and stagger is its offset in seconds within an
// interval of desired seconds.
struct HashCase {
  const char* label;
  std::string serial;
  std::int32_t hash;
  std::int64_t desired;
  std::int64_t stagger;
};

class StaggerTest : public ::testing::TestWithParam<HashCase> {};

// The expected stagger is the absolute hash modulo desired. For example 64578 % 300 = 78, and
// -546527139 gives 546527139 % 300 = 39. INT32_MIN has no positive 32-bit counterpart, so its
// remainder stays at -248.
TEST_P(StaggerTest, HashesCodePointsAndKeepsTheRemainderSign) {
  const auto& c = GetParam();
  EXPECT_EQ(djb2(c.serial), c.hash);
  EXPECT_EQ(StaggerSeconds(c.serial, c.desired), c.stagger);
}

INSTANTIATE_TEST_SUITE_P(
    Serials, StaggerTest,
    ::testing::Values(
        HashCase{"Ascii", "ABC", 64578, 300, 78},
        HashCase{"WrapsAround", "ALCL-ABCDEFGH", -546527139, 300, 39},
        HashCase{"OtherInterval", "ABC", 64578, 3600, 3378},
        HashCase{"Empty", "", 0, 300, 0},
        HashCase{"TwoByteCodePoint", "\xc3\xa9", 233, 300, 233},
        HashCase{"FourByteCodePoint", "\xf0\x9f\x98\x80", 128512, 300, 128512 % 300},
        HashCase{"InvalidByteIsReplacement", "A\xff" "B", 2094054, 300, 2094054 % 300},
        HashCase{"TruncatedSequenceIsOneReplacementPerByte", "\xe2\x82", 2097056, 300, 2097056 % 300},
        HashCase{"OverlongFormIsInvalid", "\xc0\xaf", 2097056, 300, 2097056 % 300},
        HashCase{"SurrogateIsInvalid", "\xed\xa0\x80", 65074269, 300, 65074269 % 300},
        // The one hash without a 32-bit absolute value: the offset is negative.
        HashCase{"MinimumStaysNegative", "\xf0\x91\xa6\x94\x1e\x0c\x02", INT32_MIN, 300, -248}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(FormatInformTime, UtcWholeSeconds) {
  struct Case {
    Clock::time_point t;
    const char* want;
  };
  // Times are printed in UTC with fractions dropped, not rounded. kNow + 78 s is 10:21:48.750,
  // printed as 10:21:48. The leap day at .999 stays on 23:59:59, and a second past the last second
  // of a year rolls over into the next year.
  for (const auto& c : {Case{Clock::time_point{}, "1970-01-01T00:00:00Z"},
                        Case{kNow + seconds(78), "2025-05-04T10:21:48Z"},
                        Case{sys_days{2024y / February / 29} + hours(23) + minutes(59) + seconds(59) + milliseconds(999),
                             "2024-02-29T23:59:59Z"},
                        Case{sys_days{2025y / December / 31} + hours(23) + minutes(59) + seconds(59) + seconds(1),
                             "2026-01-01T00:00:00Z"}}) {
    EXPECT_EQ(FormatInformTime(c.t), c.want);
  }
}

TEST(ParseIntOrZero, AcceptsOnlyWholeDecimalIntegers) {
  struct Case {
    std::optional<std::string> in;
    std::int64_t want;
  };
  // Only an optional sign followed by decimal digits that fit in int64 is accepted. Surrounding
  // spaces, exponents, decimals, a doubled sign, overflow, empty text and nullopt all give 0.
  for (const auto& c : {Case{std::nullopt, 0}, Case{"300", 300}, Case{"+300", 300}, Case{"-5", -5}, Case{"", 0},
                        Case{"abc", 0}, Case{" 300", 0}, Case{"300 ", 0}, Case{"3e2", 0}, Case{"+-5", 0},
                        Case{"300.0", 0}, Case{"99999999999999999999", 0}}) {
    EXPECT_EQ(parseIntOrZero(c.in), c.want) << c.in.value_or("<nil>");
  }
}

class AutoProvisionTest : public ::testing::Test {
 protected:
  // Every fixture starts at kNow with session "sess-1"; the fake settings get a raw pointer to
  // that session.
  AutoProvisionTest() : clock(kNow), prov(clock), session(session::NewSession("sess-1", clock)) {
    settings.session = session.get();
  }

  // Serial "ABC", no reported interval (nullopt) and no earlier Inform (0), for the given model.
  InformProvisioningInput input(std::string model = "Device") {
    return InformProvisioningInput{std::move(model), "ABC", std::nullopt, 0};
  }

  // The probe stands in for reading the device's stored parameters. It counts calls and returns
  // the given result. If it cannot take the session mutex, it records that Provision called it
  // while holding the session lock.
  bool run(const InformProvisioningInput& in, Result<bool> stored = true) {
    return prov.Provision(*session, in, settings.source(), [&, stored]() -> Result<bool> {
      ++probeCalls;
      if (session->mu.try_lock()) {
        session->mu.unlock();
      } else {
        settings.calledUnderSessionLock = true;
      }
      return stored;
    }, cfg);
  }

  // Copies the pending RPCs under the session mutex so that the caller can inspect them without
  // holding the lock.
  std::vector<session::PendingRpc> queue() {
    std::lock_guard lk(session->mu);
    return {session->PendingRpcs.begin(), session->PendingRpcs.end()};
  }

  ManualClock clock;
  AutoProvisioner prov;
  session::SessionPtr session;
  FakeSettings settings;
  config::Config cfg;
  int probeCalls = 0;
};

// Describes one decision: desired is the configured interval, current is what the device reports,
// stored is the probe's answer, and wantQueued says whether the three writes are expected.
struct DecisionCase {
  const char* label;
  std::int64_t desired;
  std::optional<std::string> current;
  std::optional<std::int64_t> previousAgoMs;  // none: no earlier Inform
  Result<bool> stored;
  bool wantQueued;
};

class ProvisionDecisionTest : public AutoProvisionTest, public ::testing::WithParamInterface<DecisionCase> {};

TEST_P(ProvisionDecisionTest, Decides) {
  const auto& c = GetParam();
  settings.values["cwmp_inform_interval"] = std::to_string(c.desired);
  auto in = input();
  in.currentInterval = c.current;
  // An age becomes an absolute timestamp. A negative age, as in PreviousInformInTheFuture, puts
  // the earlier Inform after kNow.
  in.previousInformMs = c.previousAgoMs ? nowMs() - *c.previousAgoMs : 0;
  EXPECT_EQ(run(in, c.stored), c.wantQueued);
  // The writes are queued all together or not at all, and the probe must never run under the
  // session lock.
  EXPECT_EQ(queue().size(), c.wantQueued ? 3u : 0u);
  EXPECT_FALSE(settings.calledUnderSessionLock);
}

// A reported interval decides on its own: the desired value, with or without '+', means nothing is
// sent; anything else sends the writes. With no report and no earlier Inform, the writes go out
// whenever the probe says parameters are stored. Otherwise lateness decides, with the boundary at
// 2.5 times the interval: 749 999 ms of 300 s is on time and 750 000 is late; for 240 s, 599 s is
// on time and 600 s is late. Missing or unreadable stored parameters force the writes.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProvisionDecisionTest,
    ::testing::Values(
        DecisionCase{"ReportsDesired", 300, "300", 60'000, true, false},
        DecisionCase{"ReportsOther", 300, "3600", 60'000, true, true},
        DecisionCase{"ReportsUnparsable", 300, "abc", 60'000, true, true},
        DecisionCase{"ReportsDesiredWithSign", 300, "+300", 60'000, true, false},
        DecisionCase{"FirstInformReportingDesired", 300, "300", std::nullopt, false, false},
        DecisionCase{"FirstInformWithoutReport", 300, std::nullopt, std::nullopt, true, true},
        DecisionCase{"OnSchedule600sOf300", 300, std::nullopt, 600'000, true, false},
        DecisionCase{"JustInsideWindow", 300, std::nullopt, 749'999, true, false},
        DecisionCase{"WindowEndIsLate", 300, std::nullopt, 750'000, true, true},
        DecisionCase{"Late800s", 300, std::nullopt, 800'000, true, true},
        DecisionCase{"OnSchedule599sOf240", 240, std::nullopt, 599'000, true, false},
        DecisionCase{"Late600sOf240", 240, std::nullopt, 600'000, true, true},
        DecisionCase{"NoStoredParameters", 300, std::nullopt, 600'000, false, true},
        DecisionCase{"StoredParametersUnreadable", 300, std::nullopt, 600'000, fail("db down"), true},
        DecisionCase{"PreviousInformInTheFuture", 300, std::nullopt, -5'000, true, true}),
    [](const auto& info) { return std::string(info.param.label); });

// The probe is consulted only when there is no reported interval and there is an earlier Inform.
// The first two runs miss one of those conditions each, so the count stays at 0 until the third
// run.
TEST_F(AutoProvisionTest, AsksForStoredParametersOnlyWhenTheyDecide) {
  auto in = input();
  in.currentInterval = "300";
  in.previousInformMs = nowMs() - 60'000;
  run(in);
  in.currentInterval.reset();
  in.previousInformMs = 0;
  run(in);
  EXPECT_EQ(probeCalls, 0);
  in.previousInformMs = nowMs() - 60'000;
  run(in);
  EXPECT_EQ(probeCalls, 1);
}

TEST_F(AutoProvisionTest, UnreadableStoredParametersAreLoggedAndCountAsNone) {
  LogCapture logs;
  auto in = input();
  in.serialNumber = "SN-7";
  in.previousInformMs = nowMs() - 60'000;
  // A failing probe counts as "nothing stored", so the writes still go out. It also leaves exactly
  // one WARN line carrying the serial and the error text.
  EXPECT_TRUE(run(in, fail("get device parameters: boom")));
  auto lines = logs.withMsg("failed to get device parameters");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "WARN");
  EXPECT_EQ(lines[0]["serial"], "SN-7");
  EXPECT_EQ(lines[0]["error"], "get device parameters: boom");
}

// Gives, for one model, the root path the writes must use and the value and type expected for the
// enable parameter.
struct RpcShapeCase {
  std::string model;
  std::string root;
  std::string enableValue;
  std::string enableType;
};

class ProvisionRpcTest : public AutoProvisionTest, public ::testing::WithParamInterface<RpcShapeCase> {};

TEST_P(ProvisionRpcTest, QueuesTheThreeWritesForTheModel) {
  const auto& c = GetParam();
  ASSERT_TRUE(run(input(c.model)));
  const auto q = queue();
  ASSERT_EQ(q.size(), 3u);
  // The three parameter lists in queue order: enable, interval (the default of 300), then the next
  // inform time, which is kNow plus the stagger.
  const std::vector<json> lists = {
      json::array({{{"name", c.root + ".ManagementServer.PeriodicInformEnable"}, {"value", c.enableValue}, {"type", c.enableType}}}),
      json::array({{{"name", c.root + ".ManagementServer.PeriodicInformInterval"}, {"value", "300"}, {"type", "xsd:unsignedInt"}}}),
      // "ABC" informs 78 s into each 300 s interval.
      json::array({{{"name", c.root + ".ManagementServer.PeriodicInformTime"}, {"value", "2025-05-04T10:21:48Z"}, {"type", "xsd:dateTime"}}}),
  };
  for (std::size_t i = 0; i < 3; ++i) {
    // IDs are "inform-prov-", the index and the session ID. Each write carries an empty
    // parameterKey and no task ID.
    EXPECT_EQ(q[i].ID, "inform-prov-" + std::to_string(i) + "-sess-1");
    EXPECT_EQ(q[i].Method, "SetParameterValues");
    EXPECT_EQ(q[i].Args, (json{{"parameterList", lists[i]}, {"parameterKey", ""}}));
    EXPECT_TRUE(q[i].TaskID.empty());
  }
}

// InternetGatewayDevice writes "1" as xsd:string. Device and an empty model both use the Device
// root with "true" as xsd:boolean.
INSTANTIATE_TEST_SUITE_P(Models, ProvisionRpcTest,
                         ::testing::Values(RpcShapeCase{"Device", "Device", "true", "xsd:boolean"},
                                           RpcShapeCase{"InternetGatewayDevice", "InternetGatewayDevice", "1", "xsd:string"},
                                           RpcShapeCase{"", "Device", "true", "xsd:boolean"}),
                         [](const auto& info) { return "Model" + std::to_string(info.index); });

TEST_F(AutoProvisionTest, AppendsAfterWhatIsAlreadyQueued) {
  {
    // Seeds the queue with an unrelated RPC under the session lock, before Provision runs.
    std::lock_guard lk(session->mu);
    session::PendingRpc earlier;
  earlier.ID = "earlier";
  earlier.Method = "GetParameterValues";
  session->PendingRpcs.push_back(earlier);
  }
  ASSERT_TRUE(run(input()));
  // The existing entry keeps its place, and the three writes are appended after it in index order.
  EXPECT_EQ(queuedIds(*session),
            (std::vector<std::string>{"earlier", "inform-prov-0-sess-1", "inform-prov-1-sess-1", "inform-prov-2-sess-1"}));
}

// settings replaces the whole fake map for the case. envUser and envPassword go into the config as
// DesiredCRUsername and DesiredCRPassword.
struct CredentialCase {
  const char* label;
  std::map<std::string, Result<std::string>> settings;
  std::string envUser;
  std::string envPassword;
  std::optional<std::pair<std::string, std::string>> want;  // password, user
};

class CredentialTest : public AutoProvisionTest, public ::testing::WithParamInterface<CredentialCase> {};

// A fourth RPC appears only when the switch setting is exactly "true" and a password is found. A
// setting that is missing, empty or unreadable falls back to the config value field by field.
TEST_P(CredentialTest, ProvisionsOnlyWhenSwitchedOnWithAPassword) {
  const auto& c = GetParam();
  settings.values = c.settings;
  cfg.DesiredCRUsername = c.envUser;
  cfg.DesiredCRPassword = c.envPassword;
  ASSERT_TRUE(run(input("InternetGatewayDevice")));
  const auto q = queue();
  // Without credentials the three interval writes are still queued, because this input always
  // needs them.
  ASSERT_EQ(q.size(), c.want ? 4u : 3u);
  if (!c.want) return;
  EXPECT_EQ(q[3].ID, "auto-provision-sess-1");
  EXPECT_EQ(q[3].Method, "SetParameterValues");
  // In the credentials list the password comes before the username, both typed xsd:string under
  // the model's ManagementServer.
  EXPECT_EQ(q[3].Args, (json{{"parameterKey", ""},
                             {"parameterList",
                              json::array({{{"name", "InternetGatewayDevice.ManagementServer.ConnectionRequestPassword"},
                                            {"value", c.want->first},
                                            {"type", "xsd:string"}},
                                           {{"name", "InternetGatewayDevice.ManagementServer.ConnectionRequestUsername"},
                                            {"value", c.want->second},
                                            {"type", "xsd:string"}}})}}));
}

using SettingMap = std::map<std::string, Result<std::string>>;
// Only the exact lowercase text "true" turns the feature on: "True", "1", "true " and an
// unreadable switch all leave it off.
INSTANTIATE_TEST_SUITE_P(
    Cases, CredentialTest,
    ::testing::Values(
        CredentialCase{"OnWithSettings", SettingMap{{"automation_provision_cr_credentials", "true"}, {"cr_username", "ops"}, {"cr_password", "pw1"}},
                       "acs", "envpw", std::pair<std::string, std::string>{"pw1", "ops"}},
        CredentialCase{"MissingUserFallsBackToConfig", SettingMap{{"automation_provision_cr_credentials", "true"}, {"cr_password", "pw1"}},
                       "acs", "", std::pair<std::string, std::string>{"pw1", "acs"}},
        CredentialCase{"EmptySettingsFallBackToConfig",
                       SettingMap{{"automation_provision_cr_credentials", "true"}, {"cr_username", ""}, {"cr_password", ""}}, "acs", "envpw",
                       std::pair<std::string, std::string>{"envpw", "acs"}},
        CredentialCase{"UnreadableSettingsFallBackToConfig",
                       SettingMap{{"automation_provision_cr_credentials", "true"}, {"cr_username", fail("x")}, {"cr_password", fail("y")}},
                       "acs", "envpw", std::pair<std::string, std::string>{"envpw", "acs"}},
        CredentialCase{"NoPasswordAnywhere", SettingMap{{"automation_provision_cr_credentials", "true"}, {"cr_username", "ops"}}, "acs", "",
                       std::nullopt},
        CredentialCase{"CapitalTrueIsOff", SettingMap{{"automation_provision_cr_credentials", "True"}, {"cr_password", "pw1"}}, "acs", "envpw",
                       std::nullopt},
        CredentialCase{"OneIsOff", SettingMap{{"automation_provision_cr_credentials", "1"}}, "acs", "envpw", std::nullopt},
        CredentialCase{"TrailingSpaceIsOff", SettingMap{{"automation_provision_cr_credentials", "true "}}, "acs", "envpw", std::nullopt},
        CredentialCase{"MissingIsOff", SettingMap{}, "acs", "envpw", std::nullopt},
        CredentialCase{"UnreadableIsOff", SettingMap{{"automation_provision_cr_credentials", fail("db down")}}, "acs", "envpw",
                       std::nullopt}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(AutoProvisionTest, MissingPasswordIsWarnedAtMostOncePerMinute) {
  LogCapture logs;
  settings.values["automation_provision_cr_credentials"] = "true";
  const std::string msg =
      "connection-request credentials not provisioned: no password in setting \"cr_password\" or DESIRED_CR_PASSWORD";
  // The first run warns. A run 59 s later stays quiet, and once 60 s have passed in total the
  // warning comes again.
  run(input());
  clock.advance(seconds(59));
  run(input());
  EXPECT_EQ(logs.withMsg(msg).size(), 1u);
  clock.advance(seconds(1));
  run(input());
  auto warns = logs.withMsg(msg);
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_EQ(warns[0]["level"], "WARN");
  EXPECT_EQ(warns[0]["serial"], "ABC");
  // The interval writes still go out, three per Inform, and nothing else.
  EXPECT_EQ(queue().size(), 9u);
}

TEST_F(AutoProvisionTest, LogsTheDecisionWithoutSecrets) {
  LogCapture logs;
  settings.values = {{"automation_provision_cr_credentials", "true"}, {"cr_password", "hunter2"}, {"cwmp_inform_interval", "600"}};
  auto in = input();
  run(in);
  in.currentInterval = "3600";
  run(in);
  auto lines = logs.withMsg("Auto-provisioning inform interval + CR credentials");
  ASSERT_EQ(lines.size(), 2u);
  // The expected line is re-parsed with the captured time copied in. nlohmann::json keeps object
  // keys sorted, so comparing the dumps ignores field order. A missing reported interval is logged
  // as "<nil>".
  EXPECT_EQ(lines[0].dump(), json::parse(R"({"time":)" + lines[0]["time"].dump() +
                                         R"(,"level":"INFO","msg":"Auto-provisioning inform interval + CR credentials","serial":"ABC","currentInterval":"<nil>","desiredInterval":600})")
                                 .dump());
  EXPECT_EQ(lines[1]["currentInterval"], "3600");
  // No INFO line may carry the cr_password value, even though credential provisioning is on.
  for (const auto& l : logs.atLevel("INFO")) EXPECT_EQ(l.dump().find("hunter2"), std::string::npos);
  // A device that needs nothing logs nothing.
  in.currentInterval = "600";
  run(in);
  // The third run reports the desired 600, so neither a decision line nor any RPC is produced.
  EXPECT_EQ(logs.withMsg("Auto-provisioning inform interval + CR credentials").size(), 2u);
}

TEST_F(AutoProvisionTest, IntervalIsReadAtMostEvery30Seconds) {
  settings.values["cwmp_inform_interval"] = "600";
  // The first call reads the setting and caches 600. Changes made within the next 29.999 s stay
  // unseen, with one read counted.
  EXPECT_EQ(prov.getCachedInformInterval(settings.source()), 600);
  settings.values["cwmp_inform_interval"] = "900";
  clock.advance(milliseconds(29'999));
  EXPECT_EQ(prov.getCachedInformInterval(settings.source()), 600);
  EXPECT_EQ(settings.reads["cwmp_inform_interval"], 1);
  clock.advance(milliseconds(1));
  // At exactly 30 s after the last read the cache expires; the new value is read and counted.
  EXPECT_EQ(prov.getCachedInformInterval(settings.source()), 900);
  EXPECT_EQ(settings.reads["cwmp_inform_interval"], 2);
  // A clock stepped back does not freeze the cache.
  clock.advance(-minutes(10));
  settings.values["cwmp_inform_interval"] = "1200";
  EXPECT_EQ(prov.getCachedInformInterval(settings.source()), 1200);
}

TEST_F(AutoProvisionTest, UnusableIntervalKeepsThePreviousOne) {
  // With no setting at all the interval starts at 300.
  EXPECT_EQ(prov.getCachedInformInterval(settings.source()), 300);  // missing at start
  settings.values["cwmp_inform_interval"] = "450";
  clock.advance(seconds(30));
  ASSERT_EQ(prov.getCachedInformInterval(settings.source()), 450);
  // Each round moves the clock 30 s forward so that the bad value is really read. Zero, negative,
  // non-numeric, empty and spaced values and read errors all keep the last good 450.
  for (Result<std::string> bad : {Result<std::string>("0"), Result<std::string>("-5"), Result<std::string>("abc"),
                                  Result<std::string>(""), Result<std::string>("45 0"), Result<std::string>(fail("db down"))}) {
    settings.values["cwmp_inform_interval"] = bad;
    clock.advance(seconds(30));
    EXPECT_EQ(prov.getCachedInformInterval(settings.source()), 450) << (bad ? *bad : bad.error().message);
  }
}

TEST_F(AutoProvisionTest, StaggerUsesTheDesiredInterval) {
  settings.values["cwmp_inform_interval"] = "3600";
  auto in = input();
  in.serialNumber = "ALCL-ABCDEFGH";
  // The stagger and the interval value both follow the desired 3600, not the default 300:
  // 546527139 % 3600 = 339.
  ASSERT_TRUE(run(in));
  // 546527139 % 3600 = 339 s after 10:20:30.
  EXPECT_EQ(queue()[2].Args["parameterList"][0]["value"], "2025-05-04T10:26:09Z");
  EXPECT_EQ(queue()[1].Args["parameterList"][0]["value"], "3600");
}

}  // namespace
}  // namespace tallow::rpc
