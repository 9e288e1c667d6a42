#pragma once
// Manufacturer names from the organisationally unique identifier (the first three bytes of a
// MAC address), answered from a copy of the IEEE MA-L registry built into the program.
#include <string>
#include <string_view>
#include <unordered_map>

namespace tallow::oui {

// Heterogeneous lookup, so a lookup by a slice of the normalised text needs no copy.
struct OUIHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
// Six upper-case hexadecimal digits -> organisation name.
using OUIDatabase = std::unordered_map<std::string, std::string, OUIHash, std::equal_to<>>;

// "Unknown" when fewer than six characters remain after normalising or the OUI is not
// listed. Never fails.
std::string LookupOUI(std::string_view oui);
// Any MAC notation (colons, hyphens, dotted groups of four, bare digits, either case).
std::string LookupManufacturerByMAC(std::string_view mac);
// Removes every ':', '-', '.' and ' ', then turns ASCII letters to upper case.
std::string normalizeMAC(std::string_view text);

// The process-wide database: decoded from the embedded registry on first use (concurrent
// first callers wait for the one build), the fallback table when that cannot be decoded.
// Only read afterwards, so lookups take no lock.
const OUIDatabase& getOUIDB();

// The registry resource as built into the program: a JSON object of OUI -> name.
std::string_view ouiDatabaseJSON();
// The small table used as the whole database when the resource cannot be decoded.
const OUIDatabase& fallbackOUIMap();
// Decodes a registry resource; the fallback table when it is not a JSON object whose members
// are all names given as strings. getOUIDB() is this applied to ouiDatabaseJSON().
OUIDatabase buildOUIDB(std::string_view resource);

}  // namespace tallow::oui
