/*
 * Database tests for the device repository against a live PostgreSQL through the PgTest fixture,
 * which gives each test empty tables and an open pool. The DeviceRepoTest helpers build a minimal
 * Inform (a serial plus a fixed OUI) and run the upsert with success expected. They read single
 * columns over the fixture's own connection, so checks bypass the repository. The tests cover the
 * upsert's per-column merge rules, failure atomicity, concurrent Informs of one serial, the
 * combined upsert with previous state and events, parameter and snapshot JSON round trips,
 * metadata reads, the event batch SQL and JSON field names.
 */
#include "db/device_repo.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/pg_fixture.h"

namespace tallow::db {
namespace {

using ::testing::StartsWith;
using nlohmann::json;

class DeviceRepoTest : public testing::PgTest {
 protected:
  // Only serial and OUI are set. The other fields keep their defaults, so the keep-stored-value
  // rules apply to them.
  static DeviceInformData inform(const std::string& serial) {
    DeviceInformData d;
    d.SerialNumber = serial;
    d.OUI = "00259E";
    return d;
  }

  // A failed upsert records a test failure but still returns a default Device, so the test goes on
  // and its later checks report the mismatch.
  Device upsert(const DeviceInformData& d) {
    auto r = UpsertFromInform(d);
    EXPECT_TRUE(r.has_value()) << r.error().message;
    return r.value_or(Device{});
  }

  // One column of the device row as text, or "<null>".
  std::string column(const std::string& serial, const std::string& col) {
    // col is spliced into the query as an expression, so callers can pass comparisons such as
    // "last_inform_at = first_inform_at" and get "true" or "false" back. The cast to text lets
    // every column type be compared as a string.
    auto r = sqlp("SELECT (" + col + ")::text FROM devices WHERE serial_number = $1", serial);
    // A missing row is reported apart from a SQL NULL, so tests can tell a row that was never
    // inserted from a column that is unset.
    if (r.empty()) return "<no row>";
    return r[0][0].is_null() ? "<null>" : r[0][0].as<std::string>();
  }
};

TEST_F(DeviceRepoTest, FirstInformCreatesTheRowAndLaterInformsKeepItsFirstTime) {
  auto first = upsert(inform("SER1"));
  // 36 characters is the length of a hyphenated UUID in text form.
  EXPECT_EQ(first.ID.size(), 36u);
  EXPECT_EQ(first.SerialNumber, "SER1");
  EXPECT_EQ(first.OUI, "00259E");
  EXPECT_EQ(first.Status, "online");
  EXPECT_TRUE(first.Tags.empty());
  EXPECT_FALSE(first.ConfigSnapshotAt.has_value());
  EXPECT_EQ(column("SER1", "parameters"), "{}");
  // On insert both inform times get the same value and updated_at stays NULL.
  EXPECT_EQ(column("SER1", "last_inform_at = first_inform_at"), "true");
  EXPECT_EQ(column("SER1", "updated_at"), "<null>");

  const std::string firstInform = column("SER1", "first_inform_at");
  // Operators may set these; the upsert must hand them back and leave updated_at alone.
  sql("UPDATE devices SET status = 'offline', tags = '{vip,\"north zone\"}', updated_at = '2020-01-01Z',"
      " config_snapshot_at = '2021-02-03 04:05:06.5Z'");
  // The pause makes the second Inform's time strictly later, which the last_inform_at >
  // first_inform_at check below relies on.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto second = upsert(inform("SER1"));
  EXPECT_EQ(second.ID, first.ID);
  // Status goes back to online even though the operator set it offline. Tags, snapshot time and
  // updated_at come back as stored.
  EXPECT_EQ(second.Status, "online");
  EXPECT_THAT(second.Tags, ::testing::ElementsAre("vip", "north zone"));
  ASSERT_TRUE(second.ConfigSnapshotAt.has_value());
  EXPECT_EQ(FormatTimestamp(*second.ConfigSnapshotAt), "2021-02-03T04:05:06.5Z");
  EXPECT_EQ(column("SER1", "first_inform_at"), firstInform);
  EXPECT_EQ(column("SER1", "last_inform_at > first_inform_at"), "true");
  // The fixture session runs in UTC, so the stored midnight Z prints with a +00 offset.
  EXPECT_EQ(column("SER1", "updated_at"), "2020-01-01 00:00:00+00");
  EXPECT_EQ(sql("SELECT count(*) FROM devices")[0][0].as<int>(), 1);
}

// Field is a pointer to member, so one loop can test each optional column the same way. It stores
// a value, then sends an absent value that must keep it, then sends a fresh value that must
// replace it.
TEST_F(DeviceRepoTest, OptionalColumnsKeepStoredValuesWhenTheInformLacksThem) {
  using Field = std::optional<std::string> DeviceInformData::*;
  struct Case {
    Field field;
    // column is an SQL expression, not only a name. For the inet WAN column, host() drops the
    // prefix length so the text equals the address that was sent.
    std::string column;
    std::string stored;
    std::string fresh;
  } cases[] = {
      {&DeviceInformData::Manufacturer, "manufacturer", "Acme", "Acme Networks"},
      {&DeviceInformData::FirmwareVersion, "firmware_version", "1.0", "2.0"},
      {&DeviceInformData::SoftwareVersion, "software_version", "sw1", "sw2"},
      {&DeviceInformData::ConnectionRequestURL, "connection_request_url", "http://10.0.0.1:7547/a",
       "http://10.0.0.2:7547/b"},
      {&DeviceInformData::WanIPAddress, "host(wan_ip_address)", "192.0.2.1", "2001:db8::7"},
      {&DeviceInformData::PPPoEUsername, "pppoe_username", "user@isp", "other@isp"},
      {&DeviceInformData::WifiSSID24GHz, "wifi_ssid_24ghz", "Home", "Home-new"},
      {&DeviceInformData::WifiSSID5GHz, "wifi_ssid_5ghz", "Home5", "Home5-new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column);
    // Each case uses its own serial, so the rows never interfere with each other.
    const std::string serial = "S-" + c.column;
    auto d = inform(serial);
    d.*c.field = c.stored;
    upsert(d);
    d.*c.field = std::nullopt;
    upsert(d);
    EXPECT_EQ(column(serial, c.column), c.stored) << "absent value must keep the stored one";
    d.*c.field = c.fresh;
    upsert(d);
    EXPECT_EQ(column(serial, c.column), c.fresh) << "present value must replace";
  }
}

// Unlike the optional fields, OUI is written on every upsert, so empty text replaces the stored
// value.
TEST_F(DeviceRepoTest, OUIIsAlwaysOverwrittenEvenWithEmptyText) {
  auto d = inform("SER-OUI");
  upsert(d);
  d.OUI = "";
  auto dev = upsert(d);
  EXPECT_EQ(dev.OUI, "");
  EXPECT_EQ(column("SER-OUI", "oui"), "");
}

TEST_F(DeviceRepoTest, ProductClassPlaceholdersAreReplacedRealNamesKept) {
  // The rule the cases trace: a reported class replaces the stored one only when the stored one is
  // NULL or exactly "Device2", "IGD" or "Device". Otherwise the stored name stays, even against a
  // different real name ("EX520" stays when "EX530" is reported). An absent report never changes
  // it, and "device2" in another case is kept.
  struct Case {
    std::optional<std::string> stored;
    std::optional<std::string> reported;
    std::string expected;
  } cases[] = {
      {"EX520", "Device2", "EX520"},  {"EX520", std::nullopt, "EX520"}, {"Device2", "HG8245", "HG8245"},
      {"IGD", "HG8245", "HG8245"},    {"Device", "HG8245", "HG8245"},   {"IGD", std::nullopt, "IGD"},
      {std::nullopt, "HG8245", "HG8245"}, {std::nullopt, std::nullopt, "<null>"}, {"EX520", "EX530", "EX520"},
      {"device2", "HG8245", "device2"},  // placeholders match exactly
  };
  int i = 0;
  for (const auto& c : cases) {
    // A counter-based serial gives each case a fresh row.
    const std::string serial = "PC-" + std::to_string(i++);
    SCOPED_TRACE(serial + " stored=" + c.stored.value_or("NULL") + " reported=" + c.reported.value_or("NULL"));
    // The first upsert creates the row without a product class. The optional UPDATE then plants
    // the stored value directly, outside the repository's rules.
    upsert(inform(serial));
    if (c.stored) sqlp("UPDATE devices SET product_class = $1 WHERE serial_number = $2", *c.stored, serial);
    auto d = inform(serial);
    d.ProductClass = c.reported;
    auto dev = upsert(d);
    EXPECT_EQ(column(serial, "product_class"), c.expected);
    // The returned Device must match the table, so the upsert hands back values after the merge.
    EXPECT_EQ(dev.ProductClass.value_or("<null>"), c.expected);
  }
}

TEST_F(DeviceRepoTest, UnreadableWanAddressFailsTheWholeUpsertAndStoresNothing) {
  auto d = inform("SER-INET");
  d.Manufacturer = "Acme";
  d.WanIPAddress = "192.0.2.10";
  upsert(d);
  const std::string lastBefore = column("SER-INET", "last_inform_at");

  // Empty text, non-address text and an out-of-range octet all fail the inet cast inside the
  // database. The error keeps the database message and its SQLSTATE. Because the statement fails
  // as a whole, the changed manufacturer and OUI and the new inform time are never written.
  for (std::string bad : {"", "not-an-ip", "300.1.1.1"}) {
    SCOPED_TRACE(bad);
    auto again = d;
    again.Manufacturer = "Changed";
    again.OUI = "FFFFFF";
    again.WanIPAddress = bad;
    auto r = UpsertFromInform(again);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().message,
                StartsWith("upsert device from inform: ERROR: invalid input syntax for type inet: \"" + bad + "\""));
    EXPECT_THAT(r.error().message, ::testing::EndsWith("(SQLSTATE 22P02)"));
  }
  EXPECT_EQ(column("SER-INET", "manufacturer"), "Acme");
  EXPECT_EQ(column("SER-INET", "oui"), "00259E");
  EXPECT_EQ(column("SER-INET", "host(wan_ip_address)"), "192.0.2.10");
  EXPECT_EQ(column("SER-INET", "last_inform_at"), lastBefore);

  // A new serial with a bad address leaves no row at all, so the insert path is just as
  // all-or-nothing.
  auto fresh = inform("SER-NEW");
  fresh.WanIPAddress = "";
  EXPECT_FALSE(UpsertFromInform(fresh).has_value());
  EXPECT_EQ(column("SER-NEW", "id"), "<no row>");
}

// Eight threads each upsert the same serial five times. No failures and a single id show the
// upsert settles the insert conflict rather than failing or making a duplicate row.
TEST_F(DeviceRepoTest, ConcurrentInformsOfOneSerialMakeOneRow) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  std::mutex mu;
  std::set<std::string> ids;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        auto r = UpsertFromInform(inform("SER-RACE"));
        if (!r) {
          failures++;
          continue;
        }
        std::lock_guard lk(mu);
        ids.insert(r->ID);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(ids.size(), 1u);
}

TEST_F(DeviceRepoTest, PreviousStateReadsBothTimesAndAbsentForUnknownSerials) {
  // An unknown serial is a success with both times absent, not an error.
  auto none = GetPreviousState("UNKNOWN");
  ASSERT_TRUE(none.has_value()) << none.error().message;
  EXPECT_FALSE(none->LastInformAt.has_value());
  EXPECT_FALSE(none->UpdatedAt.has_value());

  const auto before = std::chrono::system_clock::now();
  upsert(inform("SER-PS"));
  auto st = GetPreviousState("SER-PS");
  ASSERT_TRUE(st.has_value()) << st.error().message;
  ASSERT_TRUE(st->LastInformAt.has_value());
  // The database keeps microseconds, so the stored time can fall just below a finer-grained start
  // time. The one-microsecond slack covers that.
  EXPECT_GE(*st->LastInformAt + std::chrono::microseconds(1), before);
  EXPECT_FALSE(st->UpdatedAt.has_value());

  sql("UPDATE devices SET updated_at = '2024-05-06 07:08:09.123456+02'");
  st = GetPreviousState("SER-PS");
  ASSERT_TRUE(st.has_value() && st->UpdatedAt.has_value());
  // Times are normalised to UTC: 07:08:09.123456 at +02 reads back as 05:08:09.123456Z, with all
  // six fractional digits kept.
  EXPECT_EQ(FormatTimestamp(*st->UpdatedAt), "2024-05-06T05:08:09.123456Z");
}

// The one-statement Inform: the previous times are those before this Inform, the row is the
// one the plain upsert returns, and the events carry its id in Inform order.
TEST_F(DeviceRepoTest, InformWithPreviousReadsTimesBeforeItsOwnWrite) {
  // Builds n events with codes "0 EVENT", "1 EVENT"… and command keys k0, k1…. The "ignored"
  // device id is not the one used: the events are found by the upserted row's id.
  auto events = [](std::size_t n) {
    std::vector<DeviceEvent> v;
    for (std::size_t i = 0; i < n; ++i)
      v.push_back({"ignored", std::to_string(i) + " EVENT", "inform", json{{"commandKey", "k" + std::to_string(i)}}});
    return v;
  };
  auto storedEvents = [this](const std::string& id) {
    // Ordering by ctid reads rows in their physical position, which the test takes as the order of
    // insertion.
    std::vector<std::string> out;
    for (const auto& r : sqlp("SELECT event_code || '/' || (details->>'commandKey') FROM device_events"
                              " WHERE device_id = $1 ORDER BY ctid", id))
      out.push_back(r[0].as<std::string>());
    return out;
  };

  // Event counts with and without a prepared statement of their own.
  for (std::size_t n : {std::size_t{0}, std::size_t{2}, std::size_t{11}}) {
    SCOPED_TRACE(n);
    const std::string serial = "SER-WP-" + std::to_string(n);
    // The first Inform has no row before it, so both previous times are absent.
    auto first = UpsertFromInformWithPrevious(inform(serial), events(n));
    ASSERT_TRUE(first.has_value()) << first.error().message;
    EXPECT_FALSE(first->Previous.LastInformAt.has_value());
    EXPECT_FALSE(first->Previous.UpdatedAt.has_value());
    EXPECT_FALSE(first->EventsError.has_value());
    EXPECT_EQ(first->Row.SerialNumber, serial);
    EXPECT_EQ(first->Row.Status, "online");
    EXPECT_EQ(column(serial, "id"), first->Row.ID);
    const std::string firstInform = column(serial, "last_inform_at");

    sql("UPDATE devices SET updated_at = '2024-05-06 07:08:09.25Z', tags = '{a}',"
        " config_snapshot_at = '2021-02-03Z' WHERE serial_number = '" + serial + "'");
    // The pause keeps the second last_inform_at apart from the first, as the inequality check
    // below needs.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto second = UpsertFromInformWithPrevious(inform(serial), events(n));
    ASSERT_TRUE(second.has_value()) << second.error().message;
    EXPECT_EQ(second->Row.ID, first->Row.ID);
    ASSERT_TRUE(second->Previous.LastInformAt.has_value());
    // The comparison is done as timestamptz in the database, because the fixture's text form and
    // FormatTimestamp's ISO form are laid out differently.
    EXPECT_EQ(sqlp("SELECT $1::timestamptz = $2::timestamptz", FormatTimestamp(*second->Previous.LastInformAt),
                   firstInform)[0][0].as<bool>(), true);
    ASSERT_TRUE(second->Previous.UpdatedAt.has_value());
    // Previous.UpdatedAt is the operator-set value from before this Inform, with its .25 fraction
    // kept.
    EXPECT_EQ(FormatTimestamp(*second->Previous.UpdatedAt), "2024-05-06T07:08:09.25Z");
    EXPECT_NE(column(serial, "last_inform_at"), firstInform);
    EXPECT_EQ(second->Row.Tags, std::vector<std::string>{"a"});
    EXPECT_TRUE(second->Row.ConfigSnapshotAt.has_value());

    std::vector<std::string> want;
    // Both Informs stored their n events under the same device id, so the expected list is the n
    // codes twice, in order.
    for (int round = 0; round < 2; ++round)
      for (std::size_t i = 0; i < n; ++i) want.push_back(std::to_string(i) + " EVENT/k" + std::to_string(i));
    EXPECT_EQ(storedEvents(first->Row.ID), want);
  }
}

TEST_F(DeviceRepoTest, InformWithPreviousKeepsTheRowWhenOnlyTheEventsFail) {
  auto first = UpsertFromInformWithPrevious(inform("SER-WPF"), {});
  ASSERT_TRUE(first.has_value()) << first.error().message;
  const std::string firstInform = column("SER-WPF", "last_inform_at");

  // Bytes the database cannot store as text fail the event insert alone.
  std::vector<DeviceEvent> events{{"", "1 BOOT", "inform", json::object()}, {"", "\xff BAD", "inform", json::object()}};
  auto d = inform("SER-WPF");
  d.Manufacturer = "Maker";
  // The row update succeeds while the event batch fails on the invalid byte. The call still
  // succeeds and carries the batch error in EventsError. Neither event of the batch is stored, as
  // the count of zero below shows.
  auto r = UpsertFromInformWithPrevious(d, events);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  ASSERT_TRUE(r->EventsError.has_value());
  EXPECT_THAT(r->EventsError->message, StartsWith("add events batch: ERROR: invalid byte sequence"));
  EXPECT_EQ(r->Row.ID, first->Row.ID);
  EXPECT_EQ(column("SER-WPF", "manufacturer"), "Maker");
  // The failed attempt wrote nothing, so the times are still those before this Inform.
  ASSERT_TRUE(r->Previous.LastInformAt.has_value());
  EXPECT_TRUE(sqlp("SELECT $1::timestamptz = $2::timestamptz", FormatTimestamp(*r->Previous.LastInformAt),
                   firstInform)[0][0].as<bool>());
  EXPECT_EQ(sql("SELECT count(*) FROM device_events")[0][0].as<int>(), 0);

  // A failing upsert fails the whole Inform and stores none of it.
  auto bad = inform("SER-WPF-NEW");
  bad.WanIPAddress = "";
  // Here the upsert's own error becomes the call's error, and the event is not stored either.
  auto f = UpsertFromInformWithPrevious(bad, {{"", "1 BOOT", "inform", json::object()}});
  ASSERT_FALSE(f.has_value());
  EXPECT_THAT(f.error().message, StartsWith("upsert device from inform: ERROR: invalid input syntax for type inet"));
  EXPECT_EQ(column("SER-WPF-NEW", "id"), "<no row>");
  EXPECT_EQ(sql("SELECT count(*) FROM device_events")[0][0].as<int>(), 0);

  // With the pool gone, the call throws PoolNotInitialized instead of returning an error.
  ResetPoolForTesting();
  EXPECT_THROW((void)UpsertFromInformWithPrevious(inform("SER-WPF"), {}), PoolNotInitialized);
}

TEST_F(DeviceRepoTest, TimesReadRightWhateverTheDatabaseDateStyle) {
  upsert(inform("SER-DS"));
  sql("UPDATE devices SET updated_at = '2024-05-06 07:08:09.5+00'");
  // Makes a day-first SQL DateStyle the database default, so new connections print times in a
  // non-ISO layout. ALTER DATABASE outlasts the test, so the Guard resets it at scope exit, even
  // when an assertion returns early.
  sql("DO $$ BEGIN EXECUTE format('ALTER DATABASE %I SET DateStyle = ''SQL, DMY''', current_database()); END $$");
  struct Guard {
    std::function<void()> f;
    ~Guard() { f(); }
  } reset{[this] { sql("DO $$ BEGIN EXECUTE format('ALTER DATABASE %I RESET DateStyle', current_database()); END $$"); }};
  ResetPoolForTesting();  // new connections pick up the database default
  // Reopening the pool makes GetPreviousState run on a connection that uses the altered style.
  ASSERT_TRUE(InitPool(url_, 2).has_value());
  auto st = GetPreviousState("SER-DS");
  ASSERT_TRUE(st.has_value()) << st.error().message;
  ASSERT_TRUE(st->UpdatedAt.has_value());
  // Reading back the same instant shows times are parsed the same way whatever the session's
  // DateStyle.
  EXPECT_EQ(FormatTimestamp(*st->UpdatedAt), "2024-05-06T07:08:09.5Z");
}

TEST_F(DeviceRepoTest, ParameterMergeReplacesGivenMembersWholeAndKeepsOthers) {
  auto dev = upsert(inform("SER-PAR"));
  sqlp("UPDATE devices SET parameters = $1::jsonb",
       R"({"A": {"value": "0", "type": "xsd:string", "extra": 1}, "B": {"value": "b", "type": "xsd:string"}})");
  // Named members replace the stored member whole, so "extra" on A is gone. Members left unnamed,
  // such as B, stay, new ones such as C are added, and updated_at is set.
  ASSERT_TRUE(UpdateParameters(dev.ID, {{"A", {"1", "xsd:unsignedInt"}}, {"C", {"c", "xsd:boolean"}}}).has_value());
  EXPECT_EQ(json::parse(column("SER-PAR", "parameters")),
            json::parse(R"({"A": {"value": "1", "type": "xsd:unsignedInt"},
                            "B": {"value": "b", "type": "xsd:string"},
                            "C": {"value": "c", "type": "xsd:boolean"}})"));
  EXPECT_EQ(column("SER-PAR", "updated_at IS NOT NULL"), "true");

  auto params = GetDeviceParameters(dev.ID);
  ASSERT_TRUE(params.has_value()) << params.error().message;
  ASSERT_TRUE(params->has_value());
  EXPECT_EQ((**params).at("A"), (ParamValue{"1", "xsd:unsignedInt"}));
  EXPECT_EQ((**params).size(), 3u);

  // A device id with no row is not an error.
  EXPECT_TRUE(UpdateParameters("00000000-0000-4000-8000-000000000000", {{"A", {"1", "xsd:int"}}}).has_value());
}

TEST_F(DeviceRepoTest, StoredParametersDecodeOrFailWithTheirPrefix) {
  auto dev = upsert(inform("SER-GP"));
  // An empty error means the case must decode. Every failure carries the "unmarshal device
  // parameters" prefix and names the JSON type it found.
  struct Case {
    std::optional<std::string> stored;
    std::string error;  // empty: success
  } cases[] = {
      {R"({"X": {"value": "v", "type": "xsd:int"}, "Y": {}})", ""},
      {R"([1, 2])", "unmarshal device parameters: expected a JSON object, got array"},
      {R"({"X": "v"})", "unmarshal device parameters: parameter is string, not an object"},
      {R"({"X": {"value": 5}})", "unmarshal device parameters: member \"value\" is number, not a string"},
  };
  for (const auto& c : cases) {
    // Every case has a stored value, so the dereference never meets an empty optional.
    SCOPED_TRACE(*c.stored);
    sqlp("UPDATE devices SET parameters = $1::jsonb WHERE id = $2", *c.stored, dev.ID);
    auto r = GetDeviceParameters(dev.ID);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      ASSERT_TRUE(r->has_value());
      EXPECT_EQ((**r).at("X"), (ParamValue{"v", "xsd:int"}));
      // A parameter object with no members decodes to a default ParamValue.
      EXPECT_EQ((**r).at("Y"), (ParamValue{}));
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  // An unknown id is a success holding an empty optional, unlike a decode failure.
  auto missing = GetDeviceParameters("00000000-0000-4000-8000-000000000000");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
}

TEST_F(DeviceRepoTest, EventsGoInOneStatementWithGroupsOfFourPlaceholders) {
  // Each event takes four placeholders numbered in sequence, so event k uses $(4k+1) to $(4k+4).
  // Three events end at $12.
  EXPECT_EQ(EventsBatchSQL(3),
            "INSERT INTO device_events (device_id, event_code, event_type, details) VALUES "
            "($1, $2, $3, $4), ($5, $6, $7, $8), ($9, $10, $11, $12)");

  auto dev = upsert(inform("SER-EV"));
  for (std::size_t n : {std::size_t{3}, std::size_t{11}}) {  // prepared and unprepared sizes
    SCOPED_TRACE(n);
    sql("DELETE FROM device_events");
    std::vector<DeviceEvent> events;
    for (std::size_t i = 0; i < n; ++i)
      events.push_back({dev.ID, std::to_string(i) + " EVENT", "inform", json{{"commandKey", "k" + std::to_string(i)}}});
    // Details that are not a JSON object are stored as "{}", as the check on the second row shows.
    events[1].Details = json::array({1});  // not an object: stored as {}
    ASSERT_TRUE(AddEventsBatch(events).has_value());
    auto rows = sql("SELECT event_code, event_type, details::text FROM device_events ORDER BY event_code");
    ASSERT_EQ(rows.size(), n);
    EXPECT_EQ(rows[0][0].as<std::string>(), "0 EVENT");
    EXPECT_EQ(rows[0][1].as<std::string>(), "inform");
    EXPECT_EQ(json::parse(rows[0][2].as<std::string>()), json({{"commandKey", "k0"}}));
    EXPECT_EQ(rows[1][2].as<std::string>(), "{}");
  }

  // A bad device id fails the whole batch.
  std::vector<DeviceEvent> bad{{dev.ID, "1 BOOT", "inform", json::object()}, {"nope", "2 X", "inform", {}}};
  // Both events share one INSERT, so the uuid cast error on the second fails the whole statement.
  auto r = AddEventsBatch(bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message, StartsWith("add events batch: ERROR: invalid input syntax for type uuid"));

  // An empty list does not even need a pool.
  ResetPoolForTesting();
  // An empty list returns success before reaching the pool, while a non-empty list throws.
  EXPECT_TRUE(AddEventsBatch({}).has_value());
  EXPECT_THROW((void)AddEventsBatch(bad), PoolNotInitialized);
}

TEST_F(DeviceRepoTest, ConfigSnapshotRoundTripsAndNullSnapshotKeepsItsTime) {
  auto dev = upsert(inform("SER-SNAP"));
  // A fresh device has neither a snapshot nor a snapshot time.
  auto none = GetConfigSnapshot(dev.ID);
  ASSERT_TRUE(none.has_value()) << none.error().message;
  EXPECT_FALSE(none->Params.has_value());
  EXPECT_FALSE(none->At.has_value());

  // A time set without a snapshot reads back as a time only.
  sql("UPDATE devices SET config_snapshot_at = '2024-01-02 03:04:05Z'");
  auto timeOnly = GetConfigSnapshot(dev.ID);
  ASSERT_TRUE(timeOnly.has_value());
  EXPECT_FALSE(timeOnly->Params.has_value());
  ASSERT_TRUE(timeOnly->At.has_value());
  EXPECT_EQ(FormatTimestamp(*timeOnly->At), "2024-01-02T03:04:05Z");

  // The values include a non-ASCII letter and a double quote, so the round trip covers JSON
  // escaping.
  SnapshotMap snap{{"Device.X", {"Device.X", "1", "xsd:int"}}, {"Device.Y", {"Device.Y", "ü\"", "xsd:string"}}};
  ASSERT_TRUE(UpdateConfigSnapshot(dev.ID, snap).has_value());
  auto got = GetConfigSnapshot(dev.ID);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  ASSERT_TRUE(got->Params.has_value());
  EXPECT_EQ(*got->Params, snap);
  ASSERT_TRUE(got->At.has_value());
  // UpdateConfigSnapshot also sets the snapshot time, later than the one planted above.
  EXPECT_GT(*got->At, *timeOnly->At);

  auto unknown = GetConfigSnapshot("00000000-0000-4000-8000-000000000000");
  ASSERT_TRUE(unknown.has_value());
  EXPECT_FALSE(unknown->Params || unknown->At);

  // A JSON string stored as the snapshot fails decoding under the "unmarshal config snapshot"
  // prefix.
  sql("UPDATE devices SET config_snapshot = '\"text\"'");
  auto broken = GetConfigSnapshot(dev.ID);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().message, "unmarshal config snapshot: expected a JSON object, got string");
}

TEST_F(DeviceRepoTest, MetaReadsNullsAsEmptyAndDriverErrorsUnprefixed) {
  auto dev = upsert(inform("SER-META"));
  auto meta = GetDeviceMeta(dev.ID);
  ASSERT_TRUE(meta.has_value()) << meta.error().message;
  ASSERT_TRUE(meta->has_value());
  // NULL text columns read as empty strings. The new row has only the OUI that came with the
  // Inform.
  EXPECT_EQ(**meta, (DeviceMeta{"", "", "", "00259E"}));

  sql("UPDATE devices SET manufacturer = 'Acme', product_class = 'IGD', model_name = 'M1', oui = NULL");
  meta = GetDeviceMeta(dev.ID);
  ASSERT_TRUE(meta.has_value() && meta->has_value());
  EXPECT_EQ(**meta, (DeviceMeta{"Acme", "IGD", "M1", ""}));

  auto missing = GetDeviceMeta("00000000-0000-4000-8000-000000000000");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());

  // A malformed id returns the driver's message with no repository prefix, unlike the decode
  // errors above.
  auto bad = GetDeviceMeta("not-a-uuid");
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().message, StartsWith("ERROR: invalid input syntax for type uuid: \"not-a-uuid\""));
}

TEST_F(DeviceRepoTest, JsonFormsUseColumnNames) {
  // Fields are given by position. The JSON names follow the database columns, and absent optionals
  // become null.
  Device d{"id1", "S", "OUI", "Acme", std::nullopt, "online", {"t"}, std::nullopt, std::nullopt};
  EXPECT_EQ(json(d), json::parse(R"({"id":"id1","serial_number":"S","oui":"OUI","manufacturer":"Acme",
      "product_class":null,"status":"online","tags":["t"],"pppoe_username":null,"config_snapshot_at":null})"));
  EXPECT_EQ(json(ParamValue{"1", "xsd:int"}), json::parse(R"({"value":"1","type":"xsd:int"})"));
  EXPECT_EQ(json(SnapshotParam{"N", "1", "xsd:int"}), json::parse(R"({"name":"N","value":"1","type":"xsd:int"})"));
}

}  // namespace
}  // namespace tallow::db
