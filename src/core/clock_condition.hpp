// A condition variable whose timed wait runs on the program's Clock, so that a sampler or watcher that
// sleeps until a deadline wakes at once in tests when a ManualClock is advanced past it, and at once
// when another thread notifies.
#pragma once

#include <mutex>
#include <stop_token>

#include "core/clock.hpp"

namespace zeva {

class ClockCondition {
 public:
  // Called with `lk` held: releases it, sleeps on `clock` until `deadline` or until notify_all(), and
  // takes it again before returning. Like any condition variable it may wake early: the caller checks
  // its own condition again. A notify_all() made after the caller took `lk`, even one that lands
  // before this call sleeps, is never lost. Any number of threads may wait at once.
  void wait_until(std::unique_lock<std::mutex>& lk, Clock& clock, SteadyTime deadline);

  // Wakes every waiter now. May be called with or without the waiters' mutex held.
  void notify_all();

 private:
  std::mutex mu_;
  std::stop_source wake_;  // notify_all() requests stop on it; a wait after that starts a fresh one
};

}  // namespace zeva
