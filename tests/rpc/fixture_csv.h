#pragma once
// Reads the parameter-tree fixtures (CSV with quoted fields that may hold commas, doubled
// quotes and line breaks): columns Parameter,Object,Writable,Value,Value type.
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tallow::testing {

struct FixtureRow {
  std::string name;
  bool object = false;
  bool writable = false;
  std::string value;
  std::string type;
};

inline std::vector<std::vector<std::string>> parseCsv(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      row.push_back(std::move(field));
      field.clear();
    } else if (c == '\n' || c == '\r') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      row.push_back(std::move(field));
      field.clear();
      rows.push_back(std::move(row));
      row.clear();
    } else {
      field += c;
    }
  }
  if (!field.empty() || !row.empty()) {
    row.push_back(std::move(field));
    rows.push_back(std::move(row));
  }
  return rows;
}

// Every row after the header; throws when the file is missing or malformed.
inline std::vector<FixtureRow> readFixture(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open fixture " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  auto rows = parseCsv(ss.str());
  std::vector<FixtureRow> out;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const auto& r = rows[i];
    if (r.size() != 5) throw std::runtime_error("fixture row " + std::to_string(i) + " has " + std::to_string(r.size()) + " fields");
    out.push_back({r[0], r[1] == "true", r[2] == "true", r[3], r[4]});
  }
  return out;
}

// The parameter (non-object) names of a fixture, in file order.
inline std::vector<std::string> fixtureParameterNames(const std::string& path) {
  std::vector<std::string> names;
  for (auto& r : readFixture(path)) {
    if (!r.object) names.push_back(std::move(r.name));
  }
  return names;
}

}  // namespace tallow::testing
