/*
 * Formats and writes log lines either as JSON objects or as key=value text, chosen by a
 * process-wide State. write filters by threshold and formats without the lock. emit then
 * serialises output under the mutex to a test sink, or to stdout in JSON mode and stderr in text
 * mode. setupLogging switches to JSON and sets the level; before that, text goes to stderr at
 * Info. Strings are escaped so each line stays one valid JSON line.
 */
#include "log/log.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <ctime>
#include <mutex>

namespace tallow::log {
namespace {

struct State {
  // Holds a Level cast to int; enabled passes levels whose int value is at least this.
  std::atomic<int> threshold{static_cast<int>(Level::Info)};
  std::atomic<bool> json{false};
  std::mutex mu;  // serialises writes so concurrent lines never interleave
  std::function<void(std::string_view)> sink;
};

State& state() {
  static State s;
  return s;
}

const char* levelName(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  // Reached only for a value outside the four enumerators.
  return "INFO";
}

// Length of the well-formed UTF-8 sequence starting at s[i], or 0 when it is not one
// (stray continuation byte, overlong form, surrogate, beyond U+10FFFF, truncated).
std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  std::size_t n;
  // Narrowing the second byte's range is how the lead-byte cases reject bad forms: E0 needs
  // A0..BF, ED 80..9F, F0 90..BF, F4 80..8F.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are excluded because they only start overlong two-byte forms.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Checked before any continuation byte is read, so a sequence cut off at the end yields 0
  // without reading past s.
  if (i + n > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return n;
}

// Attribute values often come from CPEs (serial numbers, parameter values): bytes that are
// not UTF-8 become U+FFFD so that every line stays valid JSON.
void appendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
        } else if (c < 0x80) {
          out.push_back(static_cast<char>(c));
        } else if (std::size_t n = utf8SequenceLength(s, i); n == 0) {
          out += "\\ufffd";
        } else if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
          // U+2028 and U+2029 end lines in JavaScript.
          out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out.append(s.substr(i, n));
          // Skips the continuation bytes copied with the lead; the loop's ++i supplies the last
          // step.
          i += n - 1;
        }
    }
  }
  out.push_back('"');
}

// Local time in RFC 3339 with up to nine fractional digits, trailing zeros dropped.
void appendRfc3339(std::string& out, std::chrono::system_clock::time_point tp) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(tp.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
  long frac = static_cast<long>(ns % 1'000'000'000);
  // The same borrow keeps frac in 0..999999999 for times before the epoch.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    char digits[10];
    // Writes exactly nine digits with no terminator; only the first n are appended.
    fmt::format_to_n(digits, 9, "{:09}", frac);
    int n = 9;
    while (n > 0 && digits[n - 1] == '0') --n;
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(n));
  }
  // tm_gmtoff is the local zone's offset east of UTC in seconds. Zero prints Z, and 19800 prints
  // +05:30; leftover seconds are dropped.
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out.push_back('Z');
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  }
}

void appendJsonValue(std::string& out, const Attr::Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string_view>) {
          appendJsonString(out, x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, Null>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, Raw>) {
          // Raw text is inserted unescaped, so it must already be valid JSON.
          out += x.json;
        } else if constexpr (std::is_same_v<T, double>) {
          // JSON has no NaN or infinities; write them as strings rather than break the line.
          if (std::isnan(x)) {
            out += "\"NaN\"";
          } else if (std::isinf(x)) {
            out += x > 0 ? "\"+Inf\"" : "\"-Inf\"";
          } else {
            fmt::format_to(std::back_inserter(out), "{}", x);
          }
        } else {
          // Any other alternative is printed with fmt's default formatting.
          fmt::format_to(std::back_inserter(out), "{}", x);
        }
      },
      v);
}

// Decides whether a text-mode value is quoted. Empty values, spaces, control bytes, quotes, = and
// DEL would otherwise make key=value pairs ambiguous.
bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (unsigned char c : s) {
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7f) return true;
  }
  return false;
}

void emit(const std::string& line) {
  State& s = state();
  std::lock_guard lk(s.mu);
  if (s.sink) {
    s.sink(line);
    return;
  }
  int fd = s.json.load(std::memory_order_relaxed) ? STDOUT_FILENO : STDERR_FILENO;
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    // Loops because write may accept fewer bytes than asked. EINTR retries, and any other error
    // silently drops the rest of the line.
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

Level parseLevel(std::string_view level) {
  if (level == "debug") return Level::Debug;
  if (level == "warn") return Level::Warn;
  if (level == "error") return Level::Error;
  return Level::Info;
}

void setupLogging(std::string_view level) {
  State& s = state();
  s.threshold.store(static_cast<int>(parseLevel(level)));
  s.json.store(true);
}

bool enabled(Level lvl) noexcept {
  return static_cast<int>(lvl) >= state().threshold.load(std::memory_order_relaxed);
}

std::string formatTime(std::chrono::system_clock::time_point tp) {
  std::string out;
  appendRfc3339(out, tp);
  return out;
}

std::string formatJson(Level lvl, std::string_view msg, Attrs attrs) {
  std::string out;
  // A size guess only; 32 bytes per attribute avoids most reallocations.
  out.reserve(128 + msg.size() + attrs.size() * 32);
  out += "{\"time\":\"";
  appendRfc3339(out, std::chrono::system_clock::now());
  out += "\",\"level\":\"";
  out += levelName(lvl);
  out += "\",\"msg\":";
  appendJsonString(out, msg);
  for (const Attr& a : attrs) {
    out.push_back(',');
    appendJsonString(out, a.key);
    out.push_back(':');
    appendJsonValue(out, a.value);
  }
  out += "}\n";
  return out;
}

std::string formatText(Level lvl, std::string_view msg, Attrs attrs) {
  // Text mode uses local time to the second, unlike the RFC 3339 stamp in JSON mode.
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::string out = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {} {}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, levelName(lvl), msg);
  for (const Attr& a : attrs) {
    out.push_back(' ');
    out.append(a.key);
    out.push_back('=');
    // Only string values may go unquoted; every other type uses its JSON form, such as true or
    // 3.5.
    if (auto* sv = std::get_if<std::string_view>(&a.value)) {
      if (needsQuoting(*sv)) {
        appendJsonString(out, *sv);
      } else {
        out.append(*sv);
      }
    } else {
      appendJsonValue(out, a.value);
    }
  }
  out.push_back('\n');
  return out;
}

void write(Level lvl, std::string_view msg, Attrs attrs) {
  // Filtering comes first, so disabled levels never pay for formatting.
  if (!enabled(lvl)) return;
  if (state().json.load(std::memory_order_relaxed)) {
    emit(formatJson(lvl, msg, attrs));
  } else {
    emit(formatText(lvl, msg, attrs));
  }
}

void setSinkForTesting(std::function<void(std::string_view)> sink) {
  // Takes the write mutex, so swapping the sink never races a line being emitted.
  std::lock_guard lk(state().mu);
  state().sink = std::move(sink);
}

void resetForTesting() {
  // Does not clear the sink; tests set that separately.
  state().json.store(false);
  state().threshold.store(static_cast<int>(Level::Info));
}

}  // namespace tallow::log
