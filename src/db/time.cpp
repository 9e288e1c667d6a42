/*
 * Converts between Time and timestamp text with a hand-written parser and formatter.
 * ParseTimestamp walks the text with one cursor that readInt and expect advance only on success.
 * It then checks ranges and calendar validity, moves the fields to UTC by subtracting the offset,
 * and casts to Time's precision. FormatTimestamp always writes UTC with a Z suffix.
 */
#include "db/time.h"

#include <charconv>
#include <cstdint>

#include <fmt/format.h>

namespace tallow::db {

namespace {

// Reads exactly `digits` decimal digits and accepts no sign or shorter run; pos is left unchanged
// on failure.
bool readInt(std::string_view s, std::size_t& pos, std::size_t digits, int& out) {
  if (pos + digits > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  pos += digits;
  return true;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

Result<Time> ParseTimestamp(std::string_view s) {
  auto bad = [&] { return fail(fmt::format("cannot parse timestamp \"{}\"", s)); };
  std::size_t p = 0;
  int y, mo, d, h, mi, sec;
  if (!readInt(s, p, 4, y) || !expect(s, p, '-') || !readInt(s, p, 2, mo) || !expect(s, p, '-') ||
      !readInt(s, p, 2, d))
    return bad();
  if (p >= s.size() || (s[p] != ' ' && s[p] != 'T' && s[p] != 't')) return bad();
  ++p;
  if (!readInt(s, p, 2, h) || !expect(s, p, ':') || !readInt(s, p, 2, mi) || !expect(s, p, ':') ||
      !readInt(s, p, 2, sec))
    return bad();
  std::int64_t nanos = 0;
  if (p < s.size() && s[p] == '.') {
    ++p;
    int n = 0;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
      // Digits beyond the ninth are consumed but ignored, so precision stops at nanoseconds
      // without rounding.
      if (n < 9) {
        nanos = nanos * 10 + (s[p] - '0');
        ++n;
      }
      ++p;
    }
    if (n == 0) return bad();
    // Scales up to nanoseconds: ".5" gives 5, then 500000000.
    for (; n < 9; ++n) nanos *= 10;
  }
  int offsetSec = 0;
  if (p < s.size() && (s[p] == 'Z' || s[p] == 'z')) {
    ++p;
  } else if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
    int sign = s[p] == '-' ? -1 : 1;
    ++p;
    int oh = 0, om = 0, os = 0;
    if (!readInt(s, p, 2, oh)) return bad();
    if (p < s.size() && s[p] == ':') {
      ++p;
      if (!readInt(s, p, 2, om)) return bad();
      if (p < s.size() && s[p] == ':') {
        ++p;
        if (!readInt(s, p, 2, os)) return bad();
      }
    } else if (p + 2 <= s.size()) {
      if (!readInt(s, p, 2, om)) return bad();
    }
    // Example: "-03:30" gives -(3*3600 + 30*60) = -12600, so subtracting it below adds 3.5 hours
    // to reach UTC.
    offsetSec = sign * (oh * 3600 + om * 60 + os);
  } else {
    return bad();
  }
  if (p != s.size()) return bad();
  // Allowing sec to be 60 admits a leap second, which then rolls into the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return bad();

  using namespace std::chrono;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Rejects days the month lacks, such as 2023-02-29.
  if (!ymd.ok()) return bad();
  auto tp = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} - seconds{offsetSec};
  // Casting to Time::duration truncates when the clock's tick is coarser than nanoseconds.
  return time_point_cast<Time::duration>(tp + nanoseconds{nanos});
}

std::string FormatTimestamp(Time t) {
  using namespace std::chrono;
  auto ns = time_point_cast<nanoseconds>(t);
  auto days = floor<std::chrono::days>(ns);
  year_month_day ymd{days};
  hh_mm_ss hms{ns - days};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  auto frac = hms.subseconds().count();
  if (frac != 0) {
    // Trailing zeros are trimmed, so 120000000 ns prints as ".12".
    std::string f = fmt::format("{:09}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  out += 'Z';
  return out;
}

}  // namespace tallow::db
