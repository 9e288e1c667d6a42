#pragma once
// The process-wide PostgreSQL connection pool. Repositories reach the database only
// through GetPool(); no driver type appears in this header, so code that merely calls a
// repository does not compile the driver's headers.
#include <chrono>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>

#include "common/error.h"

namespace tallow::db {

namespace detail {
struct PgConnection;  // defined in db/detail/pg.h, for code inside src/db only
}

void Close();

// Raised by GetPool() when no pool is open: a programming or deployment fault, not a
// condition callers are expected to handle (the CWMP handler catches it at its top).
class PoolNotInitialized : public std::runtime_error {
 public:
  PoolNotInitialized() : std::runtime_error("db: pool not initialized, call InitPool first") {}
};

struct PoolOptions {
  // Maximum number of connections; 0 means: "pool_max_conns" from the URL when given,
  // else max(4, number of cores).
  std::size_t MaxConns = 0;
  // Connections kept open; capped at MaxConns.
  std::size_t MinConns = 2;
  // How long Acquire waits for a connection when all are leased.
  std::chrono::milliseconds AcquireTimeout{10'000};
};

struct PoolStats {
  std::size_t Total = 0;    // open or being opened
  std::size_t Idle = 0;
  std::size_t Waiting = 0;  // callers blocked in Acquire
  std::size_t MaxConns = 0;
  std::size_t MinConns = 0;
};

class Pool {
 public:
  struct Impl;

  // One connection borrowed for the duration of a statement; returned on destruction.
  // A lease marked broken closes its connection instead of returning it, and the pool
  // opens a fresh one on a later Acquire.
  class Lease {
   public:
    Lease(Lease&&) noexcept;
    Lease& operator=(Lease&&) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();

    detail::PgConnection& connection() const { return *conn_; }
    void markBroken() { broken_ = true; }

   private:
    friend struct Pool::Impl;
    Lease(std::shared_ptr<Impl> pool, std::unique_ptr<detail::PgConnection> conn);
    void release() noexcept;

    std::shared_ptr<Impl> pool_;
    std::unique_ptr<detail::PgConnection> conn_;
    bool broken_ = false;
  };

  // Parses the URL, creates the pool and pings the database. Errors:
  // "parse database URL: ...", "create connection pool: ...", "ping database: ...".
  static Result<std::shared_ptr<Pool>> Open(const std::string& databaseURL, PoolOptions opts = {});

  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Borrows a connection: an idle one (checked to be alive), else a new one while below
  // the maximum, else waits up to AcquireTimeout for one to come back.
  Result<Lease> Acquire();
  PoolStats Stats() const;

 private:
  friend void Close();
  explicit Pool(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// Opens the process pool once; every later call does nothing and returns success,
// whatever the first call's outcome. maxConns > 0 sets the maximum.
Result<void> InitPool(const std::string& databaseURL, int maxConns);

// The open process pool; throws PoolNotInitialized when there is none. The returned
// pointer keeps the pool alive even if Close() runs meanwhile.
std::shared_ptr<Pool> GetPool();

// Closes the process pool, if open. Connections still leased close when returned.
void Close();

// Tests only: closes the pool and re-arms InitPool's one-time initialisation.
void ResetPoolForTesting();

}  // namespace tallow::db
