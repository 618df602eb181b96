#include "core/clock_condition.hpp"

namespace zeva {

void ClockCondition::wait_until(std::unique_lock<std::mutex>& lk, Clock& clock, SteadyTime deadline) {
  std::stop_token woken;
  {
    // The caller holds its mutex and has checked its condition, so an earlier notification is spent:
    // a used source is replaced. Whoever changes the condition takes that mutex first and notifies
    // after, so the notification lands on the source taken here; a stop request is sticky, so one
    // made before the sleep below starts still ends it at once.
    std::lock_guard g(mu_);
    if (wake_.stop_requested()) wake_ = std::stop_source();
    woken = wake_.get_token();
  }
  const auto now = clock.now_steady();
  lk.unlock();
  if (deadline > now) clock.sleep_for(deadline - now, woken);
  lk.lock();
}

void ClockCondition::notify_all() {
  std::lock_guard g(mu_);
  wake_.request_stop();
}

}  // namespace zeva
