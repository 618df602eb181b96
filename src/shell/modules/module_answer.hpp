// Small helpers shared by the modules' command handlers: a command's outcome as the page's answer.
#pragma once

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

}  // namespace zeva::shell
