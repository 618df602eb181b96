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
  const auto deadline = elapsed_ + d;
  ++sleepers_;
  cv_.notify_all();
  bool reached = cv_.wait(lk, stop, [&] { return elapsed_ >= deadline; });
  --sleepers_;
  return reached;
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
