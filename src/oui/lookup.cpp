/*
 * Answers manufacturer lookups from a table decoded once from the embedded registry by a streaming
 * JSON parser, or from a small fixed table when decoding fails. Input text is normalised, cut to
 * its first six characters and looked up by view in the shared table. getOUIDB's function-local
 * static runs the decode on the first lookup, and concurrent first callers wait for it.
 */
#include "oui/lookup.h"

#include <nlohmann/json.hpp>

namespace tallow::oui {
namespace {

constexpr std::string_view kUnknown = "Unknown";
constexpr std::size_t kOUILength = 6;

// Stops at the first member that is not a string instead of building a document for the
// whole registry: the resource is a flat object of about a megabyte.
class RegistrySax : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit RegistrySax(OUIDatabase& out) : out_(out) {}

  // Holds the latest key until the string event that follows it. A key followed by anything else
  // aborts the parse, so a key is never paired with a later value.
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool string(string_t& v) override {
    // Only members of the top-level object count: a document that is a bare string arrives at
    // depth zero and is rejected. With duplicate keys the last value wins, through
    // insert_or_assign.
    if (depth_ != 1) return false;
    out_.insert_or_assign(std::move(key_), std::move(v));
    return true;
  }
  // Accepts the outer object only. Any nested object takes the depth to two, which stops the
  // parse.
  bool start_object(std::size_t) override { return ++depth_ == 1; }
  bool end_object() override {
    --depth_;
    return true;
  }
  // Anything other than a top-level object of strings is not a registry.
  bool null() override { return false; }
  bool boolean(bool) override { return false; }
  bool number_integer(number_integer_t) override { return false; }
  bool number_unsigned(number_unsigned_t) override { return false; }
  bool number_float(number_float_t, const string_t&) override { return false; }
  bool binary(binary_t&) override { return false; }
  bool start_array(std::size_t) override { return false; }
  bool end_array() override { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  OUIDatabase& out_;
  std::string key_;
  int depth_ = 0;
};

}  // namespace

const OUIDatabase& fallbackOUIMap() {
  static const OUIDatabase table = {
      {"00259E", "Huawei"},     {"E00630", "Huawei"},    {"F83441", "Intelbras"},  {"F01B24", "ZTE"},
      {"DC028E", "TP-Link"},    {"78465F", "Fiberhome"}, {"001A2B", "Ayga"},       {"286FB9", "Nokia"},
      {"CC2D21", "Tenda"},      {"B05B99", "Sagemcom"},  {"483FDA", "ZTE"},        {"90C710", "ZTE"},
      {"C80E77", "Multilaser"}, {"98EE8C", "ZTE"},       {"408D5C", "Fiberhome"},  {"345670", "TP-Link"},
      {"7C8BCA", "TP-Link"},    {"18D6C7", "TP-Link"},   {"E894F6", "TP-Link"},    {"B0BE76", "TP-Link"},
      {"A42BB0", "TP-Link"},    {"1C3BF3", "Intelbras"}, {"502B73", "TP-Link"},    {"6C5C3D", "Intelbras"},
      {"2C957F", "TP-Link"},    {"D83ADD", "Intelbras"}, {"341870", "Multilaser"}, {"A0F479", "Nokia"},
  };
  return table;
}

OUIDatabase buildOUIDB(std::string_view resource) {
  OUIDatabase db;
  db.reserve(40000);
  RegistrySax sax(db);
  bool decoded = false;
  try {
    decoded = nlohmann::json::sax_parse(resource.begin(), resource.end(), &sax);
  } catch (const std::exception&) {
    decoded = false;
  }
  // Entries parsed before a failure are thrown away with db, so a half-read registry never mixes
  // with the fallback. An empty object "{}" decodes successfully and gives an empty database,
  // where every lookup answers Unknown.
  if (!decoded) return fallbackOUIMap();
  return db;
}

const OUIDatabase& getOUIDB() {
  static const OUIDatabase db = buildOUIDB(ouiDatabaseJSON());
  return db;
}

std::string normalizeMAC(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == ':' || c == '-' || c == '.' || c == ' ') continue;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    out.push_back(c);
  }
  return out;
}

std::string LookupOUI(std::string_view oui) {
  const std::string norm = normalizeMAC(oui);
  // Example: "00:25:9e:12:34:56" normalises to "00259E123456", and its first six characters,
  // "00259E", are the key. "00-25-9" leaves five characters and answers Unknown.
  if (norm.size() < kOUILength) return std::string(kUnknown);
  const OUIDatabase& db = getOUIDB();
  auto it = db.find(std::string_view(norm).substr(0, kOUILength));
  if (it == db.end()) return std::string(kUnknown);
  return it->second;
}

std::string LookupManufacturerByMAC(std::string_view mac) {
  const std::string norm = normalizeMAC(mac);
  if (norm.size() < kOUILength) return std::string(kUnknown);
  return LookupOUI(std::string_view(norm).substr(0, kOUILength));
}

}  // namespace tallow::oui
