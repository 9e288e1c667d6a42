#pragma once
// Helpers for tests that talk to Redis: the test server's URL, unique key material so that
// tests never see each other's data, captured log lines, and a fake server that stops
// answering.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"

namespace tallow::testing {

// The Redis under test. Missing configuration is a failure, never a skip.
inline std::string redisUrl() {
  const char* u = std::getenv("TALLOW_TEST_REDIS_URL");
  if (u == nullptr || *u == '\0') {
    ADD_FAILURE() << "TALLOW_TEST_REDIS_URL is not set";
    return {};
  }
  return u;
}

inline std::string uniqueToken() {
  static std::mt19937_64 rng{std::random_device{}()};
  static std::mutex mu;
  std::lock_guard lk(mu);
  return std::to_string(rng());
}

class LogCapture {
 public:
  LogCapture() {
    log::setupLogging("debug");
    log::setSinkForTesting([this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.push_back(nlohmann::json::parse(line));
    });
  }
  ~LogCapture() { log::setSinkForTesting(nullptr); }
  std::vector<nlohmann::json> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  std::vector<nlohmann::json> withMsg(std::string_view msg) {
    std::vector<nlohmann::json> out;
    for (auto& l : lines())
      if (l["msg"] == msg) out.push_back(l);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<nlohmann::json> lines_;
};

// A port on which nothing listens: connections are refused at once.
inline int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Accepts connections, answers the first `answered` commands with +PONG (or +OK) and then
// swallows everything without a reply: a Redis that went away without closing sockets.
class StallingRedis {
 public:
  explicit StallingRedis(int answered) : answered_(answered) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~StallingRedis() {
    stop_ = true;
    thread_.join();
    for (int fd : conns_) ::close(fd);
    ::close(lfd_);
  }
  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_) + "/0"; }
  int accepted() const { return accepted_.load(); }

 private:
  void loop() {
    while (!stop_) {
      std::vector<pollfd> fds{{lfd_, POLLIN, 0}};
      for (int fd : conns_) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 10) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        int c = ::accept(lfd_, nullptr, nullptr);
        if (c >= 0) {
          conns_.push_back(c);
          ++accepted_;
        }
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        char buf[4096];
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0 && answered_ > 0) {
          --answered_;
          (void)!::write(fds[i].fd, "+PONG\r\n", 7);
        }
      }
    }
  }

  int answered_;
  int lfd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::vector<int> conns_;
  std::thread thread_;
};

}  // namespace tallow::testing
