/*
 * Drives hiredis in non-blocking mode, so every connect, write and read waits in poll against a
 * caller deadline. Connection::Command appends the argv to the context, flush writes it out until
 * the buffer drains, and read pulls bytes until the reader yields one reply. Any I/O, protocol or
 * timeout failure goes through brokenWith and sets the broken flag. Client hands out pooled
 * Connections under mu_: acquire reuses an idle one or reserves a slot in open_ and dials outside
 * the lock. release returns healthy connections to idle_ and drops broken ones, waking a waiter
 * either way.
 */
#include "redis/client.h"

#include <hiredis/hiredis.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

namespace tallow::redis {
namespace {

// hiredis writes with write(2): a peer that vanished would kill the process with SIGPIPE.
// A server never wants that default, so it is turned off once unless someone installed a
// handler of their own.
void ignoreSigpipeOnce() {
  // call_once means only the first Connect inspects the disposition; later calls never touch
  // SIGPIPE again.
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction cur {};
    if (sigaction(SIGPIPE, nullptr, &cur) == 0 && cur.sa_handler == SIG_DFL) {
      struct sigaction ign {};
      ign.sa_handler = SIG_IGN;
      sigemptyset(&ign.sa_mask);
      sigaction(SIGPIPE, &ign, nullptr);
    }
  });
}

// Milliseconds left before the deadline, rounded up so that a poll never spins at 0 early;
// negative when it has passed.
int remainingMs(Deadline deadline) {
  auto left = deadline - std::chrono::steady_clock::now();
  // Zero time left counts as passed, so waitFor reports a timeout instead of polling with 0.
  if (left <= std::chrono::steady_clock::duration::zero()) return -1;
  // Rounding up turns 0.3 ms left into 1 ms rather than 0. The 1,000,000 ms cap keeps the value
  // inside int, and waitFor simply polls again once it runs out.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 1'000'000 ? 1'000'000 : static_cast<int>(ms);
}

// Waits for `events` on fd. ok(true) when ready, ok(false) on timeout.
Result<bool> waitFor(int fd, short events, Deadline deadline) {
  for (;;) {
    int ms = remainingMs(deadline);
    if (ms < 0) return false;
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, ms);
    // Any event counts as ready, POLLERR or POLLHUP included; the write, read or SO_ERROR check
    // that follows reports the actual failure.
    if (rc > 0) return true;
    if (rc == 0) continue;  // re-check the deadline; poll may round down
    if (errno == EINTR) continue;
    return fail(std::string("poll: ") + std::strerror(errno));
  }
}

Reply convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
    // Error replies nested inside an array become String elements. A top-level error never reaches
    // here, because read returns it as a failure first.
    case REDIS_REPLY_ERROR:
      out.type = Reply::Type::String;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::Status;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::Integer;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::Array;
      out.elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(convert(r->element[i]));
      break;
    default:
      // Nil replies and every type not listed above become Nil.
      out.type = Reply::Type::Nil;
  }
  return out;
}

struct ReplyDeleter {
  // freeReplyObject frees the whole reply tree, nested elements included.
  void operator()(void* r) const { freeReplyObject(r); }
};

}  // namespace

Result<std::unique_ptr<Connection>> Connection::Connect(const Url& url, Deadline deadline) {
  ignoreSigpipeOnce();
  const std::string where = url.Redacted();
  if (remainingMs(deadline) < 0) return fail("redis: dial " + where + ": i/o timeout");

  redisContext* raw = redisConnectNonBlock(url.Host.c_str(), url.Port);
  if (raw == nullptr) return fail("redis: dial " + where + ": out of memory");
  if (raw->err) {
    std::string msg = "redis: dial " + where + ": " + raw->errstr;
    redisFree(raw);
    return fail(std::move(msg));
  }
  // From here on the Connection owns raw, so every early return frees the context through the
  // destructor.
  std::unique_ptr<Connection> conn(new Connection(raw, where));

  // The non-blocking socket becomes writable when the connect attempt ends; SO_ERROR then tells
  // whether it succeeded.
  auto ready = waitFor(raw->fd, POLLOUT, deadline);
  if (!ready) return fail("redis: dial " + where + ": " + ready.error().message);
  if (!*ready) return fail("redis: dial " + where + ": i/o timeout");
  int soerr = 0;
  socklen_t len = sizeof soerr;
  if (getsockopt(raw->fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
  if (soerr != 0) return fail("redis: dial " + where + ": " + std::strerror(soerr));
  redisEnableKeepAlive(raw);

  if (!url.Password.empty()) {
    std::vector<std::string_view> args{"AUTH"};
    // With a username this is the two-argument ACL form; without one, the single-password form.
    if (!url.Username.empty()) args.emplace_back(url.Username);
    args.emplace_back(url.Password);
    // The reply text never echoes the password, so it is safe to pass on.
    auto r = conn->Command(args, deadline);
    if (!r) return fail(wrap("redis: AUTH", r.error().message));
  }
  // Database 0 is the server default, so SELECT is sent only for other numbers.
  if (url.DB != 0) {
    std::string db = std::to_string(url.DB);
    auto r = conn->Command({"SELECT", db}, deadline);
    if (!r) return fail(wrap("redis: SELECT " + db, r.error().message));
  }
  return conn;
}

Connection::~Connection() {
  if (c_ != nullptr) redisFree(c_);
}

Error Connection::brokenWith(std::string msg) {
  // Once this is set, Command and ReadReply refuse the connection, and Client::release discards it
  // instead of pooling it.
  broken_ = true;
  return Error("redis: " + msg);
}

Result<void> Connection::flush(Deadline deadline) {
  int done = 0;
  for (;;) {
    // redisBufferWrite sends what the socket will take and sets done once the output buffer is
    // empty; between partial writes the loop waits for POLLOUT.
    if (redisBufferWrite(c_, &done) == REDIS_ERR) return std::unexpected(brokenWith(c_->errstr));
    if (done) return ok();
    auto ready = waitFor(c_->fd, POLLOUT, deadline);
    if (!ready) return std::unexpected(brokenWith(ready.error().message));
    if (!*ready) return std::unexpected(brokenWith("i/o timeout"));
  }
}

Result<Reply> Connection::read(Deadline deadline) {
  for (;;) {
    void* raw = nullptr;
    // The reader may already hold a complete reply from an earlier socket read, so it is asked
    // before waiting on the socket.
    if (redisGetReplyFromReader(c_, &raw) == REDIS_ERR) return std::unexpected(brokenWith(c_->errstr));
    if (raw != nullptr) {
      std::unique_ptr<void, ReplyDeleter> holder(raw);
      auto* r = static_cast<redisReply*>(raw);
      // A server error reply has been read in full, so the stream stays aligned and the connection
      // is not marked broken.
      if (r->type == REDIS_REPLY_ERROR) return fail(std::string(r->str, r->len));
      return convert(r);
    }
    auto ready = waitFor(c_->fd, POLLIN, deadline);
    if (!ready) return std::unexpected(brokenWith(ready.error().message));
    // A timeout marks the connection broken, because the late reply would otherwise be read as the
    // answer to the next command.
    if (!*ready) return std::unexpected(brokenWith("i/o timeout"));
    if (redisBufferRead(c_) == REDIS_ERR) return std::unexpected(brokenWith(c_->errstr));
  }
}

Result<Reply> Connection::Command(const std::vector<std::string_view>& args, Deadline deadline) {
  if (broken_) return fail("redis: connection is broken");
  if (args.empty()) return fail("redis: empty command");
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  argv.reserve(args.size());
  lens.reserve(args.size());
  for (auto a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  // Explicit lengths let arguments hold any bytes, NUL included, and need no terminator.
  if (redisAppendCommandArgv(c_, static_cast<int>(args.size()), argv.data(), lens.data()) != REDIS_OK)
    return std::unexpected(brokenWith(c_->errstr));
  auto w = flush(deadline);
  if (!w) return std::unexpected(w.error());
  return read(deadline);
}

Result<Reply> Connection::ReadReply(Deadline deadline) {
  if (broken_) return fail("redis: connection is broken");
  return read(deadline);
}

// A bound of 0 becomes 1, so acquire can always open at least one connection.
Client::Client(Url url, std::size_t maxConnections) : url_(std::move(url)), max_(maxConnections ? maxConnections : 1) {}

Client::~Client() { Close(); }

void Client::Close() {
  std::vector<std::unique_ptr<Connection>> drop;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    // Only idle connections are counted off here; connections in use are counted off by release,
    // which sees closed_.
    open_ -= idle_.size();
    // Swapped out so that the connections are freed when drop goes out of scope, after the lock is
    // released.
    drop.swap(idle_);
  }
  // Wakes every waiter in acquire, so each one sees closed_ and fails.
  cv_.notify_all();
}

Result<std::unique_ptr<Connection>> Client::acquire(Deadline deadline) {
  {
    std::unique_lock lk(mu_);
    for (;;) {
      if (closed_) return fail("redis: client is closed");
      if (!idle_.empty()) {
        auto c = std::move(idle_.back());
        idle_.pop_back();
        return c;
      }
      if (open_ < max_) {
        // The slot is reserved before dialling, so concurrent callers cannot exceed max_ while the
        // lock is released.
        ++open_;
        break;
      }
      // A timeout is final only if nothing became available meanwhile; a notify that raced the
      // timeout is still honoured by looping.
      if (cv_.wait_until(lk, deadline) == std::cv_status::timeout && idle_.empty() && open_ >= max_)
        return fail("redis: connection pool timeout");
    }
  }
  auto c = Connection::Connect(url_, deadline);
  if (!c) {
    {
      std::lock_guard lk(mu_);
      // A failed dial gives its slot back and wakes one waiter to try in its place.
      --open_;
    }
    cv_.notify_one();
  }
  return c;
}

void Client::release(std::unique_ptr<Connection> c) {
  {
    std::lock_guard lk(mu_);
    if (closed_ || c->Broken()) {
      --open_;
    } else {
      idle_.push_back(std::move(c));
    }
  }
  cv_.notify_one();
  // A dropped connection (if any) is freed here, outside the lock.
}

Result<Reply> Client::Command(const std::vector<std::string_view>& args, Deadline deadline) {
  auto c = acquire(deadline);
  if (!c) return std::unexpected(c.error());
  auto r = (*c)->Command(args, deadline);
  // The connection is returned whatever the outcome; release decides whether to keep it.
  release(std::move(*c));
  return r;
}

Result<void> Client::Ping(Deadline deadline) {
  auto r = Command({"PING"}, deadline);
  if (!r) return std::unexpected(r.error());
  return ok();
}

Result<std::optional<std::string>> Client::Get(std::string_view key, Deadline deadline) {
  auto r = Command({"GET", key}, deadline);
  if (!r) return std::unexpected(r.error());
  if (r->type == Reply::Type::Nil) return std::optional<std::string>{};
  return std::optional<std::string>(std::move(r->str));
}

Result<void> Client::SetEx(std::string_view key, std::chrono::seconds ttl, std::string_view value, Deadline deadline) {
  std::string secs = std::to_string(ttl.count());
  auto r = Command({"SETEX", key, secs, value}, deadline);
  if (!r) return std::unexpected(r.error());
  return ok();
}

Result<long long> Client::Del(std::string_view key, Deadline deadline) {
  auto r = Command({"DEL", key}, deadline);
  if (!r) return std::unexpected(r.error());
  // The number of keys removed, which is 0 when the key did not exist.
  return r->integer;
}

Result<long long> Client::Publish(std::string_view channel, std::string_view message, Deadline deadline) {
  auto r = Command({"PUBLISH", channel, message}, deadline);
  if (!r) return std::unexpected(r.error());
  return r->integer;
}

}  // namespace tallow::redis
