// The runtime's host: every page call passes the invoke key and the access check here, then reaches a
// module or the program's own dispatcher; page loads, windows and tray clicks come in here too.
#include <algorithm>
#include <cstdio>
#include <iterator>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "shell/app_core.hpp"

namespace zeva::shell {
namespace {

constexpr std::string_view kRouterTarget = "zeva_crm_lib::shell";

// Both catch branches of on_page_call word their answer through this, so a page sees the same
// prefix whether or not the exception carried a text.
std::string panic_text(std::string_view what) { return fmt::format("command panicked: {}", what); }

}  // namespace


void EventListeners::add(const std::string& webview, const std::string& event, uint32_t handler) {
  std::lock_guard lk(mu_);
  set_.emplace(webview, event, handler);
}

// Webview, event and handler must all match; false tells the caller that no such listener was
// registered.
bool EventListeners::remove(const std::string& webview, const std::string& event, uint32_t handler) {
  std::lock_guard lk(mu_);
  return set_.erase(std::make_tuple(webview, event, handler)) > 0;
}

void EventListeners::remove_webview(const std::string& webview) {
  std::lock_guard lk(mu_);
  for (auto it = set_.begin(); it != set_.end();) {
    // erase returns the iterator after the removed entry; stepping an erased iterator would be
    // undefined behaviour.
    if (std::get<0>(*it) == webview) it = set_.erase(it); else ++it;
  }
}

// Groups the handler ids of one event by webview; a null `only_webview` means no restriction. A
// webview without a matching handler gets no key at all, so emit_event sends it nothing. The
// result is a copy, which lets delivery run after mu_ is released.
std::map<std::string, std::vector<uint32_t>> EventListeners::targets(std::string_view event,
                                                                     const std::string* only_webview) const {
  std::map<std::string, std::vector<uint32_t>> out;
  std::lock_guard lk(mu_);
  for (const auto& [wv, ev, handler] : set_) {
    if (ev != event) continue;
    if (only_webview && wv != *only_webview) continue;
    out[wv].push_back(handler);
  }
  return out;
}


// A linear search by name; the pointer is borrowed from `modules`, and nullptr means no module has
// that name.
Module* AppCore::module(std::string_view name) const {
  for (const auto& m : modules)
    if (m->name() == name) return m.get();
  return nullptr;
}

WebviewInit AppCore::init_for(const std::vector<std::string>& extra) const {
  WebviewInit init;
  init.scripts = base_scripts;
  // The extra scripts go after the base ones, so the base scripts keep their place at the front of
  // the list.
  init.scripts.insert(init.scripts.end(), extra.begin(), extra.end());
  init.invoke_key = invoke_key;
  return init;
}

void AppCore::emit_event(std::string_view event, const Json& payload, const std::string* webview) {
  for (auto& [wv, handlers] : listeners.targets(event, webview)) {
    // The handler lists belong to the temporary map, which lives until the loop ends, so they can
    // be moved into the message; the payload is copied because each webview needs its own.
    rt->deliver(wv, EventMessage{std::string(event), payload, std::move(handlers)});
  }
}

void AppCore::on_page_call(IncomingCall call) {
  // This comes before the access check and any dispatch: a call with the wrong key reaches neither
  // a module nor the program, and is abandoned instead of answered.
  if (call.invoke_key != invoke_key) {
    // Never print either key: only that a mismatch happened.
    call.responder.abandon();
    std::fprintf(stderr, "IPC call dropped: the invoke key did not match\n");
    return;
  }
  const CallerIdentity& who = call.caller;
  // The grants found here travel on to the module in its ModuleCall; a refused call is answered
  // with an error naming the full command.
  auto grants = authority->check(call.command, who.window, who.webview, who.url);
  if (!grants) {
    call.responder.answer(IpcAnswer::err(fmt::format("Command {} not allowed by ACL", call.command)));
    return;
  }
  // An exception from a module or the program's dispatcher stops here and becomes an error answer
  // to the page.
  try {
    if (starts_with(call.command, "plugin:")) {
      // 7 is the length of "plugin:". For "plugin:window-state|restore_state", `rest` is
      // "window-state|restore_state", `mod` is "window-state" and `cmd` is "restore_state".
      // Without a bar the whole rest is the module name and the command is empty.
      std::string_view rest = std::string_view(call.command).substr(7);
      size_t bar = rest.find('|');
      std::string_view mod = rest.substr(0, bar);
      std::string_view cmd = bar == std::string_view::npos ? std::string_view{} : rest.substr(bar + 1);
      // A second bar ends the command: "a|b|c" gives the command "b". When there is none, find
      // returns npos and substr keeps everything.
      cmd = cmd.substr(0, cmd.find('|'));
      Module* m = module(mod);
      if (m) {
        ModuleCall mc{handle(), who, std::string(cmd), call.command, std::move(call.body), std::move(*grants), call.responder};
        // Returning false means the module does not know the command, and the router then answers
        // "not found" itself; so a module that has answered must return true.
        if (m->handle(mc)) return;
      }
      call.responder.answer(IpcAnswer::err(fmt::format("Command {} not found", cmd)));
      return;
    }
    if (invoke && invoke(handle(), call)) return;
    call.responder.answer(IpcAnswer::err(fmt::format("Command {} not found", call.command)));
  } catch (const std::exception& e) {
    logf(Level::Error, kRouterTarget, "[ZEVA Desktop] command {} panicked: {}", call.command, e.what());
    call.responder.answer(IpcAnswer::err(panic_text(e.what())));
  } catch (...) {
    call.responder.answer(IpcAnswer::err(panic_text("unknown exception")));
  }
}

// The number of the webview's current document; 0 until next_document first counts one, which
// makes it 1.
uint64_t AppCore::document_of(const std::string& webview) const {
  std::lock_guard lk(documents_mu_);
  auto it = documents_.find(webview);
  return it == documents_.end() ? 0 : it->second;
}

void AppCore::next_document(const std::string& webview) {
  {
    // The lock ends before the modules are told, so a module's document_gone can call document_of,
    // and it then reads the number already raised.
    std::lock_guard lk(documents_mu_);
    ++documents_[webview];
  }
  AppHandle h = handle();
  for (const auto& m : modules) m->document_gone(h, webview);
}

void AppCore::on_page_load(const PageLoadEvent& ev) {
  // A new document starts with no listeners and none of the old page's channels: the old page's ids
  // mean nothing to it.
  if (ev.phase == LoadPhase::Started) {
    listeners.remove_webview(ev.webview);
    next_document(ev.webview);
  }
  if (page_load) page_load(handle(), ev);
  // Copied out of the lock: a hook may subscribe or unsubscribe.
  std::vector<PageLoadHook> hooks;
  {
    std::lock_guard lk(subs_mu_);
    for (const auto& s : page_load_subs_)
      if (s.label == ev.webview) hooks.push_back(s.hook);
  }
  // The window's own hooks run after the program's page_load, in the order they were subscribed,
  // and for every load phase.
  for (const auto& h : hooks) h(handle(), ev);
}

NewWindowDecision AppCore::on_new_window(const NewWindowRequest& req) {
  NewWindowHook own;
  {
    std::lock_guard lk(subs_mu_);
    // Searched from the back, so the latest subscription for the opener decides alone; once it is
    // removed, the one before it applies again.
    for (auto it = new_window_subs_.rbegin(); it != new_window_subs_.rend(); ++it) {
      if (it->label == req.opener) {
        own = it->hook;
        break;
      }
    }
  }
  if (own) return own(handle(), req);
  // With neither a hook for the opener nor one from the program, the window is denied.
  return new_window ? new_window(handle(), req) : NewWindowDecision::Deny;
}

void AppCore::on_window_event(const WindowEvent& ev) {
  if (ev.kind == WindowEventKind::Destroyed) {
    listeners.remove_webview(ev.window);
    next_document(ev.window);
    unsubscribe_window(ev.window);
  }
}

SubscriptionId AppCore::subscribe_page_load(const std::string& label, PageLoadHook hook) {
  std::lock_guard lk(subs_mu_);
  // The three subscribe methods draw from this one counter, so an id is unique across the three
  // lists and unsubscribe can look in all of them without knowing the kind.
  SubscriptionId id = ++next_subscription_;
  page_load_subs_.push_back(PageLoadSubscription{id, label, std::move(hook)});
  return id;
}

SubscriptionId AppCore::subscribe_new_window(const std::string& label, NewWindowHook hook) {
  std::lock_guard lk(subs_mu_);
  SubscriptionId id = ++next_subscription_;
  new_window_subs_.push_back(NewWindowSubscription{id, label, std::move(hook)});
  return id;
}

SubscriptionId AppCore::subscribe_navigation(const std::string& label, NavigationHook hook) {
  std::lock_guard lk(subs_mu_);
  SubscriptionId id = ++next_subscription_;
  navigation_subs_.push_back(NavigationSubscription{id, label, std::move(hook)});
  return id;
}

namespace {

// Moves the subscriptions that `drop` picks out of `subs` into `gone`, keeping the order of the rest.
template <class Sub, class Pred>
void take_out(std::vector<Sub>& subs, std::vector<Sub>& gone, Pred drop) {
  // Kept entries go to the front, dropped ones to the back. With ids 1, 2, 3 and 2 dropped, the
  // order becomes 1, 3, 2: `keep` points at 2, which is moved to `gone` before the leftover tail
  // is erased.
  auto keep = std::stable_partition(subs.begin(), subs.end(), [&](const Sub& s) { return !drop(s); });
  std::move(keep, subs.end(), std::back_inserter(gone));
  subs.erase(keep, subs.end());
}

}  // namespace

void AppCore::unsubscribe(SubscriptionId id) {
  // The hooks are destroyed outside the lock: what they hold may run code that subscribes.
  std::vector<PageLoadSubscription> a;
  std::vector<NewWindowSubscription> b;
  std::vector<NavigationSubscription> c;
  {
    std::lock_guard lk(subs_mu_);
    auto by_id = [id](const auto& s) { return s.id == id; };
    take_out(page_load_subs_, a, by_id);
    take_out(new_window_subs_, b, by_id);
    take_out(navigation_subs_, c, by_id);
  }
}

void AppCore::clear_subscriptions() {
  std::vector<PageLoadSubscription> a;
  std::vector<NewWindowSubscription> b;
  std::vector<NavigationSubscription> c;
  {
    std::lock_guard lk(subs_mu_);
    // Swapping empties the lists under the lock but leaves the hooks' destruction to the end of
    // the function, after the unlock. The id counter is not reset, so an old id cannot match a
    // later subscription.
    a.swap(page_load_subs_);
    b.swap(new_window_subs_);
    c.swap(navigation_subs_);
  }
}

void AppCore::unsubscribe_window(const std::string& label) {
  std::vector<PageLoadSubscription> a;
  std::vector<NewWindowSubscription> b;
  std::vector<NavigationSubscription> c;
  {
    std::lock_guard lk(subs_mu_);
    auto by_label = [&label](const auto& s) { return s.label == label; };
    take_out(page_load_subs_, a, by_label);
    take_out(new_window_subs_, b, by_label);
    take_out(navigation_subs_, c, by_label);
  }
}

// Every hook of the webview must agree: the first false refuses the navigation and the later hooks
// are not asked. Without hooks it is allowed.
bool AppCore::on_navigation(const NavigationRequest& req) {
  std::vector<NavigationHook> hooks;
  {
    std::lock_guard lk(subs_mu_);
    for (const auto& s : navigation_subs_)
      if (s.label == req.webview) hooks.push_back(s.hook);
  }
  for (const auto& h : hooks)
    if (!h(handle(), req)) return false;
  return true;
}

void AppCore::on_tray(const TrayEvent& ev) {
  std::function<void(const TrayEvent&)> h;
  {
    std::lock_guard lk(tray_mu);
    auto it = tray_handlers.find(ev.tray);
    // Copied so that the handler runs without tray_mu and stays alive even if its entry is
    // replaced meanwhile; an event from a tray without a handler is ignored.
    if (it != tray_handlers.end()) h = it->second;
  }
  if (h) h(ev);
}

}  // namespace zeva::shell
