// Anything a CPE may post: the envelope reader, then every message parser on the method
// element it cuts out, and every parser on the raw bytes as well.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "soap/parser.h"
#include "soap/text.h"

namespace {

// Aborting lets the fuzzer report a broken invariant as a crash.
void check(bool ok) {
  if (!ok) std::abort();
}

// Runs every message parser on the same bytes. A successful parse must meet the per-message
// checks, and a failure must carry that parser's own message prefix. Results cast to void are only
// required not to crash.
void parseAll(std::string_view body, const tallow::soap::Namespaces& outer) {
  using namespace tallow::soap;
  if (auto r = ParseInform(body, outer)) {
    for (const auto& p : r->ParameterList) check(!p.Type.empty());
  } else {
    check(r.error().message.starts_with("soap: parse Inform: "));
  }
  if (auto r = ParseGPVResponse(body, outer)) {
    for (const auto& p : *r) check(!p.Type.empty());
  } else {
    check(r.error().message.starts_with("soap: parse GPVResponse: "));
  }
  (void)ParseGPNResponse(body);
  if (auto r = ParseSPVResponse(body); !r) check(r.error().message.starts_with("soap: parse SPVResponse: "));
  if (auto r = ParseTransferComplete(body)) {
    check(!r->FaultStruct.Detail.has_value());
  }
  if (auto r = ParseFault(body)) check(!r->Detail.has_value());
  (void)ParseAddObjectResponse(body);
  (void)ParseDeleteObjectResponse(body);
}

}  // namespace

// The reader's vectorised search against the plain one.
void checkSearch(std::string_view body) {
  // Each needle is searched from offset 0, from a third of the way in, and from the very end. At
  // the end, both searches must agree on npos.
  for (std::string_view needle : {"<soap:Body", ":Body>", "</", "<Name>", "ab"}) {
    for (std::size_t from : {std::size_t{0}, body.size() / 3, body.size()}) {
      check(tallow::soap::findText(body, needle, from) == body.find(needle, from));
    }
  }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  checkSearch(body);
  if (auto msg = tallow::soap::ParseSoapEnvelope(body)) {
    check(!msg->MethodName.empty());
    // The method body is a view into the input: it must lie within the input's bytes, start with
    // '<' and contain the method name.
    check(!msg->MethodBody.empty() && msg->MethodBody.front() == '<');
    check(msg->MethodBody.data() >= body.data() &&
          msg->MethodBody.data() + msg->MethodBody.size() <= body.data() + body.size());
    check(msg->MethodBody.find(msg->MethodName) != std::string_view::npos);
    for (const auto& d : msg->EnvelopeNamespaces) {
      check(d.URI.data() >= body.data() && d.URI.data() + d.URI.size() <= body.data() + body.size());
    }
    parseAll(msg->MethodBody, msg->EnvelopeNamespaces);
  }
  // Every parser also sees the raw, unsplit input with an empty namespace set.
  parseAll(body, {});
  return 0;
}
