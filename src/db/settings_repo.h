#pragma once
// Operator settings: rows of the settings table, read by key, never written by the server.
#include <string>

#include "common/error.h"

namespace tallow::db {

// The value of a setting; a missing row gives "" and no error. Any other failure gives
// "get setting \"<key>\": ..." (the key quoted with escapes).
Result<std::string> GetSetting(const std::string& key);

}  // namespace tallow::db
