/*
 * Inserts one row into alerts, first checking that any data is a JSON object and serialising it
 * for the jsonb column. Severity is cast to the alert_severity enum by the database. Each failure
 * comes back wrapped with the step that failed.
 */
#include "db/alert_repo.h"

#include <fmt/format.h>

#include "db/detail/json.h"
#include "db/detail/pg.h"

namespace tallow::db {

namespace {
const char* const kCreateAlert =
    "INSERT INTO alerts (type, severity, message, data) VALUES ($1, $2::alert_severity, $3, $4::jsonb)";
}

Result<void> CreateAlert(const std::string& alertType, const std::string& severity, const std::string& message,
                         const std::optional<nlohmann::json>& data) {
  std::string text = "{}";
  if (data && !data->is_null()) {
    // Arrays, strings and numbers are refused before any database call; data = [1] fails with
    // "marshal alert data: array is not an object".
    if (!data->is_object()) return fail(wrap("marshal alert data", fmt::format("{} is not an object", data->type_name())));
    auto t = detail::dumpJSON(*data);
    if (!t) return fail(wrap("marshal alert data", t.error()));
    text = std::move(*t);
  }
  auto r = detail::execParams(kCreateAlert, alertType, severity, message, text);
  if (!r) return fail(wrap("create alert", r.error()));
  return ok();
}

}  // namespace tallow::db
