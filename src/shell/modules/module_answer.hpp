// Small helpers shared by the modules' command handlers: a command's outcome as the page's answer.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "shell/app.hpp"

namespace zeva::shell {

inline Result<Json> null_answer(Result<void> r) {
  if (!r) return unexpected(std::move(r).error());
  return Json(nullptr);
}

template <class T>
Result<Json> json_answer(Result<T> r) {
  if (!r) return unexpected(std::move(r).error());
  return Json(std::move(r).value());
}

inline void answer(ModuleCall& call, Result<Json> r) {
  call.responder.answer(r ? IpcAnswer::ok(std::move(r).value()) : IpcAnswer::err(std::move(r).error()));
}

// An answer of at most this many bytes is small work: a file this size is read, or pixels this many
// are copied, in about a millisecond.
inline constexpr size_t kSmallAnswerBytes = 1u << 20;

// Runs `work` off the UI thread and answers the call with what it makes. `answer_bytes` is what the
// answer will hold when that is known before the work runs (a file's size, a picture's pixels);
// nullopt when only the work can tell (a decode). Small work runs at once on the blocking pool, so it
// never waits behind long work. Long work runs on the few heavy workers that every window shares,
// each job once its page's answer budget has room (AnswerBudget::admit); the rest waits its turn
// without holding a worker. Work of a document that is gone, or dropped at the program's end, is not
// run: the call is answered as ended.
void answer_from_work(const AppHandle& app, const Responder& responder, std::string command,
                      std::optional<size_t> answer_bytes, std::function<IpcAnswer()> work);

inline void answer_from_heavy_work(ModuleCall& call, std::function<IpcAnswer()> work,
                                   std::optional<size_t> answer_bytes = std::nullopt) {
  answer_from_work(call.app, call.responder, call.command, answer_bytes, std::move(work));
}

}  // namespace zeva::shell
