#include "core/clock.hpp"

namespace zeva {

std::shared_ptr<Clock> Clock::real() {
  static std::shared_ptr<Clock> c = std::make_shared<RealClock>();
  return c;
}

bool RealClock::sleep_for(std::chrono::nanoseconds d, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  return !cv.wait_for(lk, stop, d, [] { return false; }) && !stop.stop_requested();
}

ManualClock::ManualClock(SystemTime start, bool auto_advance) : system_(start), auto_advance_(auto_advance) {}

SystemTime ManualClock::now_system() const {
  std::lock_guard lk(mu_);
  return system_;
}

SteadyTime ManualClock::now_steady() const {
  std::lock_guard lk(mu_);
  return SteadyTime{} + std::chrono::duration_cast<SteadyTime::duration>(elapsed_);
}

bool ManualClock::sleep_for(std::chrono::nanoseconds d, std::stop_token stop) {
  std::unique_lock lk(mu_);
  if (auto_advance_) {
    if (stop.stop_requested()) return false;
    elapsed_ += d;
    system_ += std::chrono::duration_cast<SystemTime::duration>(d);
    cv_.notify_all();
    return true;
  }
  if (stop.stop_requested()) return false;
  const auto deadline = elapsed_ + d;
  // A sleeper stops counting the moment its stop is requested, in the requesting thread, not when
  // it is next scheduled: a test that waits for "one sleeper" must not see one that was told to go.
  // For the same reason a stop that came first wins over a deadline that passed before the sleeper
  // ran again.
  bool gone = false;   // no longer counted in sleepers_
  bool woken = false;  // by the stop request
  ++sleepers_;
  cv_.notify_all();
  lk.unlock();
  {
    // Registered without the lock held: a stop already requested runs the callback right here.
    std::stop_callback wake(stop, [&] {
      std::lock_guard g(mu_);
      if (!gone) {
        gone = woken = true;
        --sleepers_;
      }
      cv_.notify_all();
    });
    lk.lock();
    cv_.wait(lk, [&] { return woken || elapsed_ >= deadline; });
    if (!gone) {
      gone = true;
      --sleepers_;
    }
    lk.unlock();  // before ~stop_callback, which waits for a running callback that needs the lock
  }
  return !woken;
}

void ManualClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard lk(mu_);
  elapsed_ += d;
  system_ += std::chrono::duration_cast<SystemTime::duration>(d);
  cv_.notify_all();
}

void ManualClock::set_system(SystemTime t) {
  std::lock_guard lk(mu_);
  system_ = t;
}

int ManualClock::sleepers() const {
  std::lock_guard lk(mu_);
  return sleepers_;
}

}  // namespace zeva
