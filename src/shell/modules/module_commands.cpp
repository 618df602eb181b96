// Page commands of the store, window-state and updater modules.
#include <set>

#include <fmt/format.h>

#include "shell/app_core.hpp"
#include "shell/modules/fs_access.hpp"
#include "shell/modules/module_answer.hpp"
#include "shell/modules/store.hpp"
#include "shell/modules/updater.hpp"
#include "shell/modules/window_state.hpp"

namespace zeva::shell {
namespace {

// A store file the page names: a plain file name in the roaming data folder, held to the fs module's
// deny list like every file a page command touches (a store named "ffmpeg" would otherwise take the
// place of the folder where the program keeps the ffmpeg it runs).
Result<std::string> store_file_name(const AppCore& core, const std::string& path) {
  // Both separators are refused on any platform, and a NUL too, since a C file call would end the
  // name there.
  if (path.empty() || path == "." || path == ".." || path.find('/') != std::string::npos ||
      path.find('\\') != std::string::npos || path.find('\0') != std::string::npos)
    return fail(fmt::format("store path `{}` must be a file name without folders", fsaccess::shown(path)));
  // The scope allows the app data folder alone, and the fs module's denials are laid over it. The
  // verdict of judge() matters only as a refusal; the caller gets the bare name back, not a path.
  config::ScopeEntries app_data;
  app_data.allow.push_back(Json{{"path", "$APPDATA/**"}});
  PathScope scope = fsaccess::scope_with_fs_denials(*core.ctx.access, core.folders, app_data);
  (void)TRY(fsaccess::judge(path, core.folders.app_data, scope));
  return path;
}

}  // namespace

// load and get_store turn a file name into a number; the other commands turn that number back into
// the name and ask the app for the store on each call, so by_rid_ holds names and no stores.
Result<Json> StoreModule::run(const ModuleCall& call) {
  ArgReader a(call.key, call.body);
  const std::string& cmd = call.command;
  if (cmd == "load" || cmd == "get_store") {
    std::string file = TRY(store_file_name(*call.app.core(), TRY(a.text("path"))));
    // Scans by value, so a file has one number however often it is loaded. Call it with mu_ held.
    auto known = [&]() -> std::optional<uint32_t> {
      for (const auto& [rid, f] : by_rid_)
        if (f == file) return rid;
      return std::nullopt;
    };
    // Checked before the file is read: a store once read stays in memory.
    auto too_many = [&] { return fail(fmt::format("too many stores: a page may load at most {}", kMaxPageStores)); };
    {
      std::lock_guard lk(mu_);
      if (auto rid = known()) return Json(*rid);
      if (cmd == "load" && by_rid_.size() >= kMaxPageStores) return too_many();
    }
    // get_store does not open anything: a file without a number yet answers null.
    if (cmd == "get_store") return Json(nullptr);
    (void)TRY(call.app.store(file));
    // mu_ was free while the file was read, so both checks are made again. Two loads of the same
    // new file that overlap then get one number, and loads of different files cannot together pass
    // the cap.
    std::lock_guard lk(mu_);
    if (auto rid = known()) return Json(*rid);  // loaded meanwhile by another call
    if (by_rid_.size() >= kMaxPageStores) return too_many();
    by_rid_[next_] = file;
    return Json(next_++);
  }
  uint32_t rid = TRY(a.u32("rid"));
  std::string file;
  {
    std::lock_guard lk(mu_);
    auto it = by_rid_.find(rid);
    if (it == by_rid_.end()) return fail(fmt::format("resource id {} is invalid", rid));
    // The name is copied out so that mu_ is not held while the store is fetched or saved.
    file = it->second;
  }
  auto store = TRY(call.app.store(file));
  if (cmd == "set") {
    std::string key = TRY(a.text("key"));
    // A missing value is stored as null rather than refused.
    Json value = call.body.json.value("value", Json(nullptr));
    return null_answer(store->set_capped(key, std::move(value)));
  }
  if (cmd == "get") {
    auto v = store->get(TRY(a.text("key")));
    // The second element tells a stored null, [null, true], from a missing key, [null, false].
    return Json::array({v ? *v : Json(nullptr), v.has_value()});
  }
  if (cmd == "has") return Json(store->has(TRY(a.text("key"))));
  if (cmd == "delete") return Json(store->remove(TRY(a.text("key"))));
  Json all = store->entries();
  if (cmd == "clear" || cmd == "reset") {
    // `all` is this call's own Json, so removing keys from the store does not disturb the loop.
    // Keys go one at a time, and one that is added after `all` was taken stays.
    for (auto it = all.begin(); it != all.end(); ++it) store->remove(it.key());
    return Json(nullptr);
  }
  if (cmd == "keys" || cmd == "values" || cmd == "entries") {
    Json out = Json::array();
    for (auto it = all.begin(); it != all.end(); ++it) {
      if (cmd == "keys") out.push_back(it.key());
      else if (cmd == "values") out.push_back(it.value());
      else out.push_back(Json::array({it.key(), it.value()}));
    }
    return out;
  }
  if (cmd == "length") return Json(all.size());
  if (cmd == "save") return null_answer(store->save());
  // reload: the file as it is on disk now
  store->reload();
  return Json(nullptr);
}

bool StoreModule::handle(ModuleCall& call) {
  static const std::set<std::string_view> k = {"clear", "delete", "entries", "get", "get_store", "has", "keys",
                                               "length", "load", "reload", "reset", "save", "set", "values"};
  // run() treats a command it does not match as reload, so a name added to this set needs its own
  // branch there.
  if (!k.count(call.command)) return false;
  // The commands that read or write the file run on the blocking pool; the others touch only the
  // store in memory and answer at once, in the order the page sent them.
  if (call.command == "load" || call.command == "reload" || call.command == "save") {
    // The task runs after handle() has returned, so it needs its own copy of the call.
    auto c = std::make_shared<ModuleCall>(call);
    call.app.runtime().spawn_blocking([this, c] {
      // An exception becomes an error answer here, so that the page's call does not go unanswered.
      try {
        answer(*c, run(*c));
      } catch (const std::exception& e) {
        answer(*c, fail(fmt::format("command {} failed: {}", c->command, e.what())));
      }
    });
    return true;
  }
  answer(call, run(call));
  return true;
}

// The comma returns answer the call with the error and then give true, because a command with bad
// arguments is still this module's command. With both arguments bad, restore_state reports the
// label.
bool WindowStateModule::handle(ModuleCall& call) {
  ArgReader a(call.key, call.body);
  if (call.command == "filename") {
    answer(call, Json(file_));
  } else if (call.command == "save_window_state") {
    auto flags = a.u32("flags");
    if (!flags) return answer(call, unexpected(std::move(flags).error())), true;
    answer(call, null_answer(save(call.app, *flags)));
  } else if (call.command == "restore_state") {
    auto label = a.text("label");
    auto flags = a.u32("flags");
    if (!label) return answer(call, unexpected(std::move(label).error())), true;
    if (!flags) return answer(call, unexpected(std::move(flags).error())), true;
    answer(call, null_answer(restore(call.app, *label, *flags)));
  } else {
    return false;
  }
  return true;
}

// check stores the update it finds under a new number, and download_and_install takes that number,
// so the page can install only what a check offered. The argument is read before the task starts,
// since `call` is not available in it.
bool UpdaterModule::handle(ModuleCall& call) {
  const std::string& cmd = call.command;
  if (cmd == "download" || cmd == "install") {
    answer(call, fail(fmt::format("{}: this program downloads and installs an update in one verified step "
                                  "(download_and_install)",
                                  cmd)));
    return true;
  }
  if (cmd != "check" && cmd != "download_and_install") return false;
  std::optional<uint32_t> rid;
  if (cmd == "download_and_install") {
    auto r = ArgReader(call.key, call.body).u32("rid");
    if (!r) return answer(call, unexpected(std::move(r).error())), true;
    rid = *r;
  }
  // Both reach the network: never on the UI thread.
  AppHandle app = call.app;
  Responder responder = call.responder;
  app.runtime().spawn([this, app, responder, rid]() {
    auto reply = [&](Result<Json> r) {
      responder.answer(r ? IpcAnswer::ok(std::move(r).value()) : IpcAnswer::err(std::move(r).error()));
    };
    if (rid) {
      std::optional<Update> u;
      {
        // The offer is copied out so that mu_ is not held through the download. The entry stays in
        // the map, so the page can try the same number again after a failure.
        std::lock_guard lk(mu_);
        auto it = offered_.find(*rid);
        if (it != offered_.end()) u = it->second;
      }
      if (!u) return reply(fail(fmt::format("resource id {} is invalid", *rid)));
      return reply(null_answer(u->download_and_install()));
    }
    auto up = updater(app);
    if (!up) return reply(unexpected(std::move(up).error()));
    auto found = up->check();
    if (!found) return reply(unexpected(std::move(found).error()));
    // No update is a success with null, not an error.
    if (!*found) return reply(Json(nullptr));
    Json j = Json::object();
    {
      std::lock_guard lk(mu_);
      // The number is written to the answer before the next line uses it as the key and advances
      // it; both must happen under one lock to agree.
      j["rid"] = next_offer_;
      offered_.emplace(next_offer_++, **found);
    }
    j["currentVersion"] = (*found)->current_version();
    j["version"] = (*found)->version();
    reply(std::move(j));
  });
  return true;
}

}  // namespace zeva::shell
