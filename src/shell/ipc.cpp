/*
 * Lets a call be answered once and limits how many answer bytes a page may have outstanding.
 * Copies of a Responder share one State, whose mutex picks the first answer. Work reserves room
 * with admit() and gives it back with done(), while a hold gives back its bytes when its last copy
 * goes; both end in release(), which runs the kept retries.
 */
#include "shell/ipc.hpp"

#include <mutex>

namespace zeva::shell {

struct Responder::State {
  std::mutex mu;
  Sink sink;
  std::weak_ptr<AnswerBudget> budget;
  bool done = false;
  ~State() {
    // Every copy is gone and nobody answered: the page must not wait forever.
    if (!done && sink) sink(IpcAnswer::err("the command ended without an answer"));
  }
};

Responder::Responder(Sink sink, std::weak_ptr<AnswerBudget> budget) : state_(std::make_shared<State>()) {
  state_->sink = std::move(sink);
  state_->budget = std::move(budget);
}

std::weak_ptr<AnswerBudget> Responder::budget() const { return state_ ? state_->budget : std::weak_ptr<AnswerBudget>(); }

bool Responder::answer(IpcAnswer a) const {
  if (!state_) return false;
  Sink sink;
  {
    std::lock_guard lk(state_->mu);
    if (state_->done) return false;
    state_->done = true;
    sink = std::move(state_->sink);
  }
  // Called after the mutex is let go, so a sink may use this responder again without deadlock.
  if (sink) sink(std::move(a));
  return true;
}

bool Responder::answered() const {
  if (!state_) return false;
  std::lock_guard lk(state_->mu);
  return state_->done;
}

void Responder::abandon() const {
  if (!state_) return;
  std::lock_guard lk(state_->mu);
  // Also keeps ~State from sending its error.
  state_->done = true;
  state_->sink = nullptr;
}

std::shared_ptr<void> AnswerBudget::hold(const std::shared_ptr<AnswerBudget>& budget, size_t bytes) {
  if (!budget) return nullptr;
  {
    std::lock_guard lk(budget->mu_);
    budget->held_ += bytes;
  }
  // The pointer is null, yet its deleter still runs with the last copy.
  return std::shared_ptr<void>(nullptr, [budget, bytes](void*) { budget->release(bytes, 0); });
}

bool AnswerBudget::admit(size_t bytes, std::function<void()> retry) {
  std::unique_lock lk(mu_);
  const size_t in_flight = held_ + reserved_;
  // With max_ 100 and 70 in flight, 30 bytes start and 31 wait. Holds can exceed max_, so
  // in_flight is compared first to keep the subtraction from wrapping.
  if (!closed_ && (in_flight == 0 || (in_flight <= max_ && bytes <= max_ - in_flight))) {
    reserved_ += bytes;
    return true;
  }
  if (!closed_) {
    waiting_.push_back(std::move(retry));
    return false;
  }
  lk.unlock();
  retry = nullptr;  // outside the lock: dropping the work may answer its page
  return false;
}

void AnswerBudget::done(size_t bytes) { release(0, bytes); }

void AnswerBudget::release(size_t held, size_t reserved) {
  std::deque<std::function<void()>> retry;
  {
    std::lock_guard lk(mu_);
    held_ -= held;
    reserved_ -= reserved;
    // Emptied before the retries run, so one that calls admit() again joins a fresh queue.
    if (!closed_) retry.swap(waiting_);
  }
  // Each asks again where it waits its turn; what still finds no room is kept again.
  for (auto& r : retry) r();
}

void AnswerBudget::close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    dropped.swap(waiting_);
  }
  dropped.clear();
}

size_t AnswerBudget::held_bytes() const {
  std::lock_guard lk(mu_);
  return held_;
}

size_t AnswerBudget::waiting() const {
  std::lock_guard lk(mu_);
  return waiting_.size();
}

}  // namespace zeva::shell
