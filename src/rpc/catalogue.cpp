#include "rpc/catalogue.h"

#include <stdexcept>
#include <string>

namespace tallow::rpc {
namespace {

Result<void> checkCompiled(std::string_view name, const RE2& re) {
  if (re.ok()) return ok();
  return fail(wrap(std::string("compile pattern ").append(name), re.error()));
}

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

struct Holder {
  std::unique_ptr<Catalogue> catalogue;
  Error error;
};

const Holder& holder() {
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
#define TALLOW_CATALOGUE_ENTRY(name, expr) entries_.push_back(Entry{#name, &name});
  TALLOW_PATTERN_CATALOGUE(TALLOW_CATALOGUE_ENTRY)
#undef TALLOW_CATALOGUE_ENTRY
}

Result<std::unique_ptr<Catalogue>> Catalogue::Build() {
  std::unique_ptr<Catalogue> c(new Catalogue());
  for (const auto& e : c->entries_) {
    if (auto r = checkCompiled(e.name, *e.re); !r) return fail(r.error());
  }
  auto igd = compileList("igdSnapshotPatterns", kIgdSnapshotPatternTexts);
  if (!igd) return fail(igd.error());
  c->igdSnapshotPatterns = std::move(*igd);
  auto dev = compileList("deviceSnapshotPatterns", kDeviceSnapshotPatternTexts);
  if (!dev) return fail(dev.error());
  c->deviceSnapshotPatterns = std::move(*dev);
  return c;
}

const PatternList& Catalogue::snapshotPatterns(std::string_view dataModel) const {
  return dataModel == "InternetGatewayDevice" ? igdSnapshotPatterns : deviceSnapshotPatterns;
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
  auto re = std::make_unique<const RE2>(re2::StringPiece(expr.data(), expr.size()), Catalogue::Options());
  if (auto r = checkCompiled(name, *re); !r) return fail(r.error());
  return re;
}

bool MatchesAny(const PatternList& list, std::string_view text) {
  for (const auto& re : list) {
    if (RE2::PartialMatch(text, *re)) return true;
  }
  return false;
}

}  // namespace tallow::rpc
