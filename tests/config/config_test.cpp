// Configuration from the environment: defaults, integer parsing, empty values, the WARN
// line for a bad integer and the start-up line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <ostream>
#include <regex>

#include "config/config.h"
#include "log/log.h"

namespace tallow::config {
namespace {

// The variables the fixture clears before and after each test, so values from the surrounding
// environment cannot leak into a case.
const char* const kVars[] = {"CWMP_PORT",        "CWMP_HOST",
                             "REDIS_URL",        "DATABASE_URL",
                             "DB_POOL_MAX",      "MAX_CONCURRENT_SESSIONS",
                             "CWMP_DIGEST_REALM", "CWMP_DIGEST_USERNAME",
                             "CWMP_DIGEST_PASSWORD", "DATA_COLLECTION_INTERVAL_SEC",
                             "DESIRED_CR_PASSWORD", "DESIRED_CR_USERNAME",
                             "SPEEDTEST_IP",     "LOG_LEVEL"};

// Sets exactly the given variables (all others of the configuration unset) and captures
// the lines Load writes.
class Env : public ::testing::Test {
 protected:
  // Logging is reset before the capture sink is installed, so the lines Load writes during the
  // test land in lines_.
  void SetUp() override {
    for (const char* v : kVars) ::unsetenv(v);
    log::resetForTesting();
    log::setSinkForTesting([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override {
    log::setSinkForTesting(nullptr);
    for (const char* v : kVars) ::unsetenv(v);
  }
  void set(const std::map<std::string, std::string>& env) {
    // The final 1 overwrites a value that is already set.
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
  }
  std::vector<std::string> lines_;
};

// check holds the expectations on the loaded Config; the table below fills one per case.
struct Case {
  const char* name;
  std::map<std::string, std::string> env;
  std::function<void(const Config&)> check;
  // Expected "invalid integer env var" line tail, or empty for none.
  std::string warn;
};

// gtest prints a failing parameter through PrintTo; the name alone replaces the map and the
// function, which have no useful printed form.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Load : public Env, public ::testing::WithParamInterface<Case> {};

TEST_P(Load, AppliesTheRules) {
  const Case& c = GetParam();
  set(c.env);
  // Named in full because, inside the test body, the fixture class Load hides the function.
  Config cfg = config::Load();
  c.check(cfg);
  std::vector<std::string> warns;
  // Keeps only warning lines, so the start-up line is not counted.
  for (const auto& l : lines_) {
    if (l.find("invalid integer env var") != std::string::npos) warns.push_back(l);
  }
  if (c.warn.empty()) {
    EXPECT_THAT(warns, ::testing::IsEmpty());
  } else {
    ASSERT_EQ(warns.size(), 1u);
    // The tail is followed by the newline that ends every captured line.
    EXPECT_THAT(warns[0], ::testing::EndsWith(" WARN invalid integer env var, using default " + c.warn + "\n"));
  }
}

// Integers are read strictly: white space on either side, hex, digit separators, a double sign or
// a lone sign fall back to the default with one WARN line whose value is quoted when it holds a
// space. A plus sign, zero, negatives and both int64 bounds are kept as given, and an empty value
// counts as unset and logs nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, Load,
    ::testing::Values(
        Case{"Defaults", {},
             [](const Config& c) {
               EXPECT_EQ(c.Port, 7547);
               EXPECT_EQ(c.Host, "");
               EXPECT_EQ(c.RedisURL, "");
               EXPECT_EQ(c.DatabaseURL, "");
               EXPECT_EQ(c.DBPoolMax, 8);
               EXPECT_EQ(c.MaxConcurrentSessions, 150);
               EXPECT_EQ(c.DigestRealm, "vellamo");
               EXPECT_EQ(c.DigestUsername, "acs");
               EXPECT_EQ(c.DigestPassword, "");
               EXPECT_EQ(c.DataCollectionIntervalSec, 300);
               EXPECT_EQ(c.DesiredCRPassword, "");
               EXPECT_EQ(c.DesiredCRUsername, "acs");
               EXPECT_EQ(c.SpeedtestIP, "");
               EXPECT_EQ(c.LogLevel, "info");
               EXPECT_TRUE(c.authEnabled());
             },
             ""},
        Case{"PortNotANumber", {{"CWMP_PORT", "abc"}}, [](const Config& c) { EXPECT_EQ(c.Port, 7547); },
             "key=CWMP_PORT value=abc default=7547"},
        Case{"PortWithLeadingSpace", {{"CWMP_PORT", " 8080"}}, [](const Config& c) { EXPECT_EQ(c.Port, 7547); },
             "key=CWMP_PORT value=\" 8080\" default=7547"},
        Case{"PortWithTrailingSpace", {{"CWMP_PORT", "8080 "}}, [](const Config& c) { EXPECT_EQ(c.Port, 7547); },
             "key=CWMP_PORT value=\"8080 \" default=7547"},
        Case{"PortWithPlusSign", {{"CWMP_PORT", "+8080"}}, [](const Config& c) { EXPECT_EQ(c.Port, 8080); }, ""},
        Case{"PoolMaxEmpty", {{"DB_POOL_MAX", ""}}, [](const Config& c) { EXPECT_EQ(c.DBPoolMax, 8); }, ""},
        Case{"SessionsZero", {{"MAX_CONCURRENT_SESSIONS", "0"}},
             [](const Config& c) { EXPECT_EQ(c.MaxConcurrentSessions, 0); }, ""},
        Case{"NegativeKept", {{"DB_POOL_MAX", "-3"}}, [](const Config& c) { EXPECT_EQ(c.DBPoolMax, -3); }, ""},
        Case{"Int64Max", {{"DATA_COLLECTION_INTERVAL_SEC", "9223372036854775807"}},
             [](const Config& c) { EXPECT_EQ(c.DataCollectionIntervalSec, INT64_MAX); }, ""},
        Case{"Int64Min", {{"DATA_COLLECTION_INTERVAL_SEC", "-9223372036854775808"}},
             [](const Config& c) { EXPECT_EQ(c.DataCollectionIntervalSec, INT64_MIN); }, ""},
        Case{"Overflow", {{"DATA_COLLECTION_INTERVAL_SEC", "9223372036854775808"}},
             [](const Config& c) { EXPECT_EQ(c.DataCollectionIntervalSec, 300); },
             "key=DATA_COLLECTION_INTERVAL_SEC value=9223372036854775808 default=300"},
        Case{"HexPrefix", {{"DB_POOL_MAX", "0x10"}}, [](const Config& c) { EXPECT_EQ(c.DBPoolMax, 8); },
             "key=DB_POOL_MAX value=0x10 default=8"},
        Case{"DigitSeparator", {{"DB_POOL_MAX", "1_000"}}, [](const Config& c) { EXPECT_EQ(c.DBPoolMax, 8); },
             "key=DB_POOL_MAX value=1_000 default=8"},
        Case{"DoubleSign", {{"DB_POOL_MAX", "+-1"}}, [](const Config& c) { EXPECT_EQ(c.DBPoolMax, 8); },
             "key=DB_POOL_MAX value=+-1 default=8"},
        Case{"SignOnly", {{"DB_POOL_MAX", "-"}}, [](const Config& c) { EXPECT_EQ(c.DBPoolMax, 8); },
             "key=DB_POOL_MAX value=- default=8"},
        Case{"EmptyUserNameKeepsAuthOn", {{"CWMP_DIGEST_USERNAME", ""}},
             [](const Config& c) {
               // An empty user name falls back to the default, so authentication stays on; only
               // the exact DISABLED turns it off.
               EXPECT_EQ(c.DigestUsername, "acs");
               EXPECT_TRUE(c.authEnabled());
             },
             ""},
        Case{"DisabledSwitchesAuthOff", {{"CWMP_DIGEST_USERNAME", "DISABLED"}},
             [](const Config& c) { EXPECT_FALSE(c.authEnabled()); }, ""},
        Case{"LowerCaseDisabledKeepsAuthOn", {{"CWMP_DIGEST_USERNAME", "disabled"}},
             [](const Config& c) { EXPECT_TRUE(c.authEnabled()); }, ""},
        Case{"StringsTakenByteForByte",
             {{"CWMP_HOST", " 0.0.0.0 "}, {"CWMP_DIGEST_REALM", "Realm With Spaces"}, {"LOG_LEVEL", "DEBUG"},
              {"REDIS_URL", "redis://h:1/2"}, {"CWMP_DIGEST_PASSWORD", "p\"w d"}},
             [](const Config& c) {
               // Strings are stored exactly as set, with no trimming and no case folding.
               EXPECT_EQ(c.Host, " 0.0.0.0 ");
               EXPECT_EQ(c.DigestRealm, "Realm With Spaces");
               EXPECT_EQ(c.LogLevel, "DEBUG");
               EXPECT_EQ(c.RedisURL, "redis://h:1/2");
               EXPECT_EQ(c.DigestPassword, "p\"w d");
             },
             ""}),
    [](const auto& info) { return std::string(info.param.name); });

class StartupLine : public Env {};

TEST_F(StartupLine, WithNothingSetListsTheDefaultsInOrder) {
  config::Load();
  ASSERT_EQ(lines_.size(), 1u);
  // "2006/01/02 15:04:05 INFO config loaded ...": local date and time, then the attributes.
  std::regex form(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} INFO config loaded (.*)\n$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines_[0], m, form)) << lines_[0];
  EXPECT_EQ(m[1],
            "port=7547 host=\"\" redis_url_set=false database_url_set=false db_pool_max=8 max_concurrent_sessions=150 "
            "digest_realm=vellamo digest_username_set=true data_collection_interval_sec=300 speedtest_ip=\"\" "
            "log_level=info");
}

// Secrets stay out of the start-up line: both URLs appear only as set flags and no password is
// printed, while the speedtest address is shown as given.
TEST_F(StartupLine, ReportsUrlsAsSetAndNeverShowsSecrets) {
  set({{"DATABASE_URL", "postgres://u:dbsecret@h/db"},
       {"REDIS_URL", "redis://:redissecret@h:6379/0"},
       {"CWMP_DIGEST_PASSWORD", "digestsecret"},
       {"DESIRED_CR_PASSWORD", "crsecret"},
       {"SPEEDTEST_IP", "192.0.2.9"}});
  config::Load();
  ASSERT_EQ(lines_.size(), 1u);
  const std::string& l = lines_[0];
  EXPECT_THAT(l, ::testing::HasSubstr(" redis_url_set=true database_url_set=true "));
  EXPECT_THAT(l, ::testing::HasSubstr(" speedtest_ip=192.0.2.9 "));
  for (const char* secret : {"dbsecret", "redissecret", "digestsecret", "crsecret"}) {
    EXPECT_THAT(l, ::testing::Not(::testing::HasSubstr(secret)));
  }
}

// envStr and envInt treat an empty variable like an unset one and return the fallback, but a
// single space is not empty and comes back unchanged.
TEST(EnvHelpers, EmptyAndUnsetAreTheSame) {
  ::setenv("TALLOW_TEST_ENV_STR", "", 1);
  EXPECT_EQ(envStr("TALLOW_TEST_ENV_STR", "fallback"), "fallback");
  EXPECT_EQ(envInt("TALLOW_TEST_ENV_STR", 5), 5);
  ::unsetenv("TALLOW_TEST_ENV_STR");
  EXPECT_EQ(envStr("TALLOW_TEST_ENV_STR", "fallback"), "fallback");
  EXPECT_EQ(envInt("TALLOW_TEST_ENV_STR", -5), -5);
  ::setenv("TALLOW_TEST_ENV_STR", " ", 1);
  EXPECT_EQ(envStr("TALLOW_TEST_ENV_STR", "fallback"), " ");
  ::unsetenv("TALLOW_TEST_ENV_STR");
}

}  // namespace
}  // namespace tallow::config
