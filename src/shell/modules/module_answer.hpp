// Small helpers shared by the modules' command handlers: a command's outcome as the page's answer.
#pragma once

#include <exception>
#include <functional>
#include <utility>

#include <fmt/format.h>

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

// Runs `work` as heavy work (off the UI thread, on the few heavy workers; the rest waits its turn) and
// answers the call with what it makes. Work dropped before it ran answers as ended.
inline void answer_from_heavy_work(ModuleCall& call, std::function<IpcAnswer()> work) {
  (void)call.app.runtime().spawn_heavy([responder = call.responder, cmd = call.command, work = std::move(work)] {
    try {
      responder.answer(work());
    } catch (const std::exception& e) {
      responder.answer(IpcAnswer::err(fmt::format("command {} failed: {}", cmd, e.what())));
    }
  });
}

}  // namespace zeva::shell
