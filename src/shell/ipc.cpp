#include "shell/ipc.hpp"

#include <mutex>

namespace zeva::shell {

struct Responder::State {
  std::mutex mu;
  Sink sink;
  bool done = false;
  ~State() {
    // Every copy is gone and nobody answered: the page must not wait forever.
    if (!done && sink) sink(IpcAnswer::err("the command ended without an answer"));
  }
};

Responder::Responder(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

bool Responder::answer(IpcAnswer a) const {
  if (!state_) return false;
  Sink sink;
  {
    std::lock_guard lk(state_->mu);
    if (state_->done) return false;
    state_->done = true;
    sink = std::move(state_->sink);
  }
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
  state_->done = true;
  state_->sink = nullptr;
}

}  // namespace zeva::shell
