/*
 * Turns the page's options into dialog records and has the window runtime show them on the UI
 * thread. Showing and choosing are separate steps: on_ui reports only whether the dialog could be
 * shown, and the choice arrives later in a callback. For page calls that callback holds a copied
 * responder and gives the answer, so handle() itself answers only when reading or showing fails.
 * ask_for_files() instead blocks its calling thread until the choice is there.
 */
#include "shell/modules/dialog.hpp"

#include <future>

#include <fmt/format.h>

#include "shell/app_core.hpp"
#include "shell/modules/module_answer.hpp"

namespace zeva::shell {
namespace {

// Null means no filters. One malformed entry fails the whole list, so no partial set of filters
// reaches a dialog.
Result<std::vector<FileFilter>> read_filters(const Json& v) {
  std::vector<FileFilter> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return fail("invalid type: " + json_describe(v) + ", expected a sequence");
  for (const auto& f : v) {
    RecordReader r(f, "DialogFilter", {"name", "extensions"});
    TRY_VOID(r.check());
    FileFilter ff;
    ff.name = TRY(r.text("name"));
    ff.extensions = TRY(r.required<std::vector<std::string>>("extensions", jsonread::text_list));
    out.push_back(std::move(ff));
  }
  return out;
}

Result<FileDialog> read_file_dialog(const Json& v, bool save) {
  FileDialog d;
  d.save = save;
  if (v.is_null()) return d;
  RecordReader r(v, save ? "SaveDialogOptions" : "OpenDialogOptions",
                 {"title", "defaultPath", "directory", "multiple", "filters"});
  TRY_VOID(r.check());
  d.title = TRY(r.optional<std::string>("title", jsonread::text)).value_or("");
  d.default_path = TRY(r.optional<std::string>("defaultPath", jsonread::text)).value_or("");
  // A save dialog keeps FileDialog's own defaults for these two, even when the options carry them.
  if (!save) {
    d.directory = TRY(r.optional<bool>("directory", jsonread::boolean)).value_or(false);
    d.multiple = TRY(r.optional<bool>("multiple", jsonread::boolean)).value_or(false);
  }
  if (const Json* f = r.find("filters")) d.filters = TRY(read_filters(*f));
  return d;
}

Result<MessageDialog> read_message(const ArgReader& a) {
  MessageDialog d;
  d.message = TRY(a.text("message"));
  d.title = TRY(a.opt_text("title")).value_or("");
  d.kind = TRY(a.opt_text("kind")).value_or("info");
  // The kind is checked here so that the runtime sees only these three values; a missing one has
  // already become "info".
  if (d.kind != "info" && d.kind != "warning" && d.kind != "error")
    return fail(a.frame("kind", fmt::format("unknown variant `{}`, expected one of `info`, `warning`, `error`", d.kind)));
  auto buttons = TRY(a.opt_text_list("buttons"));
  auto ok = TRY(a.opt_text("okLabel"));
  auto cancel = TRY(a.opt_text("cancelLabel"));
  // A non-empty buttons list wins over both labels; an empty one counts as absent. okLabel "Keep"
  // with cancelLabel "Back" gives the buttons Keep and Back, and no labels at all give a single
  // Ok.
  if (buttons && !buttons->empty()) {
    d.buttons = *buttons;
  } else {
    d.buttons = {ok.value_or("Ok")};
    if (cancel) d.buttons.push_back(*cancel);
  }
  return d;
}

}  // namespace

Result<void> show_message(const AppHandle& app, MessageDialog d, std::function<void(std::string)> done) {
  auto core = app.core();
  return on_ui<void>(core, [&](WindowRuntime& rt) {
    // Calling an empty std::function throws, so a caller that gave no callback gets one that does
    // nothing.
    return rt.show_message_dialog(d, done ? std::move(done) : [](std::string) {});
  });
}

Result<std::optional<std::vector<std::string>>> ask_for_files(const AppHandle& app, FileDialog d) {
  // Waiting here on the UI thread would block the very thread that has to show the dialog and
  // deliver the choice.
  if (app.on_ui_thread()) return fail("a file dialog cannot be awaited on the UI thread");
  auto prom = std::make_shared<std::promise<std::optional<std::vector<std::string>>>>();
  auto fut = prom->get_future();
  TRY_VOID(on_ui<void>(app.core(), [&](WindowRuntime& rt) {
    return rt.show_file_dialog(d, [prom](std::optional<std::vector<std::string>> r) { prom->set_value(std::move(r)); });
  }));
  try {
    return fut.get();
  } catch (const std::future_error&) {
    return fail("the event loop has ended");
  }
}

bool DialogModule::handle(ModuleCall& call) {
  ArgReader a(call.key, call.body);
  if (call.command == "message") {
    auto d = read_message(a);
    if (!d) return answer(call, unexpected(std::move(d).error())), true;
    Responder responder = call.responder;
    auto shown = show_message(call.app, std::move(*d), [responder](std::string label) mutable {
      responder.answer(IpcAnswer::ok(Json(label)));
    });
    // When the box was not shown, no choice will come, so the error is answered here.
    if (!shown) answer(call, unexpected(std::move(shown).error()));
    return true;
  }
  if (call.command != "open" && call.command != "save") return false;
  const bool save = call.command == "save";
  Json options = nullptr;
  // A bytes body or a body without options leaves null, which opens a dialog with default
  // settings.
  if (!call.body.is_bytes && call.body.json.is_object()) options = call.body.json.value("options", Json(nullptr));
  auto d = read_file_dialog(options, save);
  if (!d) return answer(call, unexpected(a.frame("options", d.error()))), true;
  Responder responder = call.responder;
  // Copied out because the callback runs after d is gone.
  const bool multiple = d->multiple;
  auto shown = on_ui<void>(call.app.core(), [&](WindowRuntime& rt) {
    return rt.show_file_dialog(*d, [responder, multiple](std::optional<std::vector<std::string>> r) mutable {
      // Cancelling and choosing nothing look the same to the page: both are null.
      if (!r || r->empty()) {
        responder.answer(IpcAnswer::ok(Json(nullptr)));
      } else if (multiple) {
        // With multiple set, even a single choice comes as a list: ["/tmp/a"], where a plain open
        // answers "/tmp/a".
        responder.answer(IpcAnswer::ok(Json(*r)));
      } else {
        responder.answer(IpcAnswer::ok(Json(r->front())));
      }
    });
  });
  if (!shown) answer(call, unexpected(std::move(shown).error()));
  return true;
}

}  // namespace zeva::shell
