/*
 * Decodes the method element of a CWMP message with Expat into the records of message.h. Each
 * message has a constant schema tree of Node records. Decoder walks Expat's element events against
 * that tree: it matches elements by local name beneath their schema parent, skips every subtree
 * the schema does not name, collects character data only for leaves, and calls a sink's start and
 * end with the element id. Each sink fills one record, and the public Parse functions pick schema
 * and sink, then convert texts to numbers or wrap the failure cause. Only the Inform and GPV
 * parsers track namespace declarations, which they need to resolve xsi:type on Value.
 */
#include "soap/parser.h"

#include <expat.h>

#include <algorithm>
#include <climits>
#include <new>
#include <string>

#include "soap/text.h"

namespace tallow::soap {
namespace {

// A type attribute counts only when its prefix resolves to this URI, whatever the prefix is.
constexpr std::string_view kXsiNamespace = "http://www.w3.org/2001/XMLSchema-instance";
// Given to a ParameterValueStruct whose Value had no resolvable xsi:type, or had no Value at all.
constexpr std::string_view kDefaultType = "xsd:string";

// Element ids shared by all message schemas; each sink reacts to the ids of its own.
enum Id : int {
  // Every schema root carries kRoot, and no sink reacts to it. kCommandKey and kFaultCode occur in
  // more than one schema, and the sink in use gives them their meaning.
  kRoot,
  // Inform
  kDeviceId, kOUI, kManufacturer, kProductClass, kSerialNumber,
  kEvent, kEventStruct, kEventCode, kCommandKey,
  kMaxEnvelopes, kCurrentTime, kRetryCount,
  // parameter lists
  kParameterList, kParameterValueStruct, kParameterInfoStruct, kName, kValue, kWritable,
  // responses
  kStatus, kInstanceNumber,
  // TransferComplete
  kFaultStruct, kFaultCode, kFaultString, kStartTime, kCompleteTime,
  // SOAP Fault
  kSoapFaultCode, kSoapFaultString, kDetail, kCwmpFault,
};

// One element of a message schema, matched by local name below its parent. Only elements
// with `text` collect character data.
struct Node {
  std::string_view name;
  int id;
  bool text;
  // A leaf has no children, so any element nested inside it is skipped.
  const Node* children = nullptr;
  std::size_t count = 0;
};

// N is deduced from the array itself, so a child list and its count cannot disagree.
template <std::size_t N>
constexpr Node parent(std::string_view name, int id, const Node (&kids)[N]) {
  return Node{name, id, false, kids, N};
}
constexpr Node leaf(std::string_view name, int id) { return Node{name, id, true}; }

constexpr Node kValueStructKids[] = {leaf("Name", kName), leaf("Value", kValue)};
constexpr Node kValueListKids[] = {parent("ParameterValueStruct", kParameterValueStruct, kValueStructKids)};
// Shared by the Inform and the GPV response schemas.
constexpr Node kValueList = parent("ParameterList", kParameterList, kValueListKids);

constexpr Node kDeviceIdKids[] = {leaf("OUI", kOUI), leaf("Manufacturer", kManufacturer),
                                  leaf("ProductClass", kProductClass), leaf("SerialNumber", kSerialNumber)};
constexpr Node kEventStructKids[] = {leaf("EventCode", kEventCode), leaf("CommandKey", kCommandKey)};
constexpr Node kEventKids[] = {parent("EventStruct", kEventStruct, kEventStructKids)};
constexpr Node kInformKids[] = {parent("DeviceId", kDeviceId, kDeviceIdKids),
                                parent("Event", kEvent, kEventKids),
                                leaf("MaxEnvelopes", kMaxEnvelopes),
                                leaf("CurrentTime", kCurrentTime),
                                leaf("RetryCount", kRetryCount),
                                kValueList};
constexpr Node kInform = parent("Inform", kRoot, kInformKids);

constexpr Node kGPVKids[] = {kValueList};
// An empty root name is never compared, because these schemas are decoded with the root check off
// and accept any method element as root.
constexpr Node kGPV = parent("", kRoot, kGPVKids);

constexpr Node kInfoStructKids[] = {leaf("Name", kName), leaf("Writable", kWritable)};
constexpr Node kInfoListKids[] = {parent("ParameterInfoStruct", kParameterInfoStruct, kInfoStructKids)};
constexpr Node kGPNKids[] = {parent("ParameterList", kParameterList, kInfoListKids)};
constexpr Node kGPN = parent("", kRoot, kGPNKids);

constexpr Node kStatusKids[] = {leaf("Status", kStatus)};
constexpr Node kStatusOnly = parent("", kRoot, kStatusKids);

constexpr Node kAddObjectKids[] = {leaf("InstanceNumber", kInstanceNumber), leaf("Status", kStatus)};
constexpr Node kAddObject = parent("", kRoot, kAddObjectKids);

constexpr Node kFaultStructKids[] = {leaf("FaultCode", kFaultCode), leaf("FaultString", kFaultString)};
constexpr Node kTransferKids[] = {leaf("CommandKey", kCommandKey), parent("FaultStruct", kFaultStruct, kFaultStructKids),
                                  leaf("StartTime", kStartTime), leaf("CompleteTime", kCompleteTime)};
constexpr Node kTransfer = parent("TransferComplete", kRoot, kTransferKids);

constexpr Node kCwmpFaultKids[] = {leaf("FaultCode", kFaultCode), leaf("FaultString", kFaultString)};
constexpr Node kDetailKids[] = {parent("Fault", kCwmpFault, kCwmpFaultKids)};
constexpr Node kSoapFaultKids[] = {leaf("faultcode", kSoapFaultCode), leaf("faultstring", kSoapFaultString),
                                   parent("detail", kDetail, kDetailKids)};
constexpr Node kSoapFault = parent("", kRoot, kSoapFaultKids);

// The deepest schema path, root included.
constexpr int kMaxDepth = 4;

// Expat runs here without namespace processing, so names arrive as written, and this strips
// everything up to the first colon.
std::string_view localName(std::string_view qname) {
  const std::size_t colon = qname.find(':');
  return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

// CPE text quoted in an error, cut short: it ends up in log lines.
std::string quoted(std::string_view text) {
  // Example: a 50-byte text becomes its first 40 bytes followed by "..." inside quotes.
  constexpr std::size_t kMax = 40;
  std::string s = "\"";
  s.append(text.substr(0, kMax));
  if (text.size() > kMax) s.append("...");
  s.push_back('"');
  return s;
}

// State that the sinks may use: failing the decode and resolving xsi:type.
class DecoderBase {
 public:
  // Stops the decode with cause; the line of the current event is appended.
  void fail(std::string cause) {
    // Only the first cause is kept; later calls change nothing.
    if (failed_) return;
    failed_ = true;
    cause.append(" at line ").append(std::to_string(XML_GetCurrentLineNumber(parser_)));
    error_ = std::move(cause);
    // Stopping without resume makes the running XML_Parse return an error, and run then reports
    // this cause instead of Expat's own.
    XML_StopParser(parser_, XML_FALSE);
  }

  // The value of the last attribute of attrs whose local name is "type" and whose prefix is
  // bound to the XML Schema instance namespace, nullopt when there is none.
  std::optional<std::string_view> xsiType(const XML_Char** attrs) const {
    std::optional<std::string_view> type;
    // Attribute names arrive as written, for example "xsi:type". Names without a colon are
    // skipped, and a later match overwrites an earlier one.
    for (int i = 0; attrs[i] != nullptr; i += 2) {
      const std::string_view name = attrs[i];
      const std::size_t colon = name.find(':');
      if (colon == std::string_view::npos || name.substr(colon + 1) != "type") continue;
      if (isXsiPrefix(name.substr(0, colon))) type = attrs[i + 1];
    }
    return type;
  }

  // Integer fields decoded the XML way: anything but a decimal integer fails the decode.
  void decodeInt(std::string_view element, std::string_view text, std::int64_t& out) {
    if (auto v = decodeXmlInt(text)) {
      out = *v;
    } else {
      fail("invalid integer " + quoted(text) + " in <" + std::string(element) + ">");
    }
  }

 protected:
  struct Decl {
    std::string prefix;
    std::string uri;
    int depth;
  };

  DecoderBase(const Namespaces* outer, bool trackNamespaces) : outer_(outer), trackNamespaces_(trackNamespaces) {}

  bool isXsiPrefix(std::string_view prefix) const {
    // The xmlns prefix names declarations, never the schema instance namespace.
    if (prefix == "xmlns") return false;
    // Searched newest first, so the innermost declaration of a prefix shadows outer ones; the
    // first match decides, even when it binds another URI.
    for (auto it = decls_.rbegin(); it != decls_.rend(); ++it) {
      if (it->prefix == prefix) return it->uri == kXsiNamespace;
    }
    // The Body and Envelope declarations are consulted, in their stored order, only when nothing
    // inside the element binds the prefix.
    if (outer_ != nullptr) {
      for (const NamespaceDecl& d : *outer_) {
        if (d.Prefix != prefix) continue;
        // Outer declarations are raw attribute text; references are rare but legal.
        if (d.URI.find('&') == std::string_view::npos) return d.URI == kXsiNamespace;
        return decodeReferences(d.URI) == kXsiNamespace;
      }
    }
    return false;
  }

  // Expat hands over attribute values with references already replaced, so they are stored as
  // given. depth is the decoder depth after the element was pushed.
  void pushDecls(const XML_Char** attrs, int depth) {
    for (int i = 0; attrs[i] != nullptr; i += 2) {
      const std::string_view name = attrs[i];
      if (name == "xmlns") decls_.push_back({std::string(), attrs[i + 1], depth});
      else if (name.starts_with("xmlns:")) decls_.push_back({std::string(name.substr(6)), attrs[i + 1], depth});
    }
  }
  // Drops the declarations of the element just closed. Example: the root pushes its declarations
  // at depth 1; when it closes, depth_ falls to 0 and popDecls(0) removes them.
  void popDecls(int depth) {
    while (!decls_.empty() && decls_.back().depth > depth) decls_.pop_back();
  }

  XML_Parser parser_ = nullptr;
  bool failed_ = false;
  std::string error_;
  const Namespaces* outer_;
  bool trackNamespaces_;
  std::vector<Decl> decls_;
};

// Drives Expat over one method element and reports the elements of a schema to a sink:
//   sink.start(id, attrs, decoder) when a schema element opens,
//   sink.end(id, text, decoder) when it closes; text holds its character data for leaves.
// Everything outside the schema is skipped, but Expat still checks it for well-formedness.
template <class Sink>
class Decoder : public DecoderBase {
 public:
  Decoder(const Node& root, bool checkRootName, Sink& sink, const Namespaces* outer, bool trackNamespaces)
      : DecoderBase(outer, trackNamespaces), root_(root), checkRoot_(checkRootName), sink_(sink) {}

  // nullopt on success, else the cause of the failure.
  std::optional<std::string> run(std::string_view body) {
    // One parser per run. Creation fails only for lack of memory, which is reported as bad_alloc.
    parser_ = XML_ParserCreate("UTF-8");
    if (parser_ == nullptr) throw std::bad_alloc();
    // Frees the parser on every return, and also when a sink throws.
    struct Free {
      XML_Parser p;
      ~Free() { XML_ParserFree(p); }
    } freeParser{parser_};

    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, onStart, onEnd);
    XML_SetCharacterDataHandler(parser_, onText);
    // No DTD from a CPE: refusing it up front rules out entity expansion of any kind.
    XML_SetStartDoctypeDeclHandler(parser_, onDoctype);
    XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);

    XML_Status status = XML_STATUS_OK;
    const char* data = body.data();
    std::size_t left = body.size();
    do {
      // XML_Parse takes an int length, so a longer body goes in chunks with the last one flagged
      // final. An empty body still makes one final call of length 0, which Expat rejects for lack
      // of an element.
      const std::size_t n = std::min<std::size_t>(left, INT_MAX / 2);
      left -= n;
      status = XML_Parse(parser_, data, static_cast<int>(n), left == 0 ? XML_TRUE : XML_FALSE);
      data += n;
    } while (status == XML_STATUS_OK && left > 0);

    // A cause set by a sink or by onDoctype takes precedence over the abort error that Expat
    // returns after XML_StopParser.
    if (failed_) return std::move(error_);
    if (status != XML_STATUS_OK) {
      std::string cause = XML_ErrorString(XML_GetErrorCode(parser_));
      cause.append(" at line ").append(std::to_string(XML_GetCurrentLineNumber(parser_)));
      return cause;
    }
    return std::nullopt;
  }

 private:
  static void XMLCALL onStart(void* user, const XML_Char* name, const XML_Char** attrs) {
    auto& d = *static_cast<Decoder*>(user);
    if (d.failed_) return;
    // Inside a skipped element only the nesting count changes, so nothing below it reaches the
    // sink.
    if (d.skip_ > 0) {
      ++d.skip_;
      return;
    }
    const std::string_view local = localName(name);
    const Node* node = nullptr;
    if (d.depth_ == 0) {
      // The root is always pushed as the schema root; its name is compared only when checkRoot_ is
      // set.
      if (d.checkRoot_ && local != d.root_.name) {
        d.fail("expected element <" + std::string(d.root_.name) + "> but have <" + std::string(name) + ">");
        return;
      }
      node = &d.root_;
    } else {
      const Node* parent = d.stack_[d.depth_ - 1];
      for (std::size_t i = 0; i < parent->count; ++i) {
        // Children are matched by local name alone, so any prefix is accepted.
        if (parent->children[i].name == local) {
          node = &parent->children[i];
          break;
        }
      }
      if (node == nullptr) {
        d.skip_ = 1;
        return;
      }
    }
    // depth_ never passes kMaxDepth, because leaves have no children and anything below them is
    // skipped. A schema deeper than kMaxDepth would overrun stack_.
    d.stack_[d.depth_++] = node;
    if (d.trackNamespaces_ && attrs[0] != nullptr) d.pushDecls(attrs, d.depth_);
    // text_ restarts at each schema element, so at a leaf's end it holds only that leaf's
    // character data, however many chunks Expat split it into.
    d.text_.clear();
    d.sink_.start(node->id, attrs, d);
  }

  static void XMLCALL onEnd(void* user, const XML_Char*) {
    auto& d = *static_cast<Decoder*>(user);
    if (d.failed_) return;
    if (d.skip_ > 0) {
      --d.skip_;
      return;
    }
    // depth_ is decremented before popDecls so that exactly the closing element's declarations are
    // removed.
    const Node* node = d.stack_[--d.depth_];
    if (d.trackNamespaces_) d.popDecls(d.depth_);
    d.sink_.end(node->id, d.text_, d);
  }

  static void XMLCALL onText(void* user, const XML_Char* s, int len) {
    auto& d = *static_cast<Decoder*>(user);
    // Text is kept only while the innermost open schema element is a leaf and no skipped element
    // is open inside it.
    if (d.skip_ == 0 && d.depth_ > 0 && d.stack_[d.depth_ - 1]->text && !d.failed_) {
      d.text_.append(s, static_cast<std::size_t>(len));
    }
  }

  static void XMLCALL onDoctype(void* user, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<Decoder*>(user)->fail("document type declaration not allowed");
  }

  const Node& root_;
  bool checkRoot_;
  Sink& sink_;
  const Node* stack_[kMaxDepth] = {};
  int depth_ = 0;
  long skip_ = 0;  // depth inside an element the schema does not name
  std::string text_;
};

// By default there are no outer declarations and no tracking, so xsiType resolves nothing; this
// suits the sinks that ignore attributes.
template <class Sink>
std::optional<std::string> decode(std::string_view body, const Node& root, bool checkRootName, Sink& sink,
                                  const Namespaces* outer = nullptr, bool trackNamespaces = false) {
  Decoder<Sink> d(root, checkRootName, sink, outer, trackNamespaces);
  return d.run(body);
}

// ParameterList/ParameterValueStruct entries, shared by the Inform and the GPV response.
struct ValueListSink {
  std::vector<ParameterValueStruct>& out;

  void start(int id, const XML_Char** attrs, DecoderBase& d) {
    // Name and Value are reachable only below ParameterValueStruct in the schema, so out.back()
    // always exists when they are seen.
    if (id == kParameterValueStruct) {
      out.emplace_back();
    } else if (id == kValue && attrs[0] != nullptr) {
      if (auto type = d.xsiType(attrs)) out.back().Type.assign(*type);
    }
  }
  void end(int id, std::string& text, DecoderBase&) {
    switch (id) {
      case kName: out.back().Name.assign(text); break;
      case kValue: out.back().Value.assign(text); break;
      case kParameterValueStruct:
        // Type is settled at the entry's close, after any Value start has had its chance to set
        // it.
        if (out.back().Type.empty()) out.back().Type.assign(kDefaultType);
        break;
      default: break;
    }
  }
};

struct InformSink {
  InformRequest r;
  // Declared after r so that it binds to an already built r. The sink must not be copied or moved,
  // since params would keep referring to the original r.
  ValueListSink params{r.ParameterList};

  void start(int id, const XML_Char** attrs, DecoderBase& d) {
    // EventCode and CommandKey occur only below EventStruct in this schema, so Event.back() exists
    // when end sees them.
    if (id == kEventStruct) r.Event.emplace_back();
    else params.start(id, attrs, d);
  }
  void end(int id, std::string& text, DecoderBase& d) {
    switch (id) {
      case kOUI: r.DeviceId.OUI.assign(text); break;
      case kManufacturer: r.DeviceId.Manufacturer.assign(text); break;
      case kProductClass: r.DeviceId.ProductClass.assign(text); break;
      case kSerialNumber: r.DeviceId.SerialNumber.assign(text); break;
      case kEventCode: r.Event.back().EventCode.assign(text); break;
      case kCommandKey: r.Event.back().CommandKey.assign(text); break;
      case kMaxEnvelopes: d.decodeInt("MaxEnvelopes", text, r.MaxEnvelopes); break;
      case kCurrentTime: r.CurrentTime.assign(text); break;
      case kRetryCount: d.decodeInt("RetryCount", text, r.RetryCount); break;
      default: params.end(id, text, d); break;
    }
  }
};

struct GPNSink {
  std::vector<ParameterInfo> out;
  void start(int id, const XML_Char**, DecoderBase&) {
    if (id == kParameterInfoStruct) out.emplace_back();
  }
  void end(int id, std::string& text, DecoderBase&) {
    // Writable is true only for the exact text "1".
    if (id == kName) out.back().Name.assign(text);
    else if (id == kWritable) out.back().Writable = text == "1";
  }
};

// Collects the texts of single-valued leaves by id; the last occurrence wins.
template <int... Ids>
struct TextSink {
  // texts[i] belongs to the i-th id of Ids, and an id never seen leaves its text empty.
  std::string texts[sizeof...(Ids)];
  static constexpr int kIds[] = {Ids...};

  void start(int, const XML_Char**, DecoderBase&) {}
  void end(int id, std::string& text, DecoderBase&) {
    for (std::size_t i = 0; i < sizeof...(Ids); ++i) {
      if (kIds[i] == id) texts[i].assign(text);
    }
  }
};

struct TransferSink {
  TransferCompleteRequest r;
  void start(int, const XML_Char**, DecoderBase&) {}
  void end(int id, std::string& text, DecoderBase& d) {
    switch (id) {
      case kCommandKey: r.CommandKey.assign(text); break;
      // Here FaultCode must be a valid integer, or the whole decode fails.
      case kFaultCode: d.decodeInt("FaultCode", text, r.FaultStruct.FaultCode); break;
      case kFaultString: r.FaultStruct.FaultString.assign(text); break;
      case kStartTime: r.StartTime.assign(text); break;
      case kCompleteTime: r.CompleteTime.assign(text); break;
      default: break;
    }
  }
};

// Numbers that are not XML-typed fields: not a decimal integer means 0, never an error.
std::int64_t toInt(std::string_view s) { return parseDecimal(s).value_or(0); }

// Counts non-overlapping occurrences by resuming the search past each match.
std::size_t countOccurrences(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t pos = findText(text, needle); pos != std::string_view::npos;
       pos = findText(text, needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

}  // namespace

Result<InformRequest> ParseInform(std::string_view body, const Namespaces& outer) {
  InformSink sink;
  // The root must be named Inform. Declarations inside it are searched first, then the outer ones.
  if (auto err = decode(body, kInform, true, sink, &outer, true)) return fail(wrap("soap: parse Inform", *err));
  return std::move(sink.r);
}
Result<InformRequest> ParseInform(const CwmpMessage& msg) { return ParseInform(msg.MethodBody, msg.EnvelopeNamespaces); }

Result<std::vector<ParameterValueStruct>> ParseGPVResponse(std::string_view body, const Namespaces& outer) {
  std::vector<ParameterValueStruct> out;
  // Sized once: every entry of a usual response has one unprefixed <Name>. An entry with a
  // <Name> takes at least "<ParameterValueStruct><Name></Name></ParameterValueStruct>", which
  // bounds the reservation for a body stuffed with bare "<Name>" strings.
  constexpr std::size_t kMinEntryBytes = 58;
  // Example: a 5,800-byte body with 1,000 "<Name>" strings reserves min(1000, 100) = 100 entries.
  out.reserve(std::min(countOccurrences(body, "<Name>"), body.size() / kMinEntryBytes));
  ValueListSink sink{out};
  if (auto err = decode(body, kGPV, false, sink, &outer, true)) return fail(wrap("soap: parse GPVResponse", *err));
  return out;
}
Result<std::vector<ParameterValueStruct>> ParseGPVResponse(const CwmpMessage& msg) {
  return ParseGPVResponse(msg.MethodBody, msg.EnvelopeNamespaces);
}

std::vector<ParameterInfo> ParseGPNResponse(std::string_view body) {
  GPNSink sink;
  // Any decode failure gives an empty list, and the cause is dropped.
  if (decode(body, kGPN, false, sink)) return {};
  return std::move(sink.out);
}

Result<std::int64_t> ParseSPVResponse(std::string_view body) {
  TextSink<kStatus> sink;
  if (auto err = decode(body, kStatusOnly, false, sink)) return fail(wrap("soap: parse SPVResponse", *err));
  // Status is trimmed before conversion; a missing Status is empty text and gives 0.
  return toInt(trimSpace(sink.texts[0]));
}

Result<TransferCompleteRequest> ParseTransferComplete(std::string_view body) {
  TransferSink sink;
  // The root must be named TransferComplete.
  if (auto err = decode(body, kTransfer, true, sink)) return fail(wrap("soap: parse TransferComplete", *err));
  return std::move(sink.r);
}

Result<CwmpFault> ParseFault(std::string_view body) {
  TextSink<kSoapFaultCode, kSoapFaultString, kFaultCode, kFaultString> sink;
  if (auto err = decode(body, kSoapFault, false, sink)) return fail(wrap("soap: parse Fault", *err));
  CwmpFault f;
  // texts[0], the SOAP faultcode ("Client"/"Server"), says nothing the CWMP code does not.
  f.FaultCode = toInt(sink.texts[2]);
  // The CWMP FaultString is preferred; the SOAP faultstring is used only when it is empty or
  // absent.
  f.FaultString = sink.texts[3].empty() ? std::move(sink.texts[1]) : std::move(sink.texts[3]);
  return f;
}

Result<AddObjectResponse> ParseAddObjectResponse(std::string_view body) {
  TextSink<kInstanceNumber, kStatus> sink;
  if (auto err = decode(body, kAddObject, false, sink)) return fail(wrap("soap: parse AddObjectResponse", *err));
  // A missing InstanceNumber or Status is empty text and becomes 0.
  return AddObjectResponse{toInt(sink.texts[0]), toInt(sink.texts[1])};
}

Result<DeleteObjectResponse> ParseDeleteObjectResponse(std::string_view body) {
  TextSink<kStatus> sink;
  if (auto err = decode(body, kStatusOnly, false, sink)) return fail(wrap("soap: parse DeleteObjectResponse", *err));
  return DeleteObjectResponse{toInt(sink.texts[0])};
}

}  // namespace tallow::soap
