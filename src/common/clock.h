/*
 * Gives code an abstract source of the current time. SystemClock reads the system clock through
 * one shared instance. ManualClock keeps a tick count in an atomic, so a test thread can move time
 * while other threads read it.
 */
#pragma once
// An injectable clock: production code reads SystemClock, tests drive a ManualClock.
#include <atomic>
#include <chrono>

namespace tallow {

class Clock {
 public:
  using time_point = std::chrono::system_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point now() const = 0;
};

class SystemClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::system_clock::now(); }
  static const SystemClock& instance() {
    static const SystemClock c;
    return c;
  }
};

class ManualClock final : public Clock {
 public:
  explicit ManualClock(time_point start = time_point{std::chrono::seconds(1'700'000'000)}) : t_(start.time_since_epoch().count()) {}
  time_point now() const override { return time_point{time_point::duration{t_.load()}}; }
  void advance(std::chrono::nanoseconds d) {
    t_ += std::chrono::duration_cast<time_point::duration>(d).count();
  }
  void set(time_point t) { t_ = t.time_since_epoch().count(); }

 private:
  // Holds the raw tick count of system_clock's duration; advance truncates finer steps to that
  // unit.
  std::atomic<time_point::rep> t_;
};

}  // namespace tallow
