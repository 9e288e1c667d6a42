// The JSON line format: member order, value types, the time form, thresholds, and whole
// lines under concurrent writers.
#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "common/error.h"
#include "log/log.h"

namespace tallow::log {
namespace {

using json = nlohmann::ordered_json;
using std::chrono::system_clock;

std::vector<std::string> keys(const json& j) {
  std::vector<std::string> k;
  for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
  return k;
}

// The message goes into a second, ordered_json dump, so this tests member order against what a
// parser reads back rather than against raw text.
TEST(JsonLine, KeepsMemberOrderAndValueTypes) {
  Error err("upsert device from inform: connection refused");
  // The serial holds a quote, a backslash and a newline, so escaping is exercised; a raw newline
  // would fail the one-line check below.
  std::string serial = "SN\"1\\\n";
  // The fields mix string, int, 64-bit unsigned maximum, negative, bool, double, an Error and
  // Null; each must keep its JSON type, and the Error is written as its message text, as the check
  // on "error" shows.
  std::string line = formatJson(Level::Warn, "device stored",
                                {{"serial", serial},
                                 {"count", 42},
                                 {"big", std::uint64_t{18446744073709551615ull}},
                                 {"neg", std::int64_t{-7}},
                                 {"ok", true},
                                 {"ratio", 0.25},
                                 {"error", err},
                                 {"absent", Null{}},
                                 {"a", "last"}});
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  // find('\n') equals size() - 1 only if the terminator is the sole newline, so a newline left
  // unescaped anywhere earlier fails here.
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line per message";
  json j = json::parse(line);
  // time, level and msg always lead, then the fields exactly in call order; "a" would sort first
  // but must stay last.
  EXPECT_EQ(keys(j), (std::vector<std::string>{"time", "level", "msg", "serial", "count", "big", "neg", "ok", "ratio",
                                               "error", "absent", "a"}));
  EXPECT_EQ(j["level"], "WARN");
  EXPECT_EQ(j["msg"], "device stored");
  EXPECT_EQ(j["serial"], serial);
  EXPECT_TRUE(j["count"].is_number_integer());
  EXPECT_EQ(j["count"], 42);
  // Reading back through get<std::uint64_t> shows the maximum was written as an exact unsigned
  // integer, not a double or a negative value.
  EXPECT_EQ(j["big"].get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_EQ(j["neg"], -7);
  EXPECT_TRUE(j["ok"].is_boolean());
  EXPECT_EQ(j["ratio"], 0.25);
  EXPECT_EQ(j["error"], "upsert device from inform: connection refused");
  EXPECT_TRUE(j["absent"].is_null());
  // Compact: no white space between members.
  EXPECT_THAT(line, ::testing::HasSubstr("\",\"level\":\"WARN\",\"msg\":\"device stored\",\"serial\":"));
}

TEST(JsonLine, LevelNames) {
  const std::pair<Level, const char*> cases[] = {
      {Level::Debug, "DEBUG"}, {Level::Info, "INFO"}, {Level::Warn, "WARN"}, {Level::Error, "ERROR"}};
  // An empty field list still yields the three leading members, so "level" can be read for each
  // case.
  for (auto [lvl, name] : cases) EXPECT_EQ(json::parse(formatJson(lvl, "m", {}))["level"], name);
}

TEST(JsonLine, StaysValidJsonForAnyBytes) {
  struct Case {
    std::string in;
    std::string decoded;
  } cases[] = {
      {"plain", "plain"},
      {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
      {"ctl\x01\x1f", "ctl\x01\x1f"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"bad\xff", "bad\xef\xbf\xbd"},
      {"trunc\xe2\x82", "trunc\xef\xbf\xbd\xef\xbf\xbd"},
      {"overlong\xc0\xaf", "overlong\xef\xbf\xbd\xef\xbf\xbd"},
      {"surrogate\xed\xa0\x80", "surrogate\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"emoji\xf0\x9f\x99\x82", "emoji\xf0\x9f\x99\x82"},
      {"ls\xe2\x80\xa8", "ls\xe2\x80\xa8"},
  };
  // Each input goes through both the message and a field, since both paths must escape the same
  // way.
  for (const Case& c : cases) {
    std::string line = formatJson(Level::Info, c.in, {{"v", c.in}});
    // Parsing with exceptions off turns malformed output into a discarded value, so the bad line
    // is printed instead of the loop aborting.
    json j = json::parse(line, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << line;
    // Valid UTF-8 (two- and four-byte sequences, the line separator) and control bytes including
    // NUL come back unchanged; each byte of an invalid sequence comes back as one U+FFFD, so the
    // three-byte surrogate gives three.
    EXPECT_EQ(j["msg"].get<std::string>(), c.decoded) << line;
    EXPECT_EQ(j["v"].get<std::string>(), c.decoded) << line;
  }
  // JSON has no literals for non-finite numbers, so NaN and infinity are written as the strings
  // checked below rather than as numbers.
  json j = json::parse(formatJson(Level::Info, "m", {{"nan", std::numeric_limits<double>::quiet_NaN()},
                                                     {"inf", std::numeric_limits<double>::infinity()}}));
  EXPECT_EQ(j["nan"], "NaN");
  EXPECT_EQ(j["inf"], "+Inf");
}

// SetUp saves TZ and TearDown restores it, or unsets it if it was absent, so zone changes made by
// a test do not leak into later tests.
class TimeForm : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // tzset after setenv makes the C library reread TZ; without it local-time conversion could keep
  // the previous zone.
  static void zone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  std::optional<std::string> saved_;
};

TEST_F(TimeForm, DropsTrailingZerosAndWritesTheOffset) {
  using namespace std::chrono;
  const system_clock::time_point base{seconds(1'700'000'000)};  // 2023-11-14T22:13:20Z
  struct Case {
    const char* tz;
    system_clock::time_point t;
    const char* want;
  } cases[] = {
      {"UTC0", base, "2023-11-14T22:13:20Z"},
      {"UTC0", base + milliseconds(500), "2023-11-14T22:13:20.5Z"},
      {"UTC0", base + nanoseconds(123456789), "2023-11-14T22:13:20.123456789Z"},
      {"UTC0", base + nanoseconds(100), "2023-11-14T22:13:20.0000001Z"},
      {"UTC0", base + microseconds(120), "2023-11-14T22:13:20.00012Z"},
      {"IST-5:30", base, "2023-11-15T03:43:20+05:30"},
      {"EST5", base + milliseconds(10), "2023-11-14T17:13:20.01-05:00"},
      {"UTC0", system_clock::time_point{} - nanoseconds(1), "1969-12-31T23:59:59.999999999Z"},
  };
  // The fraction keeps only significant digits: 500 ms gives ".5", 100 ns gives ".0000001", whole
  // seconds give no dot. POSIX "IST-5:30" lies 5:30 east, so 22:13:20 becomes 03:43:20 the next
  // day with "+05:30"; UTC0 writes "Z". One nanosecond before the epoch must borrow from the
  // second and show .999999999, not a negative fraction.
  for (const Case& c : cases) {
    zone(c.tz);
    EXPECT_EQ(formatTime(c.t), c.want) << c.tz;
  }
}

TEST_F(TimeForm, JsonLinesCarryTheCurrentTimeInThatForm) {
  zone("UTC0");
  // before is read ahead of formatting and now after it, so the logged second must fall between
  // them; comparing whole seconds avoids failing on the dropped fraction.
  auto before = system_clock::now();
  json j = json::parse(formatJson(Level::Info, "m", {}));
  std::string t = j["time"];
  // The optional fraction has one to nine digits ending in a nonzero digit, matching the
  // trailing-zero rule; "Z" or a ±hh:mm offset ends the value.
  std::regex form(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{0,8}[1-9])?(Z|[+-]\d{2}:\d{2})$)");
  EXPECT_TRUE(std::regex_match(t, form)) << t;
  std::tm tm{};
  // strptime stops after the seconds and ignores fraction and zone; timegm reads the fields as
  // UTC, which is right only because the zone was set to UTC0 above.
  ASSERT_NE(::strptime(t.c_str(), "%Y-%m-%dT%H:%M:%S", &tm), nullptr);
  auto secs = ::timegm(&tm);
  auto now = system_clock::to_time_t(system_clock::now());
  EXPECT_GE(secs, system_clock::to_time_t(before));
  EXPECT_LE(secs, now);
}

// Captures what the logger would write.
class Threshold : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink captures this fixture by reference, so TearDown must clear it before the fixture is
    // destroyed.
    setSinkForTesting([this](std::string_view l) { lines_.emplace_back(l); });
  }
  void TearDown() override {
    setSinkForTesting(nullptr);
    resetForTesting();
  }
  std::vector<std::string> lines_;
};

TEST_F(Threshold, FollowsTheLevelNameExactly) {
  struct Case {
    const char* level;
    std::vector<std::string> shown;
  } cases[] = {
      {"debug", {"DEBUG", "INFO", "WARN", "ERROR"}},
      {"info", {"INFO", "WARN", "ERROR"}},
      {"warn", {"WARN", "ERROR"}},
      {"error", {"ERROR"}},
      {"DEBUG", {"INFO", "WARN", "ERROR"}},
      {"warning", {"INFO", "WARN", "ERROR"}},
      {"", {"INFO", "WARN", "ERROR"}},
  };
  // Only the four lower-case names are recognised; any other text, including "DEBUG", "warning" or
  // empty, falls back to info.
  for (const Case& c : cases) {
    lines_.clear();
    // setupLogging is called once per case without a reset in between, so each call must replace
    // the threshold.
    setupLogging(c.level);
    debug("d");
    info("i");
    warn("w");
    error("e");
    std::vector<std::string> got;
    for (const auto& l : lines_) got.push_back(json::parse(l)["level"]);
    EXPECT_EQ(got, c.shown) << "LOG_LEVEL=" << c.level;
  }
}

TEST_F(Threshold, BeforeSetupLinesArePlainText) {
  // After the reset the logger is back in its pre-setup state: a timestamped plain-text line with
  // key=value fields, where a value containing a space is quoted; only setupLogging switches to
  // JSON.
  resetForTesting();
  warn("invalid integer env var, using default", {{"key", "CWMP_PORT"}, {"value", "a b"}, {"default", 7547}});
  ASSERT_EQ(lines_.size(), 1u);
  std::regex form(
      R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} WARN invalid integer env var, using default key=CWMP_PORT value="a b" default=7547\n$)");
  EXPECT_TRUE(std::regex_match(lines_[0], form)) << lines_[0];
}

TEST(ProcessOutput, ConcurrentLinesNeverInterleave) {
  // mkstemp replaces the XXXXXX in place and opens the file, so path must be a writable array, not
  // a literal.
  char path[] = "/tmp/tallow-log-test-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  // stdout is saved, flushed and redirected to the temporary file at descriptor level so the
  // logger's writes land there; flushing first keeps earlier buffered output out of the file.
  int saved = ::dup(STDOUT_FILENO);
  std::fflush(stdout);
  ::dup2(fd, STDOUT_FILENO);
  setupLogging("info");
  // 8 threads × 300 lines gives 2400 lines, each carrying a 3000-byte pad.
  constexpr int kThreads = 8, kLines = 300;
  std::string big(3000, 'x');  // larger than one small write, to catch split writes
  {
    // The jthreads join when this block ends, so every line is written before stdout is restored.
    std::vector<std::jthread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) info("line", {{"thread", t}, {"i", i}, {"pad", big}});
      });
    }
  }
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(fd);
  resetForTesting();
  std::ifstream in(path);
  std::string line;
  int n = 0;
  // A line torn by another thread's write fails to parse; the final count catches lines that were
  // lost or merged.
  while (std::getline(in, line)) {
    json j = json::parse(line, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << "torn line: " << line.substr(0, 80);
    ++n;
  }
  ::unlink(path);
  EXPECT_EQ(n, kThreads * kLines);
}

}  // namespace
}  // namespace tallow::log
