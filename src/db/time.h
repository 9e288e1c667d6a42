#pragma once
// Points in time as the repositories exchange them: system_clock, microsecond precision
// on the database side. Text forms are RFC 3339 in UTC.
#include <chrono>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tallow::db {

using Time = std::chrono::system_clock::time_point;

// Reads a PostgreSQL timestamptz in its text output form ("2024-05-01 12:34:56.123456+00",
// any UTC offset) or RFC 3339 ("2024-05-01T12:34:56Z").
Result<Time> ParseTimestamp(std::string_view text);

// "2024-05-01T12:34:56.123456Z": fraction trimmed of trailing zeros, absent when zero.
std::string FormatTimestamp(Time t);

}  // namespace tallow::db
