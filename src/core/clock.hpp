// Time for the whole program comes from a Clock, so that tests of long deadlines (18 s reveal, 15 s
// offline watch, 300 s housekeeping) run in milliseconds with a ManualClock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>

namespace zeva {

using SystemTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;
using Millis = std::chrono::milliseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SystemTime now_system() const = 0;
  virtual SteadyTime now_steady() const = 0;
  // Sleeps for d, or until stop is requested. Returns false when woken by a stop request.
  virtual bool sleep_for(std::chrono::nanoseconds d, std::stop_token stop = {}) = 0;

  // The real clock, shared by the program.
  static std::shared_ptr<Clock> real();
};

class RealClock final : public Clock {
 public:
  SystemTime now_system() const override { return std::chrono::system_clock::now(); }
  SteadyTime now_steady() const override { return std::chrono::steady_clock::now(); }
  bool sleep_for(std::chrono::nanoseconds d, std::stop_token stop = {}) override;
};

// A clock that moves only when told. Sleepers wake when advance() carries the time past their
// deadline (or on a stop request). With auto_advance, a sleep moves the time itself and returns at
// once, for code that sleeps in a loop.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(SystemTime start = SystemTime{} + std::chrono::hours(24 * 365 * 56), bool auto_advance = false);
  SystemTime now_system() const override;
  SteadyTime now_steady() const override;
  bool sleep_for(std::chrono::nanoseconds d, std::stop_token stop = {}) override;

  void advance(std::chrono::nanoseconds d);
  void set_system(SystemTime t);
  // How many threads sleep on this clock now (lets a test wait until a watcher is parked).
  int sleepers() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  SystemTime system_;
  std::chrono::nanoseconds elapsed_{0};
  bool auto_advance_;
  int sleepers_ = 0;
};

}  // namespace zeva
