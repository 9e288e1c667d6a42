#pragma once
// Alerts for operators: rows of the alerts table, written but never read by the server.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace tallow::db {

// Inserts one alert. severity must be a member of alert_severity ("warning" is the one the
// server uses); data must be a JSON object, and absent (or null) data is stored as {}.
// Errors: "marshal alert data: ...", "create alert: ...".
Result<void> CreateAlert(const std::string& alertType, const std::string& severity, const std::string& message,
                         const std::optional<nlohmann::json>& data = std::nullopt);

}  // namespace tallow::db
