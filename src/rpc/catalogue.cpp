/*
 * Builds the process-wide pattern catalogue and answers snapshot matches from it. The named
 * expressions compile in member initializers; Build() then checks each through the entries list
 * and compiles both snapshot lists twice, once as separate expressions and once as an RE2::Set for
 * one-pass matching. holder() runs Build() once and keeps either the catalogue or the first error.
 * InitCatalogue() reports that outcome, and instance() throws when it was an error.
 */
#include "rpc/catalogue.h"

#include <stdexcept>
#include <string>

namespace tallow::rpc {
namespace {

// RE2 reports a bad expression through ok() rather than by throwing, so every compile has to be
// checked here; the reason gets the "compile pattern <name>" prefix.
Result<void> checkCompiled(std::string_view name, const RE2& re) {
  if (re.ok()) return ok();
  return fail(wrap(std::string("compile pattern ").append(name), re.error()));
}

// Each element is named "<listName>[<i>]", e.g. "igdSnapshotPatterns[3]", so an error points at
// the array index. The first failure ends the loop and discards what was already compiled.
template <std::size_t N>
Result<PatternList> compileList(std::string_view listName, const std::array<std::string_view, N>& texts) {
  PatternList out;
  out.reserve(N);
  for (std::size_t i = 0; i < N; ++i) {
    auto re = CompilePattern(std::string(listName).append("[").append(std::to_string(i)).append("]"), texts[i]);
    if (!re) return fail(re.error());
    out.push_back(std::move(*re));
  }
  return out;
}

template <std::size_t N>
Result<std::unique_ptr<RE2::Set>> compileSet(std::string_view listName, const std::array<std::string_view, N>& texts) {
  // UNANCHORED matches anywhere in the name, as PartialMatch does in MatchesAny; the texts' own
  // `$` anchors still apply.
  auto set = std::make_unique<RE2::Set>(Catalogue::Options(), RE2::UNANCHORED);
  for (std::size_t i = 0; i < N; ++i) {
    std::string err;
    // Add returns the new index, or a negative value on a parse error with the reason in err.
    if (set->Add(re2::StringPiece(texts[i].data(), texts[i].size()), &err) < 0) {
      return fail(wrap(std::string("compile pattern ").append(listName).append("[").append(std::to_string(i)).append("]"), err));
    }
  }
  // Compile must follow every Add and precede any Match; a false return is reported as out of
  // memory.
  if (!set->Compile()) return fail(std::string("compile pattern set ").append(listName).append(": out of memory"));
  return set;
}

struct Holder {
  std::unique_ptr<Catalogue> catalogue;
  Error error;
};

const Holder& holder() {
  // A function-local static is initialised once even under concurrent first calls, so a failed
  // build is never retried and every caller sees the same outcome.
  static const Holder h = [] {
    Holder out;
    auto built = Catalogue::Build();
    if (built) {
      out.catalogue = std::move(*built);
    } else {
      out.error = built.error();
    }
    return out;
  }();
  return h;
}

}  // namespace

RE2::Options Catalogue::Options() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  // Failures are reported through Build()'s result, not RE2's own stderr logging.
  o.set_log_errors(false);
  return o;
}

Catalogue::Catalogue() {
// Expands to one Entry per catalogue expression, pairing the stringised member name with that
// member's address. Members are already constructed when this body runs, and the pointers refer
// into this object.
#define TALLOW_CATALOGUE_ENTRY(name, expr) entries_.push_back(Entry{#name, &name});
  TALLOW_PATTERN_CATALOGUE(TALLOW_CATALOGUE_ENTRY)
#undef TALLOW_CATALOGUE_ENTRY
}

Result<std::unique_ptr<Catalogue>> Catalogue::Build() {
  std::unique_ptr<Catalogue> c(new Catalogue());
  // Named expressions are checked first, so any failure among them is reported, in declaration
  // order, before the snapshot lists are tried.
  for (const auto& e : c->entries_) {
    if (auto r = checkCompiled(e.name, *e.re); !r) return fail(r.error());
  }
  auto igd = compileList("igdSnapshotPatterns", kIgdSnapshotPatternTexts);
  if (!igd) return fail(igd.error());
  c->igdSnapshotPatterns = std::move(*igd);
  auto dev = compileList("deviceSnapshotPatterns", kDeviceSnapshotPatternTexts);
  if (!dev) return fail(dev.error());
  c->deviceSnapshotPatterns = std::move(*dev);
  // The sets use the same texts as the lists, which keeps matchesSnapshotPattern in agreement with
  // MatchesAny.
  auto igdSet = compileSet("igdSnapshotPatterns", kIgdSnapshotPatternTexts);
  if (!igdSet) return fail(igdSet.error());
  c->igdSnapshotSet_ = std::move(*igdSet);
  auto devSet = compileSet("deviceSnapshotPatterns", kDeviceSnapshotPatternTexts);
  if (!devSet) return fail(devSet.error());
  c->deviceSnapshotSet_ = std::move(*devSet);
  return c;
}

const PatternList& Catalogue::snapshotPatterns(std::string_view dataModel) const {
  return dataModel == "InternetGatewayDevice" ? igdSnapshotPatterns : deviceSnapshotPatterns;
}

bool Catalogue::matchesSnapshotPattern(std::string_view dataModel, std::string_view name) const {
  const bool igd = dataModel == "InternetGatewayDevice";
  const RE2::Set& set = igd ? *igdSnapshotSet_ : *deviceSnapshotSet_;
  RE2::Set::ErrorInfo info{};
  // Passing nullptr asks only whether something matched. On a false result, info tells a real miss
  // from a failed match.
  if (set.Match(re2::StringPiece(name.data(), name.size()), nullptr, &info)) return true;
  // The set's automaton has a memory budget; past it, ask the expressions one by one.
  if (info.kind != RE2::Set::kNoError) return MatchesAny(snapshotPatterns(dataModel), name);
  // Reached only when the set ran without error and nothing matched.
  return false;
}

const Catalogue& Catalogue::instance() {
  const Holder& h = holder();
  if (!h.catalogue) throw std::logic_error("pattern catalogue used without a successful InitCatalogue: " + h.error.message);
  return *h.catalogue;
}

Result<void> InitCatalogue() {
  const Holder& h = holder();
  if (!h.catalogue) return fail(wrap("init pattern catalogue", h.error));
  return ok();
}

Result<std::unique_ptr<const RE2>> CompilePattern(std::string_view name, std::string_view expr) {
  // Uses the catalogue's options, so an ad-hoc pattern gets the same Latin-1 byte matching as the
  // members.
  auto re = std::make_unique<const RE2>(re2::StringPiece(expr.data(), expr.size()), Catalogue::Options());
  if (auto r = checkCompiled(name, *re); !r) return fail(r.error());
  return re;
}

bool MatchesAny(const PatternList& list, std::string_view text) {
  for (const auto& re : list) {
    // Stops at the first match, so list order changes only the cost, never the answer.
    if (RE2::PartialMatch(text, *re)) return true;
  }
  return false;
}

}  // namespace tallow::rpc
