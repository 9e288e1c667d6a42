#pragma once
// JSON text in and out of jsonb columns.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace tallow::db::detail {

// Invalid UTF-8 in a value is replaced (U+FFFD) rather than failing the whole write.
inline Result<std::string> dumpJSON(const nlohmann::json& j) {
  try {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

inline Result<nlohmann::json> parseJSON(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return fail("invalid JSON");
  return j;
}

}  // namespace tallow::db::detail
