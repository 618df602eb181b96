/*
 * Carries page commands to the desktop by two routes. Clipboard and shortcut commands run on the
 * window runtime through on_ui, and the result it returns becomes the answer. Notification
 * commands that need the bus are checked first and then spawned as a task, which answers later
 * through its own copy of the responder. The shortcut and notification modules each guard their
 * table with their own mutex, which is not held during a call into the window runtime or the
 * notification sender.
 */
#include "shell/modules/desktop_modules.hpp"

#include <fmt/format.h>

#include "shell/app_core.hpp"
#include "shell/modules/image_io.hpp"
#include "shell/modules/module_answer.hpp"
#include "shell/modules/resources.hpp"

namespace zeva::shell {
namespace {

// A bytes body has no fields to read; as null it fails the is_object() tests below and each
// command falls back to its default for a missing field.
Json body_json(const ModuleCall& call) { return call.body.is_bytes ? Json(nullptr) : call.body.json; }

}  // namespace

// ---------------------------------------------------------------- clipboard

bool ClipboardModule::handle(ModuleCall& call) {
  ArgReader a(call.key, call.body);
  auto core = call.app.core();
  const std::string& cmd = call.command;
  if (cmd == "write_text") {
    auto text = a.text("text");
    if (!text) return answer(call, unexpected(std::move(text).error())), true;
    answer(call, null_answer(on_ui<void>(core, [&](WindowRuntime& rt) { return rt.clipboard_write_text(*text); })));
  } else if (cmd == "read_text") {
    answer(call, json_answer(on_ui<std::string>(core, [](WindowRuntime& rt) { return rt.clipboard_read_text(); })));
  } else if (cmd == "write_html") {
    auto html = a.text("html");
    if (!html) return answer(call, unexpected(std::move(html).error())), true;
    auto alt = a.opt_text("altText");
    if (!alt) return answer(call, unexpected(std::move(alt).error())), true;
    // Only text reaches the clipboard. Without altText the HTML source itself is written, markup
    // included.
    std::string text = alt->value_or(*html);
    answer(call, null_answer(on_ui<void>(core, [&](WindowRuntime& rt) { return rt.clipboard_write_text(text); })));
  } else if (cmd == "write_image") {
    // The image is resolved before the UI thread is asked for anything, so a bad argument is
    // answered without touching the clipboard.
    auto img = a.with<RgbaImage>("image", [&](const Json& v) { return image_argument(call.app, call.caller.webview, v); });
    if (!img) return answer(call, unexpected(std::move(img).error())), true;
    answer(call, null_answer(on_ui<void>(core, [&](WindowRuntime& rt) { return rt.clipboard_write_image(*img); })));
  } else if (cmd == "read_image") {
    auto img = on_ui<RgbaImage>(core, [](WindowRuntime& rt) { return rt.clipboard_read_image(); });
    if (!img) return answer(call, unexpected(std::move(img).error())), true;
    auto* res = ResourcesModule::of(call.app);
    if (!res) return answer(call, fail("read_image: the resources module is not registered")), true;
    // The lambda gives TRY a function that returns a Result, since handle() returns bool. The hold
    // is taken from the byte count while the image is still intact; only then is the image moved
    // into the shared resource. If the hold is refused, nothing is stored and its error is the
    // answer.
    auto rid = [&]() -> Result<uint32_t> {
      auto hold = TRY(res->hold(ResourcesModule::owner_of(call), img->rgba.size()));
      return res->add(std::move(hold), std::make_shared<RgbaImage>(std::move(img).value()));
    }();
    answer(call, json_answer(std::move(rid)));
  } else if (cmd == "clear") {
    answer(call, null_answer(on_ui<void>(core, [](WindowRuntime& rt) { return rt.clipboard_clear(); })));
  } else {
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- global shortcuts

Result<void> GlobalShortcutModule::add(ModuleCall& call, const std::string& accel, Channel handler) {
  {
    // This scope ends the lock before on_ui is called, so the UI thread is not waited for with mu_
    // held.
    std::lock_guard lk(mu_);
    if (registered_.count(accel)) return fail(fmt::format("the shortcut {} is already registered", accel));
  }
  auto core = call.app.core();
  // The name enters registered_ only after the runtime has accepted the shortcut, so a refused one
  // is not reported as registered.
  TRY_VOID(on_ui<void>(core, [&](WindowRuntime& rt) {
    // The callback runs after this call has returned, so it keeps its own copies of the channel
    // and the accelerator.
    return rt.register_shortcut(accel, [handler, accel](bool pressed) {
      Json ev = Json::object();
      ev["shortcut"] = accel;
      // The id is the same for all shortcuts; a page that uses one channel for several tells them
      // apart by the shortcut text.
      ev["id"] = 0;
      ev["state"] = pressed ? "Pressed" : "Released";
      handler.send(std::move(ev));
    });
  }));
  std::lock_guard lk(mu_);
  registered_.insert(accel);
  return {};
}

bool GlobalShortcutModule::handle(ModuleCall& call) {
  ArgReader a(call.key, call.body);
  auto core = call.app.core();
  const std::string& cmd = call.command;
  if (cmd == "register" || cmd == "register_all") {
    auto list = a.text_list("shortcuts");
    if (!list) return answer(call, unexpected(std::move(list).error())), true;
    auto ch = a.channel("handler");
    if (!ch) return answer(call, unexpected(std::move(ch).error())), true;
    Channel handler = call.app.channel(call.caller.webview, *ch);
    // The list is worked through in order and the first failure ends it with an error. Shortcuts
    // added before that point stay registered: if the second of three fails, the first is active
    // and the third was not tried.
    for (const auto& accel : *list) {
      if (auto r = add(call, accel, handler); !r) return answer(call, unexpected(std::move(r).error())), true;
    }
    answer(call, Json(nullptr));
  } else if (cmd == "unregister" || cmd == "unregister_all") {
    std::vector<std::string> list;
    if (cmd == "unregister") {
      auto l = a.text_list("shortcuts");
      if (!l) return answer(call, unexpected(std::move(l).error())), true;
      list = std::move(l).value();
    } else {
      // registered() returns a copy, which the loop below needs because it erases from the set as
      // it goes.
      list = registered();
    }
    // The runtime's result is dropped and the name is erased either way, so unregistering an
    // unknown shortcut also answers null.
    for (const auto& accel : list) {
      (void)on_ui<void>(core, [&](WindowRuntime& rt) { return rt.unregister_shortcut(accel); });
      std::lock_guard lk(mu_);
      registered_.erase(accel);
    }
    answer(call, Json(nullptr));
  } else if (cmd == "is_registered") {
    auto s = a.text("shortcut");
    if (!s) return answer(call, unexpected(std::move(s).error())), true;
    std::lock_guard lk(mu_);
    answer(call, Json(registered_.count(*s) > 0));
  } else {
    return false;
  }
  return true;
}

std::vector<std::string> GlobalShortcutModule::registered() const {
  std::lock_guard lk(mu_);
  return {registered_.begin(), registered_.end()};
}

// Uses the runtime directly instead of through on_ui, and ignores failures so that one shortcut
// cannot keep the rest from being released.
void GlobalShortcutModule::stop(const AppHandle& app) {
  for (const auto& accel : registered()) (void)app.core()->rt->unregister_shortcut(accel);
}

// ---------------------------------------------------------------- notifications

Result<void> NotificationModule::start(const AppHandle& app) {
  // A sender given to the constructor is kept; the session bus is used only when there is none.
  if (!sender_) sender_ = session_bus_notifications(app.package().name);
  return {};
}

bool NotificationModule::handle(ModuleCall& call) {
  ArgReader a(call.key, call.body);
  const std::string& cmd = call.command;
  if (cmd == "is_permission_granted") {
    answer(call, Json(true));
  } else if (cmd == "request_permission" || cmd == "permission_state") {
    answer(call, Json("granted"));
  } else if (cmd == "check_permissions") {
    answer(call, Json{{"display", "granted"}});
  } else if (cmd == "register_action_types" || cmd == "register_listener") {
    answer(call, Json(nullptr));
  } else if (cmd == "get_pending") {
    answer(call, Json::array());
  } else if (cmd == "list_channels" || cmd == "create_channel" || cmd == "delete_channel") {
    answer(call, fail(fmt::format("notification {}: notification channels are not available on Linux", cmd)));
  } else if (cmd == "get_active") {
    std::lock_guard lk(mu_);
    Json out = Json::array();
    // These are the keys of active_, that is the page's own ids where it gave them, not
    // necessarily the service's.
    for (const auto& [id, _] : active_) out.push_back(Json{{"id", id}});
    answer(call, std::move(out));
  } else if (cmd == "notify" || cmd == "show" || cmd == "batch" || cmd == "cancel" || cmd == "remove_active") {
    // The bus is slow or absent at times: never on the UI thread.
    std::vector<Json> items;
    std::vector<uint32_t> closing;
    Json body = body_json(call);
    if (cmd == "notify" || cmd == "show") {
      Json opts = body.is_object() ? body.value("options", Json(nullptr)) : Json(nullptr);
      if (!opts.is_object()) return answer(call, fail(a.frame("options", "invalid type: " + json_describe(opts) + ", expected struct NotificationData"))), true;
      items.push_back(std::move(opts));
    } else if (cmd == "batch") {
      Json list = body.is_object() ? body.value("notifications", Json(nullptr)) : Json(nullptr);
      if (!list.is_array()) return answer(call, fail(a.frame("notifications", "invalid type: " + json_describe(list) + ", expected a sequence"))), true;
      for (auto& n : list) items.push_back(n);
    } else {
      // Unlike batch, a missing list counts as empty here: cancel then closes nothing, while
      // remove_active closes all known notifications.
      Json list = body.is_object() ? body.value("notifications", Json::array()) : Json::array();
      if (!list.is_array()) return answer(call, fail(a.frame("notifications", "invalid type: " + json_describe(list) + ", expected a sequence"))), true;
      for (const auto& n : list) {
        // Bare ids and objects are both accepted: [7, {"id": 8}] gives 7 and 8. The conditional
        // yields a temporary, whose life the const reference extends to the end of the iteration.
        const Json& idv = n.is_object() ? n.value("id", Json(nullptr)) : n;
        auto id = jsonread::u32(idv);
        if (!id) return answer(call, fail(a.frame("notifications", id.error()))), true;
        closing.push_back(*id);
      }
      if (cmd == "remove_active" && list.empty()) {
        std::lock_guard lk(mu_);
        for (const auto& [id, _] : active_) closing.push_back(id);
      }
    }
    // The task outlives this call, so it takes its own share of the sender and a copy of the
    // responder. It also reaches mu_ and active_ through this, so the module must live until the
    // task is done.
    auto sender = sender_;
    Responder responder = call.responder;
    const bool answer_id = cmd == "show";
    call.app.runtime().spawn([this, sender, items = std::move(items), closing = std::move(closing), responder,
                              answer_id]() mutable {
      Json last = nullptr;
      // Items are read and sent one by one. The first bad or refused item answers the error and
      // ends the task; those already sent stay on the desktop and in active_.
      for (const auto& n : items) {
        RecordReader r(n, "NotificationData", {"id", "title", "body", "icon"});
        auto title = r.optional<std::string>("title", jsonread::text);
        auto body = r.optional<std::string>("body", jsonread::text);
        auto icon = r.optional<std::string>("icon", jsonread::text);
        auto page_id = r.optional<uint32_t>("id", jsonread::u32);
        if (!title || !body || !icon || !page_id) {
          responder.answer(IpcAnswer::err("invalid notification: " +
                                          (!title ? title.error() : !body ? body.error() : !icon ? icon.error() : page_id.error())));
          return;
        }
        // Zero asks the service for a new notification. If page id 5 was shown before as service
        // id 42, showing 5 again passes 42 and replaces it in place.
        uint32_t replaces = 0;
        if (*page_id) {
          std::lock_guard lk(mu_);
          if (auto it = active_.find(**page_id); it != active_.end()) replaces = it->second;
        }
        auto id = sender->notify(title->value_or(""), body->value_or(""), icon->value_or(""), replaces);
        if (!id) {
          responder.answer(IpcAnswer::err(id.error()));
          return;
        }
        std::lock_guard lk(mu_);
        // Without a page id the service's id serves as its own key: service id 43 is stored as 43
        // to 43, and show answers 43. With page id 5 it is stored as 5 to 43, and show answers 5.
        active_[page_id->value_or(*id)] = *id;
        last = page_id->value_or(*id);
      }
      for (uint32_t pid : closing) {
        // An id that active_ does not know is passed on as a service id. A known one is translated
        // and forgotten under the lock, before the slow bus call.
        uint32_t sid = pid;
        {
          std::lock_guard lk(mu_);
          if (auto it = active_.find(pid); it != active_.end()) {
            sid = it->second;
            active_.erase(it);
          }
        }
        if (auto r = sender->close(sid); !r) {
          responder.answer(IpcAnswer::err(r.error()));
          return;
        }
      }
      // Reached only when all items and closings succeeded; the error paths above return first, so
      // the page gets a single answer.
      responder.answer(IpcAnswer::ok(answer_id ? last : Json(nullptr)));
    });
  } else {
    return false;
  }
  return true;
}

}  // namespace zeva::shell
