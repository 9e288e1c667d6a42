#pragma once
// Driver-facing helpers shared by the repositories of src/db. Include only from .cpp files
// inside src/db (and from database tests): it pulls in libpqxx.
#include <exception>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include <poll.h>

#include <pqxx/pqxx>

#include "common/error.h"
#include "db/pool.h"
#include "db/time.h"

namespace tallow::db::detail {

// A named statement that is prepared once per connection, on its first use there; later
// executions on that connection skip parsing and planning.
struct Statement {
  const char* name;
  const char* sql;
};

struct PgConnection {
  explicit PgConnection(const std::string& conninfo) : conn(conninfo) {
    // A broken connection is discarded by the pool, never silently reopened in place
    // (which would also lose the statements prepared on it).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    conn.inhibit_reactivation(true);
#pragma GCC diagnostic pop
  }

  void prepare(const Statement& st) {
    if (prepared.insert(st.name).second) conn.prepare(st.name, st.sql);
  }

  // An idle connection has nothing to read: no statement is in flight and nothing LISTENs.
  // Readable means the server ended the session (a terminated backend sends its FATAL
  // message and closes), so the connection is dropped before a caller's statement fails
  // on it. The rare benign message (a reported setting change) costs one reconnect.
  bool alive() noexcept {
    if (!conn.is_open()) return false;
    int fd = conn.sock();
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

  pqxx::connection conn;
  std::unordered_set<std::string> prepared;
};

// The driver's error as one line: "ERROR: message (SQLSTATE 22P02)" for statement errors,
// the client library's text (line breaks folded) for everything else.
std::string errorText(const std::exception& e);

inline constexpr const char* kConnectionLost = "connection to the database lost";

// The text of a missing row in single-row lookups.
inline constexpr const char* kNoRows = "no rows in result set";

// Runs fn(PgConnection&) -> pqxx::result on a leased connection; statements outside an
// explicit transaction use pqxx::nontransaction (autocommit). Driver exceptions become
// error values; a lost connection is marked so the pool replaces it. The result outlives
// the lease, so rows are decoded after the connection is back in the pool.
template <class F>
Result<pqxx::result> withConnection(F&& fn) {
  auto pool = GetPool();
  auto lease = pool->Acquire();
  if (!lease) return fail(lease.error());
  PgConnection& pc = lease->connection();
  try {
    return fn(pc);
  } catch (const std::exception& e) {
    // The driver's text after a lost connection is often about a later step ("not
    // connected"), so say plainly what happened.
    if (dynamic_cast<const pqxx::broken_connection*>(&e) || dynamic_cast<const pqxx::in_doubt_error*>(&e) ||
        !pc.conn.is_open()) {
      lease->markBroken();
      return fail(wrap(kConnectionLost, errorText(e)));
    }
    return fail(errorText(e));
  }
}

template <class... Args>
Result<pqxx::result> execPrepared(const Statement& st, Args&&... args) {
  return withConnection([&](PgConnection& pc) {
    pc.prepare(st);
    pqxx::nontransaction tx(pc.conn);
    return tx.exec_prepared(st.name, std::forward<Args>(args)...);
  });
}

// For statements that run rarely or whose text varies: sent with parameters, unprepared.
template <class... Args>
Result<pqxx::result> execParams(const std::string& sql, Args&&... args) {
  return withConnection([&](PgConnection& pc) {
    pqxx::nontransaction tx(pc.conn);
    return tx.exec_params(sql, std::forward<Args>(args)...);
  });
}

inline std::optional<std::string> optText(const pqxx::field& f) {
  if (f.is_null()) return std::nullopt;
  return std::string(f.c_str(), f.size());
}

inline std::string textOrEmpty(const pqxx::field& f) {
  if (f.is_null()) return {};
  return std::string(f.c_str(), f.size());
}

inline Result<std::optional<Time>> optTime(const pqxx::field& f) {
  if (f.is_null()) return std::optional<Time>{};
  auto t = ParseTimestamp(std::string_view(f.c_str(), f.size()));
  if (!t) return fail(t.error());
  return std::optional<Time>{*t};
}

}  // namespace tallow::db::detail
