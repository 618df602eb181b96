#include "shell/modules/module_answer.hpp"

#include <exception>
#include <memory>

#include <fmt/format.h>

namespace zeva::shell {
namespace {

IpcAnswer run_caught(const std::string& command, const std::function<IpcAnswer()>& work) {
  try {
    return work();
  } catch (const std::exception& e) {
    return IpcAnswer::err(fmt::format("command {} failed: {}", command, e.what()));
  } catch (...) {
    return IpcAnswer::err(fmt::format("command {} failed", command));
  }
}

// One long job of a page, queued on the heavy workers; asks its page's budget each time it comes to
// a worker.
struct LongWork : std::enable_shared_from_this<LongWork> {
  AppHandle app;
  Responder responder;
  std::string command;
  size_t bytes = 0;
  std::function<IpcAnswer()> work;
  std::weak_ptr<AnswerBudget> budget;

  void queue() { (void)app.runtime().spawn_heavy([self = shared_from_this()] { self->start(); }); }
  void start() {
    auto b = budget.lock();
    if (!b) return;  // the document is gone, and its work with it
    if (!b->admit(bytes, [self = shared_from_this()] { self->queue(); })) return;
    responder.answer(run_caught(command, work));
    b->done(bytes);
  }
};

}  // namespace

void answer_from_work(const AppHandle& app, const Responder& responder, std::string command,
                      std::optional<size_t> answer_bytes, std::function<IpcAnswer()> work) {
  std::weak_ptr<AnswerBudget> budget = responder.budget();
  const bool small = answer_bytes && *answer_bytes <= kSmallAnswerBytes;
  if (small || budget.expired()) {  // small work, or a caller without a page (the program's own calls)
    auto run = [responder, command = std::move(command), work = std::move(work)] {
      responder.answer(run_caught(command, work));
    };
    if (small) (void)app.runtime().spawn_blocking(std::move(run));
    else (void)app.runtime().spawn_heavy(std::move(run));
    return;
  }
  auto job = std::make_shared<LongWork>();
  job->app = app;
  job->responder = responder;
  job->command = std::move(command);
  job->bytes = answer_bytes.value_or(0);
  job->work = std::move(work);
  job->budget = std::move(budget);
  job->queue();
}

}  // namespace zeva::shell
