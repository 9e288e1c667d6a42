/*
 * Converts a session record to compact JSON text and back for storage in Redis. encode writes the
 * members by hand in a fixed order and leaves out optional members that are empty or false, using
 * the library serializer only for argument objects and strings that need escaping. decodeInto
 * reads a parsed document, treating a missing or null member as the zero value, and throws
 * ShapeError on a type mismatch. The two public functions catch every exception, log it, and
 * return empty text or nullptr.
 */
#include "session/store.h"

#include <exception>
#include <mutex>
#include <stdexcept>

#include "log/log.h"

namespace tallow::session {
namespace {

using nlohmann::json;

// CPE-supplied text may hold invalid UTF-8; it is stored with U+FFFD rather than losing
// the whole session over one byte.
void appendJson(std::string& out, const json& v) {
  // Indent character ' ' with pretty printing off and indent 0 yields compact output. The replace
  // handler writes U+FFFD for invalid UTF-8 instead of throwing.
  nlohmann::detail::serializer<json> ser(nlohmann::detail::output_adapter<char>(out), ' ',
                                         json::error_handler_t::replace);
  ser.dump(v, false, false, 0);
}

// Nearly every stored string is plain printable ASCII; only the rest goes through the
// escaping encoder.
void appendString(std::string& out, const std::string& s) {
  for (unsigned char c : s) {
    // Any control character, quote, backslash or non-ASCII byte sends the whole string through the
    // escaping path. For example, "ABC123" is copied between quotes, while "a\"b" is escaped.
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) {
      appendJson(out, json(s));
      return;
    }
  }
  out.push_back('"');
  out.append(s);
  out.push_back('"');
}

void appendMember(std::string& out, std::string_view name) {
  // out must already end in '{' or a complete value; a comma is added unless this is the first
  // member of the object.
  if (out.back() != '{') out.push_back(',');
  out.push_back('"');
  out.append(name);
  out += "\":";
}

void appendRpc(std::string& out, const PendingRpc& r) {
  out.push_back('{');
  appendMember(out, "id");
  appendString(out, r.ID);
  appendMember(out, "method");
  appendString(out, r.Method);
  appendMember(out, "args");
  // Args is always written, even as {}.
  appendJson(out, r.Args);  // object members come out in sorted key order
  // The following members are written only when set; the decoder reads them back as empty or false
  // when missing, so a round trip gives the same record.
  if (!r.TaskID.empty()) {
    appendMember(out, "taskId");
    appendString(out, r.TaskID);
  }
  if (r.IsDiagnosticResult) {
    appendMember(out, "isDiagnosticResult");
    out += "true";
  }
  if (r.IsDiagnosticTrigger) {
    appendMember(out, "isDiagnosticTrigger");
    out += "true";
  }
  if (!r.DiagnosticType.empty()) {
    appendMember(out, "diagnosticType");
    appendString(out, r.DiagnosticType);
  }
  out.push_back('}');
}

std::string encode(const SessionContext& s) {
  std::string out;
  // The reserve is only an estimate; a longer record simply grows the string.
  out.reserve(256 + s.PendingRpcs.size() * 160);
  out.push_back('{');
  appendMember(out, "sessionId");
  appendString(out, s.SessionID);
  appendMember(out, "deviceId");
  appendString(out, s.DeviceID);
  appendMember(out, "serialNumber");
  appendString(out, s.SerialNumber);
  appendMember(out, "oui");
  appendString(out, s.OUI);
  // An empty DataModel is left out and decodes back as empty.
  if (!s.DataModel.empty()) {
    appendMember(out, "dataModel");
    appendString(out, s.DataModel);
  }
  appendMember(out, "state");
  appendString(out, s.State);
  appendMember(out, "pendingRpcs");
  out.push_back('[');
  bool first = true;
  for (const auto& r : s.PendingRpcs) {
    if (!first) out.push_back(',');
    first = false;
    appendRpc(out, r);
  }
  out.push_back(']');
  appendMember(out, "lastSentRpc");
  if (s.LastSentRpc) {
    appendRpc(out, *s.LastSentRpc);
  } else {
    // With no last-sent RPC the member is written as null, which the decoder treats as absent.
    out += "null";
  }
  appendMember(out, "rpcCount");
  out += std::to_string(s.RpcCount);
  if (!s.PendingParameterUpdates.empty()) {
    appendMember(out, "pendingParameterUpdates");
    out.push_back('{');
    bool firstUpdate = true;
    for (const auto& [name, u] : s.PendingParameterUpdates) {  // std::map: sorted keys
      if (!firstUpdate) out.push_back(',');
      firstUpdate = false;
      // Parameter names go through appendString rather than appendMember, because appendMember
      // copies its name unescaped and these names come from data.
      appendString(out, name);
      out += ":{\"value\":";
      appendString(out, u.Value);
      out += ",\"type\":";
      appendString(out, u.Type);
      out.push_back('}');
    }
    out.push_back('}');
  }
  if (s.HasSnapshot) {
    appendMember(out, "hasSnapshot");
    out += "true";
  }
  if (!s.PPPoEUsername.empty()) {
    appendMember(out, "pppoeUsername");
    appendString(out, s.PPPoEUsername);
  }
  out.push_back('}');
  return out;
}

// A record of the wrong shape: reported like a decoding error.
struct ShapeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void wrongType(std::string_view where, const json& v, const char* want) {
  throw ShapeError("cannot decode " + std::string(v.type_name()) + " into " + std::string(where) + " (want " +
                   want + ")");
}

// The member, or nullptr when it is missing or null (both mean the zero value).
template <typename J>
J* member(J& obj, const char* name) {
  // The template accepts a const or non-const document, so decodeRpc can get a mutable pointer and
  // move args out.
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string str(const json& obj, const char* name, std::string_view where) {
  const json* v = member(obj, name);
  if (!v) return {};
  if (!v->is_string()) wrongType(std::string(where) + "." + name, *v, "string");
  // A missing or null member gives "", and any non-string throws. A missing "state" therefore
  // yields an empty State, not "new".
  return v->get<std::string>();
}

bool boolean(const json& obj, const char* name, std::string_view where) {
  const json* v = member(obj, name);
  if (!v) return false;
  if (!v->is_boolean()) wrongType(std::string(where) + "." + name, *v, "boolean");
  return v->get<bool>();
}

PendingRpc decodeRpc(json& v, std::string_view where) {
  if (!v.is_object()) wrongType(where, v, "object");
  PendingRpc r;
  r.ID = str(v, "id", where);
  r.Method = str(v, "method", where);
  if (json* a = member(v, "args")) {
    if (!a->is_object()) wrongType(std::string(where) + ".args", *a, "object");
    // Moving instead of copying leaves a null in the parsed document, which is not read again.
    r.Args = std::move(*a);  // the parsed document is ours to take apart
  }
  r.TaskID = str(v, "taskId", where);
  r.IsDiagnosticResult = boolean(v, "isDiagnosticResult", where);
  r.IsDiagnosticTrigger = boolean(v, "isDiagnosticTrigger", where);
  r.DiagnosticType = str(v, "diagnosticType", where);
  return r;
}

void decodeInto(SessionContext& s, json& j) {
  constexpr std::string_view kRec = "session";
  if (!j.is_object()) wrongType(kRec, j, "object");
  s.SessionID = str(j, "sessionId", kRec);
  s.DeviceID = str(j, "deviceId", kRec);
  s.SerialNumber = str(j, "serialNumber", kRec);
  s.OUI = str(j, "oui", kRec);
  s.DataModel = str(j, "dataModel", kRec);
  s.State = str(j, "state", kRec);
  if (json* q = member(j, "pendingRpcs")) {
    if (!q->is_array()) wrongType("session.pendingRpcs", *q, "array");
    for (auto& e : *q) s.PendingRpcs.push_back(decodeRpc(e, "session.pendingRpcs[]"));
  }
  if (json* l = member(j, "lastSentRpc")) s.LastSentRpc = decodeRpc(*l, "session.lastSentRpc");
  if (const json* c = member(j, "rpcCount")) {
    // Floats and unsigned values above INT64_MAX are rejected: 9223372036854775808 fails, while -1
    // is accepted.
    if (!c->is_number_integer() || (c->is_number_unsigned() && c->get<std::uint64_t>() > INT64_MAX))
      wrongType("session.rpcCount", *c, "integer");
    s.RpcCount = c->get<std::int64_t>();
  }
  if (const json* u = member(j, "pendingParameterUpdates")) {
    if (!u->is_object()) wrongType("session.pendingParameterUpdates", *u, "object");
    for (const auto& [name, v] : u->items()) {
      constexpr std::string_view kWhere = "session.pendingParameterUpdates[]";
      if (v.is_null()) {
        // A null entry keeps the name with an empty value and type.
        s.PendingParameterUpdates[name] = {};
        continue;
      }
      if (!v.is_object()) wrongType(kWhere, v, "object");
      s.PendingParameterUpdates[name] = ParameterUpdate{str(v, "value", kWhere), str(v, "type", kWhere)};
    }
  }
  s.HasSnapshot = boolean(j, "hasSnapshot", kRec);
  s.PPPoEUsername = str(j, "pppoeUsername", kRec);
}

}  // namespace

std::string serializeSession(SessionContext& sess) {
  try {
    // The lock is held only inside the try, so it is released before any warning is logged.
    std::lock_guard lk(sess.mu);
    return encode(sess);
  } catch (const nlohmann::json::exception& e) {
    log::warn("failed to serialize session", {{"sessionId", sess.SessionID}, {"error", e.what()}});
  } catch (const std::exception& e) {
    log::warn("panic during session serialization", {{"sessionId", sess.SessionID}, {"panic", e.what()}});
  } catch (...) {
    log::warn("panic during session serialization", {{"sessionId", sess.SessionID}, {"panic", "unknown exception"}});
  }
  return {};
}

SessionPtr deserializeSession(std::string_view raw, const Clock& clock) {
  // The record starts empty-id with CreatedAt and LastActivity at now; the id comes from the
  // record, and the caller may override it.
  auto s = NewSession({}, clock);
  try {
    json doc = json::parse(raw);
    decodeInto(*s, doc);
    return s;
  } catch (const std::exception& e) {
    log::warn("failed to deserialize session from redis", {{"error", e.what()}});
  }
  return nullptr;
}

}  // namespace tallow::session
