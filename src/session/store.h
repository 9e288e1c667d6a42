#pragma once
// The session record as it is kept in Redis so that another instance can finish a session.
#include <string>
#include <string_view>

#include "common/clock.h"
#include "session/context.h"

namespace tallow::session {

inline constexpr std::chrono::seconds kSessionTTL{300};

inline std::string sessionKey(std::string_view id) { return "cwmp:sess:" + std::string(id); }
inline std::string ipKey(std::string_view ip) { return "cwmp:ip:" + std::string(ip); }

// The stored record as one compact JSON object; empty text when the session cannot be
// encoded (logged). Takes the session's lock while it reads the record.
std::string serializeSession(SessionContext& sess);

// A new record from stored JSON, with CreatedAt and LastActivity = now; nullptr (after a
// WARN) when the text is not JSON or not a session record. Unknown members are ignored.
SessionPtr deserializeSession(std::string_view raw, const Clock& clock = SystemClock::instance());

}  // namespace tallow::session
