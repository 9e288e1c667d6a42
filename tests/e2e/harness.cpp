/*
 * Runs tallowd as a child process and talks HTTP to it over loopback. Daemon::start picks free
 * ports, builds the child's whole environment, and forks; its stdout and stderr go through pipes
 * to two reader threads. Those threads split output into lines inside a shared Output, guarded by
 * a mutex, and wake a condition variable that waitForLog and waitForStderr block on. Connection
 * wraps a non-blocking socket with an input buffer that readResponse parses, keeping leftover
 * bytes for the next response on a keep-alive connection. Timeouts become absolute steady_clock
 * deadlines, and msLeft turns each deadline into a poll timeout.
 */
#include "e2e/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace tallow::e2e {

namespace {

// Case-insensitive ASCII comparison. Each char is cast to unsigned char because std::tolower is
// undefined for negative values.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Clamps a passed deadline to 0. poll then returns at once, whereas a negative timeout would make
// it wait forever.
int msLeft(std::chrono::steady_clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

// Binding port 0 lets the kernel choose a port, which getsockname reads back before the socket is
// closed. Returns 0 if the bind fails.
std::uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

std::string tallowdPath() { return TALLOWD_PATH; }

// Returns the first header whose name matches, ignoring case.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

// ---- Connection ----

std::unique_ptr<Connection> Connection::open(std::uint16_t port, std::chrono::milliseconds timeout) {
  // The connect is non-blocking. EINPROGRESS means the connection is still pending: the code waits
  // for the socket to become writable, then reads SO_ERROR to learn whether the connect succeeded.
  auto until = std::chrono::steady_clock::now() + timeout;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (rc != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return nullptr;
  }
  if (rc != 0) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, msLeft(until)) != 1) {
      ::close(fd);
      return nullptr;
    }
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      ::close(fd);
      return nullptr;
    }
  }
  // Disables Nagle's algorithm so small requests go out without delay.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return std::unique_ptr<Connection>(new Connection(fd));
}

Connection::~Connection() { close(); }

void Connection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Keeps sending after partial writes, under a single 5 s deadline for the whole buffer.
// MSG_NOSIGNAL makes a peer that has already closed produce an error return instead of SIGPIPE,
// which the 5 MiB body test depends on.
bool Connection::send(std::string_view bytes) {
  auto until = std::chrono::steady_clock::now() + 5s;
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, msLeft(until)) != 1) return false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
  return true;
}

// Appends one recv chunk to in_. Returns false on end of stream or a hard error, both of which set
// eof_, and also on timeout, which leaves eof_ false. readResponse tells these cases apart when a
// body runs to the close.
bool Connection::fill(std::chrono::steady_clock::time_point until) {
  if (eof_) return false;
  for (;;) {
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      in_.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    if (n == 0) {
      eof_ = true;
      return false;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      eof_ = true;
      return false;
    }
    pollfd p{fd_, POLLIN, 0};
    int left = msLeft(until);
    if (left == 0 || ::poll(&p, 1, left) != 1) return false;
  }
}

// Returns a default response (status 0) on any failure or timeout. The outer loop skips interim
// 1xx answers.
HttpResponse Connection::readResponse(std::chrono::milliseconds timeout, bool headRequest) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::size_t end = in_.find("\r\n\r\n");
    while (end == std::string::npos) {
      if (!fill(until)) return {};
      end = in_.find("\r\n\r\n");
    }
    HttpResponse r;
    std::string head = in_.substr(0, end);
    in_.erase(0, end + 4);
    std::size_t lineEnd = head.find("\r\n");
    std::string statusLine = head.substr(0, lineEnd);
    // "HTTP/1.1 200 OK"
    auto sp1 = statusLine.find(' ');
    if (sp1 == std::string::npos) return {};
    auto sp2 = statusLine.find(' ', sp1 + 1);
    // For "HTTP/1.1 200 OK", sp1 is 8 and sp2 is 12, so substr(9, 3) yields "200".
    r.status = std::atoi(statusLine.substr(sp1 + 1, sp2 - sp1 - 1).c_str());
    if (sp2 != std::string::npos) r.reason = statusLine.substr(sp2 + 1);
    // Header lines start after the status line's CRLF.
    std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      std::size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      pos = e + 2;
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), value);
    }
    if (r.status >= 100 && r.status < 200) continue;  // interim answer: read the real one
    // HEAD, 204 and 304 answers never carry a body.
    if (headRequest || r.status == 204 || r.status == 304) return r;
    auto te = r.header("Transfer-Encoding");
    if (te && iequals(*te, "chunked")) {
      for (;;) {
        std::size_t le = in_.find("\r\n");
        while (le == std::string::npos) {
          if (!fill(until)) return {};
          le = in_.find("\r\n");
        }
        // The chunk size is hex: "1a" gives 26. The loop then waits for the size line, its CRLF,
        // the data and the trailing CRLF.
        std::size_t size = std::strtoul(in_.substr(0, le).c_str(), nullptr, 16);
        while (in_.size() < le + 2 + size + 2) {
          if (!fill(until)) return {};
        }
        r.body.append(in_, le + 2, size);
        in_.erase(0, le + 2 + size + 2);
        // The zero-size chunk ends the body. Its CRLF has already been erased.
        if (size == 0) break;
      }
      return r;
    }
    // Only len bytes are taken from in_. Anything after them stays in in_ for the next response.
    if (auto cl = r.header("Content-Length")) {
      std::size_t len = std::strtoull(cl->c_str(), nullptr, 10);
      while (in_.size() < len) {
        if (!fill(until)) return {};
      }
      r.body = in_.substr(0, len);
      in_.erase(0, len);
      return r;
    }
    // With no length given, the body runs until the peer closes. If the deadline passes first,
    // eof_ is still false and the call fails.
    while (fill(until)) {
    }
    if (!eof_) return {};
    r.body = std::move(in_);
    in_.clear();
    return r;
  }
}

// Reads, and keeps whatever arrives, until the deadline. Returns true only if the peer closed.
bool Connection::waitClosed(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (fill(until)) {
  }
  return eof_;
}

std::string formatRequest(std::string_view method, std::string_view target, std::string_view body,
                          const Headers& headers) {
  std::string s;
  s.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  bool hasHost = false, hasLength = false;
  for (const auto& [k, v] : headers) {
    hasHost = hasHost || iequals(k, "Host");
    hasLength = hasLength || iequals(k, "Content-Length") || iequals(k, "Transfer-Encoding");
  }
  if (!hasHost) s += "Host: 127.0.0.1\r\n";
  for (const auto& [k, v] : headers) s.append(k).append(": ").append(v).append("\r\n");
  if (!hasLength && (!body.empty() || method == "POST" || method == "PUT")) {
    s += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  s += "\r\n";
  s.append(body);
  return s;
}

// Opens a fresh connection for each call and asks the server to close it afterwards.
HttpResponse httpRequest(std::uint16_t port, std::string_view method, std::string_view target, std::string_view body,
                         const Headers& headers, std::chrono::milliseconds timeout) {
  auto c = Connection::open(port, timeout);
  if (!c) return {};
  Headers hs = headers;
  hs.emplace_back("Connection", "close");
  if (!c->send(formatRequest(method, target, body, hs))) return {};
  return c->readResponse(timeout, method == "HEAD");
}

// ---- Daemon ----

struct Daemon::Output {
  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> out;
  std::vector<std::string> err;
  // Counts the pipes still open. It reaches 0 once both readers have hit end of file.
  int openStreams = 2;
  std::thread outReader;
  std::thread errReader;

  // Each complete line is stored under the lock, then waiters are woken. A final line with no
  // newline is stored when the pipe closes.
  void read(int fd, bool isErr) {
    std::string partial;
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      partial.append(buf, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = partial.find('\n')) != std::string::npos) {
        std::lock_guard lk(mu);
        (isErr ? err : out).push_back(partial.substr(0, nl));
        partial.erase(0, nl + 1);
        cv.notify_all();
      }
    }
    ::close(fd);
    std::lock_guard lk(mu);
    if (!partial.empty()) (isErr ? err : out).push_back(partial);
    --openStreams;
    cv.notify_all();
  }
};

std::unique_ptr<Daemon> Daemon::start(Options opts) {
  std::unique_ptr<Daemon> d(new Daemon());
  d->port_ = freePort();
  // The pprof port must differ from the CWMP port.
  d->pprofPort_ = freePort();
  while (d->pprofPort_ == d->port_) d->pprofPort_ = freePort();
  // The child gets only this environment: execve passes nothing from the test process, and PATH is
  // fixed here.
  std::map<std::string, std::string> env{
      {"CWMP_PORT", std::to_string(d->port_)},
      {"TALLOW_PPROF_PORT", std::to_string(d->pprofPort_)},
      {"CWMP_DIGEST_USERNAME", "acs"},
      {"CWMP_DIGEST_PASSWORD", "e2e-secret"},
      {"PATH", "/usr/local/bin:/usr/bin:/bin"},
  };
  // A nullopt value removes the variable, including the defaults above.
  for (const auto& [k, v] : opts.env) {
    if (v) {
      env[k] = *v;
    } else {
      env.erase(k);
    }
  }
  // A test that sets CWMP_PORT itself (an address in use) gets that port.
  if (auto it = env.find("CWMP_PORT"); it != env.end()) {
    d->port_ = static_cast<std::uint16_t>(std::atoi(it->second.c_str()));
  }
  d->env_ = env;
  std::string binary = opts.binary.empty() ? tallowdPath() : opts.binary;

  int outPipe[2], errPipe[2];
  // O_CLOEXEC on all four ends. dup2 clears the flag on the child's stdout and stderr, so only
  // those survive exec.
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return nullptr;
  }
  // The strings and pointer arrays are built before fork, so the child only calls dup2,
  // sigprocmask, execve and _exit before it execs.
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> argv{binary.data(), nullptr};

  pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return nullptr;
  }
  if (pid == 0) {
    ::dup2(outPipe[1], STDOUT_FILENO);
    ::dup2(errPipe[1], STDERR_FILENO);
    // The test runner may block signals; the daemon must start with a clean mask.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(binary.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  d->pid_ = pid;
  // The parent has already closed its write ends, so each reader reaches end of file once the
  // child's copies close.
  d->out_ = std::make_shared<Output>();
  auto out = d->out_;
  // Each thread holds a shared_ptr to Output, so Output stays alive while the thread runs.
  out->outReader = std::thread([out, fd = outPipe[0]] { out->read(fd, false); });
  out->errReader = std::thread([out, fd = errPipe[0]] { out->read(fd, true); });
  return d;
}

std::unique_ptr<Daemon> Daemon::startWithEnv(std::map<std::string, std::optional<std::string>> env) {
  Options o;
  o.env = std::move(env);
  return start(std::move(o));
}

// Kills and reaps a child that has not been reaped yet. The reader joins then finish, because the
// pipes reach end of file.
Daemon::~Daemon() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  if (out_) {
    if (out_->outReader.joinable()) out_->outReader.join();
    if (out_->errReader.joinable()) out_->errReader.join();
  }
}

// A non-blocking reap. status_ is the exit code, or 128 plus the signal number, so SIGKILL gives
// 137.
bool Daemon::running() {
  if (status_) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

// Fails at once if the process has exited. Each connect attempt gets 200 ms, with 50 ms between
// attempts.
bool Daemon::waitForPort(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (!running()) return false;
    if (auto c = Connection::open(port_, 200ms)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::vector<std::string> Daemon::stdoutLines() const {
  std::lock_guard lk(out_->mu);
  return out_->out;
}

std::vector<std::string> Daemon::stderrLines() const {
  std::lock_guard lk(out_->mu);
  return out_->err;
}

// A stdout line that is not a JSON object is kept as {"unparsed": line}.
std::vector<nlohmann::ordered_json> Daemon::logs() const {
  std::vector<nlohmann::ordered_json> v;
  for (const auto& line : stdoutLines()) {
    auto j = nlohmann::ordered_json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) j = nlohmann::ordered_json{{"unparsed", line}};
    v.push_back(std::move(j));
  }
  return v;
}

std::vector<std::string> Daemon::messages() const {
  std::vector<std::string> v;
  for (const auto& j : logs()) {
    if (j.contains("msg") && j["msg"].is_string()) v.push_back(j["msg"].get<std::string>());
  }
  return v;
}

// Scans from the first line on every call, so a line logged earlier also matches. Gives up when
// both streams have closed, or when the deadline passes with no new lines.
std::optional<nlohmann::ordered_json> Daemon::waitForLog(std::string_view msg, std::chrono::milliseconds timeout,
                                                         std::function<bool(const nlohmann::ordered_json&)> pred) {
  auto until = std::chrono::steady_clock::now() + timeout;
  std::size_t seen = 0;
  std::unique_lock lk(out_->mu);
  for (;;) {
    for (; seen < out_->out.size(); ++seen) {
      auto j = nlohmann::ordered_json::parse(out_->out[seen], nullptr, false);
      if (j.is_discarded() || !j.is_object()) continue;
      if (j.value("msg", "") == msg && (!pred || pred(j))) return j;
    }
    if (out_->openStreams == 0) return std::nullopt;
    // Lines that arrived during a wait that timed out are still scanned on one more pass.
    if (out_->cv.wait_until(lk, until) == std::cv_status::timeout && seen == out_->out.size()) return std::nullopt;
  }
}

std::optional<std::string> Daemon::waitForStderr(std::string_view text, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  std::size_t seen = 0;
  std::unique_lock lk(out_->mu);
  for (;;) {
    for (; seen < out_->err.size(); ++seen) {
      if (out_->err[seen].find(text) != std::string::npos) return out_->err[seen];
    }
    if (out_->openStreams == 0) return std::nullopt;
    if (out_->cv.wait_until(lk, until) == std::cv_status::timeout && seen == out_->err.size()) return std::nullopt;
  }
}

void Daemon::signal(int sig) {
  // Does nothing once the child has been reaped, so a reused pid is never signalled.
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

// Polls every 20 ms. After the exit, it waits up to 2 s for the readers to store the last output.
std::optional<int> Daemon::waitExit(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
  // Let the readers drain what the process wrote last.
  std::unique_lock lk(out_->mu);
  out_->cv.wait_until(lk, std::chrono::steady_clock::now() + 2s, [&] { return out_->openStreams == 0; });
  return status_;
}

// stderr comes first, then stdout, each line ending in a newline.
std::string Daemon::transcript() const {
  std::string s = "--- stderr ---\n";
  for (const auto& l : stderrLines()) s += l + "\n";
  s += "--- stdout ---\n";
  for (const auto& l : stdoutLines()) s += l + "\n";
  return s;
}

}  // namespace tallow::e2e
