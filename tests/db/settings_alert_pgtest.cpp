/*
 * Runs the settings reader and the alert writer against a live PostgreSQL database. The PgTest
 * fixture's sql helper seeds rows and reads back what the repository wrote.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/alert_repo.h"
#include "db/pg_fixture.h"
#include "db/settings_repo.h"

namespace tallow::db {
namespace {

using nlohmann::json;
using SettingsAlertTest = testing::PgTest;

// An absent key reads as an empty string, not an error, so "cr_password" and the stored empty
// "cr_username" look the same. The lookup is case-sensitive: the upper-case key finds nothing.
TEST_F(SettingsAlertTest, SettingsReadByExactKeyAndMissingIsEmpty) {
  sql("INSERT INTO settings (key, value) VALUES ('cwmp_inform_interval', '600'),"
      " ('automation_auto_reprovision', 'TRUE'), ('cr_username', '')");
  struct Case {
    std::string key, value;
  } cases[] = {
      {"cwmp_inform_interval", "600"},
      {"automation_auto_reprovision", "TRUE"},
      {"cr_username", ""},
      {"cr_password", ""},
      {"CWMP_INFORM_INTERVAL", ""},
  };
  for (const auto& c : cases) {
    auto v = GetSetting(c.key);
    // gtest evaluates the streamed text only when the assertion fails, so v.error() is never
    // reached on success.
    ASSERT_TRUE(v.has_value()) << c.key << ": " << v.error().message;
    EXPECT_EQ(*v, c.value) << c.key;
  }
}

TEST_F(SettingsAlertTest, SettingErrorsQuoteTheKey) {
  // PostgreSQL refuses text that is not UTF-8, which makes the read fail.
  auto v = GetSetting("a\"b\n\xff");
  ASSERT_FALSE(v.has_value());
  // The key inside the message is escaped C-style: the quote, the newline and the non-UTF-8 byte
  // each appear as backslash sequences.
  EXPECT_THAT(v.error().message,
              ::testing::StartsWith("get setting \"a\\\"b\\n\\xff\": ERROR: invalid byte sequence for encoding"));
}

// An absent value and a JSON null are both stored as an empty object; an object is stored as
// given.
TEST_F(SettingsAlertTest, AlertsStoreDataOrAnEmptyObject) {
  struct Case {
    std::optional<json> data;
    json stored;
  } cases[] = {
      {std::nullopt, json::object()},
      {json(nullptr), json::object()},
      {json{{"serial", "S1"}, {"params", 3}}, json{{"serial", "S1"}, {"params", 3}}},
  };
  for (const auto& c : cases) {
    sql("DELETE FROM alerts");
    ASSERT_TRUE(CreateAlert("factory_reset", "warning", "restored", c.data).has_value());
    auto r = sql("SELECT type, severity::text, message, data::text FROM alerts");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0][0].as<std::string>(), "factory_reset");
    EXPECT_EQ(r[0][1].as<std::string>(), "warning");
    EXPECT_EQ(r[0][2].as<std::string>(), "restored");
    // The parsed JSON is compared rather than the text, because jsonb output may reorder keys and
    // change spacing.
    EXPECT_EQ(json::parse(r[0][3].as<std::string>()), c.stored);
  }
}

TEST_F(SettingsAlertTest, AlertFailuresWriteNothing) {
  auto badSeverity = CreateAlert("factory_reset", "urgent", "m");
  ASSERT_FALSE(badSeverity.has_value());
  EXPECT_EQ(badSeverity.error().message,
            "create alert: ERROR: invalid input value for enum alert_severity: \"urgent\" (SQLSTATE 22P02)");
  auto notObject = CreateAlert("factory_reset", "warning", "m", json::array({1}));
  ASSERT_FALSE(notObject.has_value());
  // The non-object payload is refused before any SQL runs and gets its own "marshal alert data"
  // prefix. The bad severity is refused by the database enum. The count shows that neither call
  // left a row.
  EXPECT_EQ(notObject.error().message, "marshal alert data: array is not an object");
  EXPECT_EQ(sql("SELECT count(*) FROM alerts")[0][0].as<int>(), 0);
}

}  // namespace
}  // namespace tallow::db
