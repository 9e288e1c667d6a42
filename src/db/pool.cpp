/*
 * Turns a database URL into a libpq key=value connection string and keeps a bounded pool of
 * connections over it, plus one process-wide pool. parseDatabaseURL strips the pool's own setting,
 * validates ports, and fills in connect-timeout, keepalive and DateStyle defaults. Pool::Impl
 * holds all shared state under one mutex. acquire hands out an idle connection, opens a new one,
 * or waits. Each Lease returns its connection through giveBack on destruction. Pool::Open must
 * ping the database before warmUp runs, and InitPool, GetPool and Close manage the global instance
 * under gMu.
 */
#include "db/pool.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <libpq-fe.h>

#include "db/detail/pg.h"

namespace tallow::db {

namespace detail {

namespace {

// Each run of newline, CR or tab becomes one space, leading runs are dropped and trailing spaces
// trimmed; e.g. "a\n\tb\n" gives "a b", because the space is only added before the next kept
// character.
std::string foldLines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool space = false;
  for (char c : s) {
    if (c == '\n' || c == '\r' || c == '\t') {
      space = true;
      continue;
    }
    if (space && !out.empty() && out.back() != ' ') out += ' ';
    space = false;
    out += c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace

// Reduces an exception to one line: for SQL errors the primary message plus its SQLSTATE, for
// anything else the folded what() text.
std::string errorText(const std::exception& e) {
  if (auto* se = dynamic_cast<const pqxx::sql_error*>(&e)) {
    // libpq's text is "ERROR:  primary\nDETAIL: ...\nLINE 1: ...": keep the first line.
    std::string_view w = se->what();
    auto nl = w.find('\n');
    std::string first(w.substr(0, nl));
    auto dbl = first.find(":  ");
    // "ERROR:  relation x" has ":  " at index 5, so one space is erased to give "ERROR: relation
    // x"; the < 10 bound leaves a ":  " deeper in the message alone.
    if (dbl != std::string::npos && dbl < 10) first.erase(dbl + 1, 1);
    while (!first.empty() && first.back() == ' ') first.pop_back();
    if (!se->sqlstate().empty()) first += fmt::format(" (SQLSTATE {})", se->sqlstate());
    return first;
  }
  return foldLines(e.what());
}

}  // namespace detail

namespace {

struct ParsedURL {
  std::string conninfo;
  std::size_t maxConns = 0;  // 0: not given
};

// The whole text must be decimal digits giving a positive number; "", "0", "-1" and "8x" all fail.
Result<std::size_t> parseCount(std::string_view key, std::string_view v) {
  std::size_t n = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc{} || ptr != v.data() + v.size() || n == 0)
    return fail(fmt::format("invalid {} \"{}\"", key, v));
  return n;
}

// The pool's own setting travels in the URL like the client library's, which would reject
// it; take it out before the URL reaches the client library.
Result<ParsedURL> stripPoolSettings(const std::string& url) {
  ParsedURL out;
  static constexpr std::string_view kKey = "pool_max_conns";
  bool uri = url.starts_with("postgres://") || url.starts_with("postgresql://");
  if (uri) {
    auto q = url.find('?');
    if (q == std::string::npos) {
      out.conninfo = url;
      return out;
    }
    std::string kept;
    std::string_view query(url);
    query.remove_prefix(q + 1);
    while (!query.empty()) {
      auto amp = query.find('&');
      std::string_view item = query.substr(0, amp);
      query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
      auto eq = item.find('=');
      if (item.substr(0, eq) == kKey) {
        // An item with no '=' reaches parseCount as empty text and fails.
        auto n = parseCount(kKey, eq == std::string_view::npos ? std::string_view{} : item.substr(eq + 1));
        if (!n) return fail(n.error());
        out.maxConns = *n;
        continue;
      }
      if (!kept.empty()) kept += '&';
      kept.append(item);
    }
    out.conninfo = url.substr(0, q);
    // When the pool setting was the only item, the '?' goes too.
    if (!kept.empty()) out.conninfo += "?" + kept;
    return out;
  }
  // key=value form: drop an unquoted "pool_max_conns=N" token.
  std::string rebuilt;
  // Tokens end at unquoted whitespace; single quotes toggle quoting, and they are rejoined with
  // one space. Only the exact "pool_max_conns=N" spelling is recognised, so "pool_max_conns = 8"
  // stays in the string.
  std::size_t i = 0;
  while (i < url.size()) {
    std::size_t start = url.find_first_not_of(" \t\n", i);
    if (start == std::string::npos) break;
    std::size_t end = start;
    bool quoted = false;
    while (end < url.size()) {
      char c = url[end];
      // A backslash consumes the next character, so an escaped quote or space neither toggles
      // quoting nor ends the token.
      if (c == '\\' && end + 1 < url.size()) {
        end += 2;
        continue;
      }
      if (c == '\'') quoted = !quoted;
      if (!quoted && (c == ' ' || c == '\t' || c == '\n')) break;
      ++end;
    }
    std::string_view tok(url.data() + start, end - start);
    if (tok.starts_with(kKey) && tok.size() > kKey.size() && tok[kKey.size()] == '=') {
      auto n = parseCount(kKey, tok.substr(kKey.size() + 1));
      if (!n) return fail(n.error());
      out.maxConns = *n;
    } else {
      if (!rebuilt.empty()) rebuilt += ' ';
      rebuilt.append(tok);
    }
    i = end;
  }
  out.conninfo = rebuilt;
  return out;
}

std::string quoteValue(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

// Validates the connection string and turns it into key=value form with the defaults a
// long-running server needs: a bounded connect time and TCP keepalives, so that a vanished
// database host fails statements instead of hanging them.
Result<ParsedURL> parseDatabaseURL(const std::string& url) {
  auto stripped = stripPoolSettings(url);
  if (!stripped) return fail(stripped.error());

  char* err = nullptr;
  // libpq parses both URI and key=value forms and rejects unknown keywords, which is why the pool
  // setting had to be removed first.
  PQconninfoOption* opts = PQconninfoParse(stripped->conninfo.c_str(), &err);
  if (opts == nullptr) {
    std::string msg = err ? detail::errorText(std::runtime_error(err)) : "out of memory";
    if (err) PQfreemem(err);
    return fail(msg);
  }
  std::map<std::string, std::string> given;
  // Only keywords with a value are collected, so try_emplace below can tell user-given settings
  // from unset ones.
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (o->val != nullptr) given[o->keyword] = o->val;
  }
  PQconninfoFree(opts);
  // The client library checks ports only when connecting; a typo is a parse error here.
  if (auto it = given.find("port"); it != given.end()) {
    // The port may be a comma-separated list for several hosts; empty entries pass, and each other
    // entry must be 1..65535, so "5432,70000" fails on "70000".
    std::string_view ports = it->second;
    while (true) {
      auto comma = ports.find(',');
      std::string_view port = ports.substr(0, comma);
      unsigned n = 0;
      auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
      if (!port.empty() && (ec != std::errc{} || ptr != port.data() + port.size() || n == 0 || n > 65535))
        return fail(fmt::format("invalid port \"{}\"", port));
      if (comma == std::string_view::npos) break;
      ports.remove_prefix(comma + 1);
    }
  }

  static const std::pair<const char*, const char*> kDefaults[] = {
      {"connect_timeout", "10"},
      {"keepalives", "1"},
      {"keepalives_idle", "30"},
      {"keepalives_interval", "10"},
      {"keepalives_count", "3"},
      {"fallback_application_name", "tallowd"},
  };
  // try_emplace never overwrites, so a URL with connect_timeout=3 keeps 3.
  for (auto [k, v] : kDefaults) given.try_emplace(k, v);
  // Timestamps are read in the ISO output form whatever the database's default DateStyle;
  // settings given in the URL's own options come later and still win.
  auto& options = given["options"];
  // E.g. options "-c statement_timeout=5s" becomes "-c DateStyle=ISO,YMD -c statement_timeout=5s".
  options = options.empty() ? "-c DateStyle=ISO,YMD" : "-c DateStyle=ISO,YMD " + options;

  std::string conninfo;
  // std::map yields keys in sorted order, so the same settings always produce the same string.
  for (const auto& [k, v] : given) {
    if (!conninfo.empty()) conninfo += ' ';
    conninfo += k;
    conninfo += '=';
    conninfo += quoteValue(v);
  }
  stripped->conninfo = std::move(conninfo);
  return stripped;
}

std::size_t defaultMaxConns() {
  // hardware_concurrency may report 0; the result is at least 4, e.g. 2 cores give 4 and 16 give
  // 16.
  std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::max<std::size_t>(4, cores);
}

}  // namespace

// enable_shared_from_this lets each Lease hold the Impl alive, so a connection returned after the
// Pool object is gone still reaches giveBack.
struct Pool::Impl : std::enable_shared_from_this<Pool::Impl> {
  std::string conninfo;
  std::size_t maxConns = 0;
  std::size_t minConns = 0;
  std::chrono::milliseconds acquireTimeout{};

  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<std::unique_ptr<detail::PgConnection>> idle;  // most recently used last
  // Counts idle, leased and currently-connecting connections; it is raised before connecting, so
  // it never exceeds maxConns.
  std::size_t total = 0;
  std::size_t waiting = 0;
  bool closed = false;

  // A failing PgConnection constructor throws; the text becomes the error.
  Result<std::unique_ptr<detail::PgConnection>> connect() {
    try {
      return std::make_unique<detail::PgConnection>(conninfo);
    } catch (const std::exception& e) {
      return fail(detail::errorText(e));
    }
  }

  // Gives back a slot whose connection was dropped or never opened.
  void forget() {
    {
      std::lock_guard lk(mu);
      --total;
    }
    // Wakes one waiter, which can now open a connection in the freed slot.
    cv.notify_one();
  }

  Result<Lease> acquire() {
    std::unique_lock lk(mu);
    // The deadline is fixed once, so spurious wakeups and lost races do not extend the total wait.
    const auto deadline = std::chrono::steady_clock::now() + acquireTimeout;
    for (;;) {
      if (closed) return fail("acquire connection: pool closed");
      while (!idle.empty()) {
        auto conn = std::move(idle.back());
        idle.pop_back();
        // The liveness check runs without the lock, so other callers are not held up by it.
        lk.unlock();
        if (conn->alive()) return Lease(shared_from_this(), std::move(conn));
        conn.reset();
        lk.lock();
        // A dead idle connection gives up its slot.
        --total;
        if (closed) return fail("acquire connection: pool closed");
      }
      if (total < maxConns) {
        // The slot is reserved before unlocking, so concurrent callers cannot together open more
        // than maxConns.
        ++total;
        lk.unlock();
        auto conn = connect();
        if (!conn) {
          forget();
          return fail(wrap("connect", conn.error()));
        }
        return Lease(shared_from_this(), std::move(*conn));
      }
      ++waiting;
      auto st = cv.wait_until(lk, deadline);
      --waiting;
      // A timeout fails only while nothing is obtainable; if a connection came back at the
      // deadline, the loop takes it.
      if (st == std::cv_status::timeout && idle.empty() && total >= maxConns && !closed) {
        return fail(fmt::format("acquire connection: no free connection within {} ms (all {} in use)",
                                acquireTimeout.count(), maxConns));
      }
    }
  }

  // noexcept because it runs from Lease's destructor. Broken or closed connections free their
  // slot, and a connection returned after close is dropped rather than kept.
  void giveBack(std::unique_ptr<detail::PgConnection> conn, bool broken) noexcept {
    if (broken || !conn->conn.is_open()) {
      conn.reset();
      forget();
      return;
    }
    {
      std::lock_guard lk(mu);
      if (!closed) {
        idle.push_back(std::move(conn));
        conn = nullptr;
      } else {
        --total;
      }
    }
    // The connection is destroyed after mu is released, so a slow disconnect does not block other
    // callers.
    conn.reset();
    cv.notify_one();
  }

  // Repeat calls do nothing. Only idle connections are dropped here; leased ones stay counted
  // until giveBack sees closed, and waiters wake to fail with "pool closed".
  void close() {
    std::vector<std::unique_ptr<detail::PgConnection>> drop;
    {
      std::lock_guard lk(mu);
      if (closed) return;
      closed = true;
      drop.swap(idle);
      total -= drop.size();
    }
    cv.notify_all();
    drop.clear();
  }

  // Opens connections up to the minimum; failures are left to later Acquire calls.
  void warmUp() {
    // The new connections are held as leases and enter idle only when held is destroyed at return;
    // the loop stops at the first failed connect.
    std::vector<Lease> held;
    for (;;) {
      {
        std::lock_guard lk(mu);
        if (total >= minConns) break;
        ++total;
      }
      auto conn = connect();
      if (!conn) {
        forget();
        break;
      }
      held.push_back(Lease(shared_from_this(), std::move(*conn)));
    }
  }
};

Pool::Lease::Lease(std::shared_ptr<Impl> pool, std::unique_ptr<detail::PgConnection> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

Pool::Lease::Lease(Lease&& o) noexcept
    : pool_(std::move(o.pool_)), conn_(std::move(o.conn_)), broken_(o.broken_) {}

// The current connection is returned before this lease takes the other's.
Pool::Lease& Pool::Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    release();
    pool_ = std::move(o.pool_);
    conn_ = std::move(o.conn_);
    broken_ = o.broken_;
  }
  return *this;
}

Pool::Lease::~Lease() { release(); }

void Pool::Lease::release() noexcept {
  // A moved-from lease has neither pointer, so its destructor returns nothing.
  if (pool_ && conn_) pool_->giveBack(std::move(conn_), broken_);
  pool_.reset();
  conn_.reset();
}

Pool::Pool(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Pool::~Pool() {
  if (impl_) impl_->close();
}

Result<std::shared_ptr<Pool>> Pool::Open(const std::string& databaseURL, PoolOptions opts) {
  auto parsed = parseDatabaseURL(databaseURL);
  if (!parsed) return fail(wrap("parse database URL", parsed.error()));

  std::shared_ptr<Pool> pool;
  try {
    auto impl = std::make_shared<Impl>();
    impl->conninfo = std::move(parsed->conninfo);
    // Precedence: PoolOptions, then the URL's pool_max_conns, then defaultMaxConns(); e.g. options
    // 0 with pool_max_conns=8 gives 8.
    impl->maxConns = opts.MaxConns > 0 ? opts.MaxConns
                     : parsed->maxConns > 0 ? parsed->maxConns
                                            : defaultMaxConns();
    // E.g. MinConns 2 with maxConns 1 gives 1.
    impl->minConns = std::min(opts.MinConns, impl->maxConns);
    impl->acquireTimeout = opts.AcquireTimeout;
    // The constructor is private, so make_shared cannot reach it.
    pool.reset(new Pool(std::move(impl)));
  } catch (const std::exception& e) {
    return fail(wrap("create connection pool", e.what()));
  }

  {
    // The lease ends before warmUp, so the ping connection is idle by then and counts toward
    // minConns; on a failed ping the returned Pool's destructor closes it.
    auto lease = pool->Acquire();
    if (!lease) return fail(wrap("ping database", lease.error()));
    auto& pc = lease->connection();
    try {
      pqxx::nontransaction tx(pc.conn);
      tx.exec("SELECT 1");
    } catch (const std::exception& e) {
      // The ping's connection is discarded rather than pooled.
      lease->markBroken();
      return fail(wrap("ping database", detail::errorText(e)));
    }
  }
  pool->impl_->warmUp();
  return pool;
}

Result<Pool::Lease> Pool::Acquire() { return impl_->acquire(); }

PoolStats Pool::Stats() const {
  std::lock_guard lk(impl_->mu);
  return PoolStats{impl_->total, impl_->idle.size(), impl_->waiting, impl_->maxConns, impl_->minConns};
}

namespace {

std::mutex gMu;
std::shared_ptr<Pool> gPool;
bool gInitDone = false;

}  // namespace

Result<void> InitPool(const std::string& databaseURL, int maxConns) {
  // Held across the whole first call so a concurrent second call waits for its outcome.
  std::lock_guard lk(gMu);
  if (gInitDone) return ok();
  // The flag is set before Open runs, so a failed Open is never retried; only ResetPoolForTesting
  // clears it.
  gInitDone = true;
  PoolOptions opts;
  // Zero or negative leaves MaxConns at 0, falling back to the URL or the core count.
  if (maxConns > 0) opts.MaxConns = static_cast<std::size_t>(maxConns);
  auto pool = Pool::Open(databaseURL, opts);
  if (!pool) return fail(pool.error());
  gPool = std::move(*pool);
  return ok();
}

std::shared_ptr<Pool> GetPool() {
  std::shared_ptr<Pool> p;
  {
    std::lock_guard lk(gMu);
    p = gPool;
  }
  // The throw happens outside gMu, after the pointer was copied under it.
  if (!p) throw PoolNotInitialized();
  return p;
}

void Close() {
  std::shared_ptr<Pool> p;
  {
    std::lock_guard lk(gMu);
    // gInitDone stays set, so InitPool does not reopen a pool after Close.
    p.swap(gPool);
  }
  // Closing here rather than in the destructor: callers that still hold the pointer
  // must see a closed pool, not keep using a pool that shutdown released.
  if (p) p->impl_->close();
}

void ResetPoolForTesting() {
  // Close runs first and takes gMu on its own; the flag is cleared under a second lock.
  Close();
  std::lock_guard lk(gMu);
  gInitDone = false;
}

}  // namespace tallow::db
