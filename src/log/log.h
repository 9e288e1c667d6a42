#pragma once
// Process-wide structured logging. Before setupLogging() the logger writes plain text lines
// ("2006/01/02 15:04:05 INFO msg key=value") to standard error; afterwards one JSON object
// per line on standard output: "time", "level", "msg", then the attributes in call order.
//
//   log::info("device created", {{"serial", serial}, {"count", n}});
//
// Attribute values are views: they must outlive the call, which every temporary in the
// call's full expression does.
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "common/error.h"

namespace tallow::log {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

struct Null {};
// Pre-encoded JSON (an array or object), written verbatim into JSON lines.
struct Raw {
  std::string_view json;
};

struct Attr {
  using Value = std::variant<std::string_view, std::int64_t, std::uint64_t, double, bool, Null, Raw>;
  std::string_view key;
  Value value;

  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const char* v) : key(k), value(std::string_view(v ? v : "")) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(std::string_view(v)) {}
  Attr(std::string_view k, const tallow::Error& e) : key(k), value(std::string_view(e.message)) {}
  Attr(std::string_view k, bool v) : key(k), value(v) {}
  Attr(std::string_view k, double v) : key(k), value(v) {}
  Attr(std::string_view k, Null) : key(k), value(Null{}) {}
  Attr(std::string_view k, Raw r) : key(k), value(r) {}
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>)
  Attr(std::string_view k, T v) : key(k), value(static_cast<std::int64_t>(v)) {}
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>)
  Attr(std::string_view k, T v) : key(k), value(static_cast<std::uint64_t>(v)) {}
};

using Attrs = std::initializer_list<Attr>;

// Installs the JSON output with the threshold named by `level` ("debug", "warn", "error";
// anything else is INFO). Exact, case-sensitive match.
void setupLogging(std::string_view level);

// Level for a LOG_LEVEL text, as setupLogging reads it.
Level parseLevel(std::string_view level);

bool enabled(Level lvl) noexcept;
void write(Level lvl, std::string_view msg, Attrs attrs = {});

inline void debug(std::string_view msg, Attrs attrs = {}) {
  if (enabled(Level::Debug)) write(Level::Debug, msg, attrs);
}
inline void info(std::string_view msg, Attrs attrs = {}) {
  if (enabled(Level::Info)) write(Level::Info, msg, attrs);
}
inline void warn(std::string_view msg, Attrs attrs = {}) {
  if (enabled(Level::Warn)) write(Level::Warn, msg, attrs);
}
inline void error(std::string_view msg, Attrs attrs = {}) {
  if (enabled(Level::Error)) write(Level::Error, msg, attrs);
}

// Formats one JSON line (with the trailing newline) the way the JSON logger writes it.
std::string formatJson(Level lvl, std::string_view msg, Attrs attrs);
// The "time" member: local time in RFC 3339 with up to nine fractional digits, trailing
// zeros dropped, and the zone offset ("Z" at offset zero).
std::string formatTime(std::chrono::system_clock::time_point tp);
// Formats one plain text line (with the trailing newline) the way the start-up logger does.
std::string formatText(Level lvl, std::string_view msg, Attrs attrs);

// Tests: route every finished line to `sink` instead of the file descriptor (nullptr restores).
void setSinkForTesting(std::function<void(std::string_view line)> sink);
// Tests: back to the plain text start-up logger at INFO.
void resetForTesting();

}  // namespace tallow::log
