/*
 * Answers the page's exit or restart call, then asks the application to end or start again.
 */
#include "shell/modules/process.hpp"

#include "core/log.hpp"

namespace zeva::shell {

bool ProcessModule::handle(ModuleCall& call) {
  if (call.command != "exit" && call.command != "restart") return false;
  ArgReader a(call.key, call.body);
  int code = 0;
  if (call.command == "exit") {
    // A missing or null code means 0.
    const bool has_code = !call.body.is_bytes && call.body.json.is_object() && call.body.json.contains("code") &&
                          !call.body.json["code"].is_null();
    if (has_code) {
      // A code that does not read as a 32-bit integer is answered as an error, and the program
      // keeps running.
      auto c = a.with<int32_t>("code", jsonread::i32);
      if (!c) {
        call.responder.answer(IpcAnswer::err(std::move(c).error()));
        return true;
      }
      code = *c;
    }
  }
  // Must come before exit or restart, so that the answer is already queued when the loop is told
  // to end.
  call.responder.answer(IpcAnswer::ok(nullptr));
  logf(Level::Info, "zeva_crm_lib::shell", "[ZEVA Desktop] the page asked to {}", call.command == "exit" ? "exit" : "restart");
  // The loop ends after the work queued before this, the answer included.
  if (call.command == "restart") call.app.restart(); else call.app.exit(code);
  return true;
}

}  // namespace zeva::shell
