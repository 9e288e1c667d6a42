/*
 * Reads one operator setting by key through a prepared statement; the quoted-key error prefix is
 * built lazily, only when a failure needs it.
 */
#include "db/settings_repo.h"

#include <fmt/format.h>

#include "db/detail/pg.h"
#include "db/detail/quote.h"

namespace tallow::db {

namespace {
const detail::Statement kGetSetting{"settings_get", "SELECT value FROM settings WHERE key = $1"};
}

Result<std::string> GetSetting(const std::string& key) {
  auto prefix = [&] { return fmt::format("get setting {}", detail::quoteString(key)); };
  auto r = detail::execPrepared(kGetSetting, key);
  if (!r) return fail(wrap(prefix(), r.error()));
  // No row gives an empty string, not an error.
  if (r->empty()) return std::string();
  const auto& f = (*r)[0][0];
  if (f.is_null()) return fail(wrap(prefix(), "value is NULL"));
  return std::string(f.c_str(), f.size());
}

}  // namespace tallow::db
