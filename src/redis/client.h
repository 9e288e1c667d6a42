#pragma once
// A thin RAII wrapper over hiredis shared by the session store and the event publisher.
//
// Every call takes a deadline and never blocks past it (connecting included). Commands go
// out as argument vectors, so data is never parsed as part of a command. The Client keeps
// a small pool of connections that is safe for concurrent use; a connection that failed
// (I/O error, timeout, protocol error) is dropped and a fresh one is dialled by the next
// call that needs it.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "redis/url.h"

struct redisContext;

namespace tallow::redis {

using Deadline = std::chrono::steady_clock::time_point;

inline Deadline deadlineIn(std::chrono::steady_clock::duration d) { return std::chrono::steady_clock::now() + d; }

// Deadlines the callers use: the start-up PING, PUBLISH, and work that outlives a request.
inline constexpr std::chrono::seconds kPingTimeout{3};
inline constexpr std::chrono::seconds kPublishTimeout{2};
inline constexpr std::chrono::seconds kBackgroundTimeout{5};

struct Reply {
  enum class Type { Nil, String, Status, Integer, Array };
  Type type = Type::Nil;
  std::string str;  // String and Status
  long long integer = 0;
  std::vector<Reply> elements;
};

// One connection. Not safe for concurrent use; the Client pools these.
class Connection {
 public:
  // Dials, then sends AUTH and SELECT when the URL asks for them, all before `deadline`.
  static Result<std::unique_ptr<Connection>> Connect(const Url& url, Deadline deadline);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends one command and reads its reply. An error reply from the server is returned as
  // an Error with the server's text and leaves the connection usable; any other failure
  // marks it broken.
  Result<Reply> Command(const std::vector<std::string_view>& args, Deadline deadline);
  // Reads one more reply without sending anything (subscriptions).
  Result<Reply> ReadReply(Deadline deadline);
  bool Broken() const { return broken_; }

 private:
  explicit Connection(redisContext* c, std::string where) : c_(c), where_(std::move(where)) {}
  Result<void> flush(Deadline deadline);
  Result<Reply> read(Deadline deadline);
  Error brokenWith(std::string msg);

  redisContext* c_;
  std::string where_;  // host:port/db, for error texts
  bool broken_ = false;
};

class Client {
 public:
  // Dials nothing: the first call does. `maxConnections` bounds the pool; a call that
  // finds every connection busy waits for one until its deadline.
  explicit Client(Url url, std::size_t maxConnections = 16);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Result<Reply> Command(const std::vector<std::string_view>& args, Deadline deadline);

  Result<void> Ping(Deadline deadline);
  // The value, or nullopt when the key does not exist.
  Result<std::optional<std::string>> Get(std::string_view key, Deadline deadline);
  Result<void> SetEx(std::string_view key, std::chrono::seconds ttl, std::string_view value, Deadline deadline);
  Result<long long> Del(std::string_view key, Deadline deadline);
  // Number of subscribers that received the message.
  Result<long long> Publish(std::string_view channel, std::string_view message, Deadline deadline);

  // Drops every idle connection; later calls fail with "redis: client is closed".
  // Connections in use are closed when their call ends.
  void Close();

  const Url& url() const { return url_; }

 private:
  Result<std::unique_ptr<Connection>> acquire(Deadline deadline);
  void release(std::unique_ptr<Connection> c);

  const Url url_;
  const std::size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::size_t open_ = 0;  // idle plus in use
  bool closed_ = false;
};

}  // namespace tallow::redis
