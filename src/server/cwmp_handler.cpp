/*
 * Serves each CWMP POST of a CPE session. A request first passes the admission limit, which
 * applies only when it has no session cookie, and then digest authentication. It then finds its
 * session by cookie or by the client IP's mapping, or creates one, and holds that session's
 * exchange mutex until it answers. An Inform is answered and the device's pending tasks are
 * loaded. A TransferComplete or a CPE answer is filed. Each step then either sends the next queued
 * RPC or flushes the collected parameter values and ends the session with 204.
 */
#include "server/cwmp_handler.h"

#include <exception>
#include <mutex>

#include <re2/re2.h>

#include "auth/digest.h"
#include "db/device_repo.h"
#include "log/log.h"
#include "provisioning/engine.h"
#include "provisioning/rpc_args.h"
#include "redis/client.h"
#include "rpc/inform.h"
#include "rpc/responses.h"
#include "rpc/snapshot.h"
#include "session/manager.h"
#include "soap/parser.h"
#include "soap/parser.h"

namespace tallow::server {
namespace {

// Redis calls made for a request wait at most this long; a slow Redis counts as a miss.
redis::Deadline requestDeadline() { return redis::deadlineIn(std::chrono::seconds(2)); }
constexpr std::string_view kXmlContentType = "text/xml; charset=utf-8";

std::string_view trimSpace(std::string_view s) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Moves the headers set so far (cookie, content type) into the returned response and leaves w
// moved-from. The body is cleared so the status stands alone.
Response noContent(Response& w) {
  w.status = 204;
  w.body.clear();
  return std::move(w);
}

Response status(Response& w, int code) {
  w.status = code;
  w.body.clear();
  return std::move(w);
}

}  // namespace

// Matches "session=" only at the start or after ';' and optional spaces, so "xsession=1" is not
// taken. For example, "a=1; session=abc; b=2" gives "abc". The first match wins, and "session="
// with no value gives empty, which the caller treats as no cookie.
std::string parseCookie(std::string_view cookieHeader) {
  static const RE2 re(R"((?:^|;\s*)session=([^;]*))");
  re2::StringPiece in(cookieHeader.data(), cookieHeader.size());
  re2::StringPiece id;
  if (!RE2::PartialMatch(in, re, &id)) return {};
  return std::string(id.data(), id.size());
}

std::string peerHost(std::string_view remoteAddr) {
  auto colon = remoteAddr.rfind(':');
  if (colon == std::string_view::npos) return std::string(remoteAddr);
  return std::string(remoteAddr.substr(0, colon));
}

std::string firstForwardedFor(std::string_view xff) {
  auto comma = xff.find(',');
  return std::string(trimSpace(xff.substr(0, comma)));
}

CwmpHandler::CwmpHandler(handler& h, TrustedProxies proxies)
    : h_(h), cfg_(h.cfg), sessions_(*h.sessMgr), auth_(*h.auth), proxies_(std::move(proxies)) {}

void CwmpHandler::Install(Server& server, std::shared_ptr<CwmpHandler> cwmp) {
  server.setCwmpHandler([cwmp](handler&, Request& r) { return cwmp->handle(r); });
}

// X-Forwarded-For is used only when the direct peer is a trusted proxy. Otherwise, or when its
// first entry is empty, the peer's own address is returned.
std::string CwmpHandler::extractClientIP(const Request& req) const {
  std::string peer = peerHost(req.remoteAddr);
  if (const std::string* xff = req.header("X-Forwarded-For"); xff && !xff->empty() && proxies_.trusts(peer)) {
    std::string first = firstForwardedFor(*xff);
    if (!first.empty()) return first;
  }
  return peer;
}

Response CwmpHandler::handle(Request& req) {
  Response w;
  try {
    std::string cookie;
    if (const std::string* h = req.header("Cookie")) cookie = parseCookie(*h);

    // Only requests without a session cookie (new sessions) can be turned away, and only when the
    // count is above the configured maximum. Requests of running sessions skip this check, so
    // their exchanges can finish.
    if (cookie.empty()) {
      std::int64_t concurrent = h_.concurrentRequests.load(std::memory_order_relaxed);
      if (concurrent > cfg_.MaxConcurrentSessions) {
        h_.droppedRequests.fetch_add(1, std::memory_order_relaxed);
        log::warn("dropping request: max concurrent sessions exceeded",
                  {{"concurrent", concurrent}, {"max", cfg_.MaxConcurrentSessions}});
        w.set("Retry-After", "60");
        w.set("Connection", "close");
        return status(w, 503);
      }
    }

    {
      const std::string* authz = req.header("Authorization");
      // Authentication comes before any session lookup, so an unauthenticated request neither
      // finds nor creates a session. The 401 carries the authenticator's challenge header and body
      // and none of w's headers.
      auto result = auth_.DigestAuth(req.method, authz ? std::string_view(*authz) : std::string_view());
      if (!result) {
        Response challenge;
        challenge.status = 401;
        challenge.set("WWW-Authenticate", std::move(result.challenge.WWWAuthenticate));
        challenge.body = std::move(result.challenge.Body);
        return challenge;
      }
    }

    session::SessionPtr sess;
    // Lookup order is the cookie, then the session mapped to the client IP, then a new session. A
    // lookup that misses or passes the Redis deadline just falls through to the next.
    if (!cookie.empty()) sess = sessions_.GetOrRestore(requestDeadline(), cookie);
    if (!sess) {
      std::string ip = extractClientIP(req);
      if (!ip.empty()) {
        std::string id = sessions_.FindByIP(requestDeadline(), ip);
        if (!id.empty()) sess = sessions_.GetOrRestore(requestDeadline(), id);
      }
    }
    if (!sess) sess = sessions_.Create();
    // Held until the response is returned, so POSTs that reach the same session are handled one at
    // a time. sess->mu is a separate, shorter lock for the queue and the collected updates.
    std::lock_guard exchange(sess->exchangeMu);
    const std::string sessionID = sess->SessionID;

    // The IP mapping is refreshed in the background with its own timeout, so this request does not
    // wait on Redis. The task copies the ip and sessionID and holds the manager by reference.
    if (std::string ip = extractClientIP(req); !ip.empty() && sessions_.HasRedis() && h_.background) {
      h_.background([&mgr = sessions_, ip = std::move(ip), sessionID] {
        mgr.MapIP(redis::deadlineIn(redis::kBackgroundTimeout), ip, sessionID);
      });
    }

    // Set before any later exit, so every response from here on carries the session id, including
    // the 400, 500 and 204 ones.
    w.set("Set-Cookie", "session=" + sessionID + "; Path=/; HttpOnly");
    w.set("Content-Type", std::string(kXmlContentType));

    if (req.bodyError) {
      log::warn("failed to read request body", {{"error", *req.bodyError}});
      return status(w, 400);
    }

    auto msg = soap::ParseSoapEnvelope(req.body);
    // A body that is empty or does not parse as a SOAP envelope is handled as the CPE's empty
    // POST.
    if (!msg) return handleEmptyPost(w, sess);

    const std::string& method = msg->MethodName;
    if (method == "Inform") return handleInform(w, sess, *msg);
    // A parsed TransferComplete is answered with its own response envelope, and this request ends
    // there; queued RPCs go out on a later POST. One that does not parse moves on as after any
    // answer.
    if (method == "TransferComplete") {
      if (auto resp = rpc::HandleTransferComplete(*sess, *msg)) {
        w.status = 200;
        w.body = std::move(*resp);
        return w;
      }
      return sendNextOrEnd(w, sess);
    }
    if (method == "Fault" || method == "RebootResponse" || method == "FactoryResetResponse" ||
        method == "AddObjectResponse" || method == "DeleteObjectResponse" || method == "GetParameterNamesResponse" ||
        method == "GetParameterValuesResponse" || method == "SetParameterValuesResponse") {
      rpc::HandleCpeAnswer(*sess, *msg);
      return sendNextOrEnd(w, sess);
    }
    // An unknown method is logged and skipped; no Fault is sent back.
    log::warn("unknown RPC method from CPE", {{"method", method}});
    return sendNextOrEnd(w, sess);
  } catch (const std::exception& e) {
    log::error("panic in CWMP handler (recovered)",
               {{"panic", e.what()}, {"url", req.path}, {"remoteAddr", req.remoteAddr}});
  } catch (...) {
    log::error("panic in CWMP handler (recovered)",
               {{"panic", "unknown failure"}, {"url", req.path}, {"remoteAddr", req.remoteAddr}});
  }
  Response failed;
  failed.headers = std::move(w.headers);
  failed.status = 500;
  return failed;
}

// A parse error gives 400 and a handling error 500. Pending tasks are loaded only once the Inform
// has identified a device, and a load failure is only logged, so the InformResponse is still sent.
// The session is marked "processing" and persisted before the answer goes out.
Response CwmpHandler::handleInform(Response& w, const session::SessionPtr& sess, const soap::CwmpMessage& msg) {
  auto inform = soap::ParseInform(msg);
  if (!inform) {
    log::warn("failed to parse Inform", {{"error", inform.error()}});
    return status(w, 400);
  }
  auto resp = rpc::HandleInform(*sess, *inform, cfg_);
  if (!resp) {
    log::warn("HandleInform error", {{"error", resp.error()}, {"serial", inform->DeviceId.SerialNumber}});
    return status(w, 500);
  }
  if (!sess->DeviceID.empty()) {
    if (auto r = provisioning::LoadPendingTasks(*sess); !r) {
      log::warn("loadPendingTasks error", {{"error", r.error()}, {"serial", sess->SerialNumber}});
    }
  }
  sess->State = "processing";
  sessions_.Persist(requestDeadline(), *sess);
  w.status = 200;
  w.body = std::move(*resp);
  return std::move(w);
}

// An empty POST means the CPE is waiting for the server. A queued RPC is sent if there is one.
// Otherwise parameters are flushed, a snapshot is queued, and the session ends. This is the only
// path that queues a snapshot.
Response CwmpHandler::handleEmptyPost(Response& w, const session::SessionPtr& sess) {
  if (!sess->PendingRpcs.empty()) return sendRpc(w, sess);
  flushParameters(*sess);
  trySaveSnapshot(*sess);
  return endSession(w, sess);
}

// RpcCount counts RPCs sent after CPE answers. The increment that reaches kMaxRpcsPerSession (256)
// ends the session instead of sending, after flushing parameters, even with RPCs still queued.
Response CwmpHandler::sendNextOrEnd(Response& w, const session::SessionPtr& sess) {
  if (sess->PendingRpcs.empty()) {
    flushParameters(*sess);
    return endSession(w, sess);
  }
  sess->RpcCount++;
  if (sess->RpcCount >= kMaxRpcsPerSession) {
    flushParameters(*sess);
    log::warn("max RPC count exceeded, ending session", {{"serial", sess->SerialNumber}, {"rpcCount", sess->RpcCount}});
    return endSession(w, sess);
  }
  return sendRpc(w, sess);
}

// Moves the front queued RPC into LastSentRpc under sess->mu, so the CPE's next answer can be
// matched to it. The session is persisted before the request goes out. Both callers check that
// PendingRpcs is not empty first.
Response CwmpHandler::sendRpc(Response& w, const session::SessionPtr& sess) {
  {
    std::lock_guard lk(sess->mu);
    sess->LastSentRpc = std::move(sess->PendingRpcs.front());
    sess->PendingRpcs.pop_front();
  }
  sessions_.Persist(redis::deadlineIn(redis::kBackgroundTimeout), *sess);
  const session::PendingRpc& rpc = *sess->LastSentRpc;
  w.status = 200;
  w.body = provisioning::buildRpcRequest(rpc.ID, rpc.Method, rpc.Args);
  return std::move(w);
}

// Removes the session from the manager and answers 204, the empty reply that ends the CWMP
// session.
Response CwmpHandler::endSession(Response& w, const session::SessionPtr& sess) {
  sess->State = "done";
  sessions_.Delete(sess->SessionID);
  return noContent(w);
}

// Moves the collected updates out under sess.mu and writes them with one UpdateParameters call
// after releasing the lock, so the database write happens unlocked. Nothing happens without a
// device id or updates. A failed write is only logged, and the values, already cleared, are not
// tried again.
void CwmpHandler::flushParameters(session::SessionContext& sess) {
  std::map<std::string, db::ParamValue> values;
  std::string deviceID;
  {
    std::lock_guard lk(sess.mu);
    if (sess.DeviceID.empty() || sess.PendingParameterUpdates.empty()) return;
    for (auto& [name, upd] : sess.PendingParameterUpdates) {
      values.emplace(name, db::ParamValue{std::move(upd.Value), std::move(upd.Type)});
    }
    sess.PendingParameterUpdates.clear();
    deviceID = sess.DeviceID;
  }
  if (auto r = db::UpdateParameters(deviceID, values); !r) {
    log::warn("failed to flush parameters", {{"error", r.error()}, {"deviceId", deviceID}});
  }
}

// Runs only for a known device and when a background runner exists. A missing data model falls
// back to kDataModelDevice. The task copies both strings, so it does not depend on the session
// still existing.
void CwmpHandler::trySaveSnapshot(const session::SessionContext& sess) {
  if (sess.DeviceID.empty() || !h_.background) return;
  std::string deviceID = sess.DeviceID;
  std::string model = sess.DataModel.empty() ? std::string(session::kDataModelDevice) : sess.DataModel;
  h_.background([deviceID = std::move(deviceID), model = std::move(model)] { rpc::TrySaveSnapshot(deviceID, model); });
}

}  // namespace tallow::server
